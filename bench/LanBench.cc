// lan_bench: the package's programs on a server host and two client hosts, each client host
// joined to the server's host by a link that delays every packet (delaylink), with a cluster
// key, the left button held on the server's window. Prints the work units per second over whole
// views (rows of completed views over their time, painting and clicks included) and the view
// period.
//
//   lan_bench -deb FILE [-width W] [-height H] [-seconds S] [-delay-us N] [-clients N]
//
// The package (FILE) is unpacked into a scratch directory; its agent unit's and client unit's
// commands run as the units run them, the client unit's on each client host with its default
// settings unless -clients pins FRACTAL_CLIENTS. The server's window is on a private Xvfb outside
// the namespaces. Everything started is stopped at the end: in the namespaces by the pids
// `ip netns pids` lists, then the namespaces are removed.
//
// Prints "lan WxH delay N us clients C: U units/s, view period P ms, V views".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/KeyFile.h"
#include "tests/support/Program.h"
#include "tests/support/UnpackedPackage.h"
#include "tests/support/XvfbServer.h"
#include "tests/system/HeldButton.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Finished;
using test_support::Invocation;
using test_support::Program;
using test_support::RunToEnd;
using test_support::UnpackedPackage;

constexpr char kServerHost[] = "render-host";
constexpr int kClientHosts = 2;

struct Options {
  std::string deb;
  int width = 1600;
  int height = 1200;
  int seconds = 20;
  int delay_us = 0;
  std::string clients;  // empty: the pool's default
};

Finished Run(std::vector<std::string> args) {
  return RunToEnd(Invocation{"/usr/sbin/ip", std::move(args), {}, {}}, 20000ms);
}

void MustRun(std::vector<std::string> args) {
  std::string line = "ip";
  for (const std::string& a : args) line += " " + a;
  Finished f = Run(std::move(args));
  if (f.status != 0) throw std::runtime_error("'" + line + "' failed: " + f.err);
}

// The server's host and the client hosts, as namespaces with hosts files; each client host
// joined to the server's host by a delaylink of its own.
class DelayedLan {
 public:
  DelayedLan(int delay_us) {
    const std::string base = "lanb-" + std::to_string(::getpid());
    for (int h = 0; h <= kClientHosts; ++h) names_.push_back(base + "-" + std::to_string(h));
    try {
      for (int h = 0; h <= kClientHosts; ++h) {
        MustRun({"netns", "add", names_[h]});
        made_ = h + 1;
        MustRun({"-n", names_[h], "link", "set", "lo", "up"});
        fs::create_directories("/etc/netns/" + names_[h]);
        std::ofstream hosts("/etc/netns/" + names_[h] + "/hosts");
        hosts << "127.0.0.1\tlocalhost\n";
        if (h > 0) hosts << ServerAddressFor(h) << "\t" << kServerHost << "\n";
      }
      for (int h = 1; h <= kClientHosts; ++h) {
        links_.push_back(std::make_unique<Program>(Invocation{
            DELAYLINK_BIN,
            {names_[0], ServerAddressFor(h), names_[h], "10.217." + std::to_string(h) + ".2",
             "-delay-us", std::to_string(delay_us), "-device", "dl" + std::to_string(h)},
            {},
            {}}));
        if (!links_.back()->WaitForOut("delaylink: ready\n", 10000ms))
          throw std::runtime_error("delaylink did not come up: " + links_.back()->Err());
      }
    } catch (...) {
      Remove();
      throw;
    }
  }
  ~DelayedLan() { Remove(); }

  const std::string& ns(int host) const { return names_[host]; }
  static std::string ServerAddressFor(int host) { return "10.217." + std::to_string(host) + ".1"; }

  // `command` run in host `host` with `env`.
  Invocation In(int host, const Invocation& command, const std::vector<std::string>& env) const {
    Invocation i{"/usr/sbin/ip", {"netns", "exec", names_[host], "env"}, {}, {}};
    for (const std::string& e : env) i.args.push_back(e);
    i.args.push_back(command.path);
    for (const std::string& a : command.args) i.args.push_back(a);
    return i;
  }

