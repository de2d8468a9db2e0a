// Unpacking the package and reading its units' commands.
#include "tests/support/UnpackedPackage.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

UnpackedPackage::UnpackedPackage(const std::string& deb) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
  // literal.
  char dir[] = "/tmp/fractal-package-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = dir;
  Finished run = RunToEnd(Invocation{"/usr/bin/dpkg-deb", {"-x", deb, root_.string()}, {}, {}},
                          std::chrono::milliseconds(60000));
  // A throwing constructor never reaches the destructor, so the half-filled directory is removed
  // here.
  if (run.status != 0) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw std::runtime_error("dpkg-deb -x " + deb + " failed: " + run.err);
  }
}

UnpackedPackage::~UnpackedPackage() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Invocation UnpackedPackage::UnitCommand(const std::string& unit,
                                        const std::string& instance) const {
  std::ifstream file(UnitFile(unit));
  for (std::string line; std::getline(file, line);) {
    // An rfind at position 0 is a prefix test; the first ExecStart= line wins and any later ones
    // are ignored.
    if (line.rfind("ExecStart=", 0) != 0) continue;
    // Skips the 10 characters of "ExecStart=" and splits the rest on whitespace only.
    std::istringstream words(line.substr(10));
    Invocation invocation;
    for (std::string word; words >> word;) {
      if (word == "%i") word = instance;
      // The first word is the program. relative_path drops its leading slash so it lands under the
      // root: /usr/bin/x becomes root_/usr/bin/x. Every later word becomes an argument.
      if (invocation.path.empty())
        invocation.path = (root_ / fs::path(word).relative_path()).string();
      else
        invocation.args.push_back(word);
    }
    return invocation;
  }
  throw std::runtime_error("no ExecStart in " + unit);
}

std::string UnpackedPackage::Program(const std::string& name) const {
  return (root_ / "usr/bin" / name).string();
}

fs::path UnpackedPackage::UnitFile(const std::string& unit) const {
  // Both unit directories are tried, /lib first.
  for (const char* dir : {"lib/systemd/system", "usr/lib/systemd/system"}) {
    fs::path p = root_ / dir / unit;
    if (fs::exists(p)) return p;
  }
  throw std::runtime_error("the package has no unit " + unit);
}

}  // namespace test_support
