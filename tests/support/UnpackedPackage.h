// The Debian package's files, unpacked with `dpkg-deb -x` into a scratch directory, for tests and
// benchmarks that run the installed programs as the package's units run them.
//
// Ownership: owns the directory, removed with everything in it when the object goes. Not
// thread-safe; values only once made.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/Program.h"

namespace test_support {

class UnpackedPackage {
 public:
  // Throws std::runtime_error when the package cannot be unpacked.
  explicit UnpackedPackage(const std::string& deb);
  ~UnpackedPackage();
  UnpackedPackage(const UnpackedPackage&) = delete;
  UnpackedPackage& operator=(const UnpackedPackage&) = delete;

  // The command of the unit's ExecStart, its program taken from the unpacked root, with
  // `instance` for %i. Throws std::runtime_error when the package has no such unit.
  Invocation UnitCommand(const std::string& unit, const std::string& instance = "") const;
  // A program of /usr/bin under the unpacked root.
  std::string Program(const std::string& name) const;

 private:
  std::filesystem::path UnitFile(const std::string& unit) const;

  std::filesystem::path root_;
};

}  // namespace test_support