 private:
  void StopEverythingIn(const std::string& ns) {
    for (int sig : {SIGTERM, SIGKILL}) {
      Finished f = Run({"netns", "pids", ns});
      std::istringstream pids(f.out);
      bool any = false;
      for (pid_t pid; pids >> pid;) any = ::kill(pid, sig) == 0 || any;
      if (!any) return;
      for (int i = 0; i < 50; ++i) {
        if (Run({"netns", "pids", ns}).out.empty()) return;
        std::this_thread::sleep_for(100ms);
      }
    }
  }
  void Remove() {
    for (int h = 0; h < made_; ++h) StopEverythingIn(names_[h]);
    links_.clear();  // stopped by their pids
    for (int h = 0; h < made_; ++h) {
      Run({"netns", "delete", names_[h]});
      std::error_code ec;
      fs::remove_all("/etc/netns/" + names_[h], ec);
    }
    made_ = 0;
  }

  std::vector<std::string> names_;
  int made_ = 0;
  std::vector<std::unique_ptr<Program>> links_;
};

int IntArg(const std::string& text, int lowest, int highest) {
  std::size_t used = 0;
  int v = std::stoi(text, &used);
  if (used != text.size() || v < lowest || v > highest) throw std::invalid_argument(text);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "-deb")
      o.deb = value;
    else if (key == "-width")
      o.width = IntArg(value, 1, 1600);
    else if (key == "-height")
      o.height = IntArg(value, 1, 1200);
    else if (key == "-seconds")
      o.seconds = IntArg(value, 1, 3600);
    else if (key == "-delay-us")
      o.delay_us = IntArg(value, 0, 1000000);
    else if (key == "-clients")
      o.clients = std::to_string(IntArg(value, 1, 4096));
    else
      throw std::invalid_argument(key);
  }
  if (argc % 2 != 1 || o.deb.empty()) throw std::invalid_argument("-deb");
  return o;
}

int Bench(const Options& o) {
  UnpackedPackage package(o.deb);
  test_support::XvfbServer xvfb(1280, 1664);
  const test_support::KeyFile key_file;
  const std::string key = key_file.Setting();
  DelayedLan lan(o.delay_us);

  Program agent(lan.In(0, package.UnitCommand("netobj-agent.service"), {key}));
  if (!agent.WaitForOut("listening on port 7917", 10000ms))
    throw std::runtime_error("the agent did not start: " + agent.Err());
  Program server(
      lan.In(0,
             Invocation{package.Program("fractal-server"),
                        {"-width", std::to_string(o.width), "-height", std::to_string(o.height)},
                        {},
                        {}},
             {"DISPLAY=" + xvfb.display(), "NETOBJ_PORT=7918", key}));
  system_test::HeldButton button(xvfb.display(), o.width, o.height, 30000ms);
  std::vector<std::unique_ptr<Program>> pools;
  for (int h = 1; h <= kClientHosts; ++h) {
    std::vector<std::string> env = {key};
    if (!o.clients.empty()) env.push_back("FRACTAL_CLIENTS=" + o.clients);
    pools.push_back(std::make_unique<Program>(
        lan.In(h, package.UnitCommand("fractal-client@.service", kServerHost), env)));
  }
  if (!button.AwaitPoll(120000ms)) throw std::runtime_error("the first view did not complete");
  button.Press(test_support::kLeftButton, o.height / 2, o.width / 2);
  // Whole views only: from the end of the first taken view to the end of the last.
  if (button.CountViews(1, 120000ms) != 1) throw std::runtime_error("no view completed");
  const Clock::time_point first = Clock::now();
  Clock::time_point last = first;
  int views = 0;
  while (last - first < std::chrono::seconds(o.seconds) && button.CountViews(1, 120000ms) == 1) {
    last = Clock::now();
    ++views;
  }
  button.Release();
  if (views == 0) throw std::runtime_error("no whole view completed");
  const double seconds = std::chrono::duration<double>(last - first).count();
  std::printf("lan %dx%d delay %d us clients %s: %.1f units/s, view period %.1f ms, %d views\n",
              o.width, o.height, o.delay_us, o.clients.empty() ? "default" : o.clients.c_str(),
              views * static_cast<double>(o.height) / seconds, seconds * 1000.0 / views, views);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = Parse(argc, argv);
  } catch (const std::exception&) {
    std::fprintf(stderr,
                 "Usage: lan_bench -deb FILE [-width W] [-height H] [-seconds S] "
                 "[-delay-us N] [-clients N]\n");
    return 2;
  }
  try {
    return Bench(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_bench: %s\n", e.what());
    return 1;
  }
}
