// delaylink: joins two network namespaces by a link that delays every packet, for tests and
// benchmarks of what a real network's round trips cost.
//
//   delaylink NS_A ADDRESS_A NS_B ADDRESS_B [-delay-us N] [-drop SHARE] [-seed N] [-device NAME]
//
// Makes a TUN device NAME (dl0 by default; one of its own for each link a namespace has) in each
// namespace (under /run/netns), ADDRESS_A in NS_A with ADDRESS_B
// as its peer and the other way round, and forwards packets between them, each one way no
// earlier than N µs after it came in (0 by default), dropping SHARE of them at random (0 by
// default). Writes "delaylink: ready" once packets pass, and on SIGTERM or SIGINT the packets
// and bytes each way and how many were dropped, then exits 0. Exits 2 for a bad command line,
// 1 when the link cannot be made.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tests/tools/delaylink/DelayLink.h"

namespace {

constexpr char kUsage[] =
    "Usage: delaylink NS_A ADDRESS_A NS_B ADDRESS_B [-delay-us N] [-drop SHARE] [-seed N]\n"
    "                 [-device NAME]\n";

bool ParseNumber(const char* text, double lowest, double highest, double* out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lowest && v <= highest)) return false;
  *out = v;
  return true;
}

void Print(const char* way, const delaylink::Counts& c) {
  std::printf("delaylink: %s %llu packets, %llu bytes, %llu dropped\n", way,
              static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.bytes),
              static_cast<unsigned long long>(c.dropped));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 5) % 2 != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  delaylink::Settings s;
  s.a = {argv[1], argv[2]};
  s.b = {argv[3], argv[4]};
  for (int i = 5; i < argc; i += 2) {
    const std::string key = argv[i];
    double v = 0;
    if (key == "-delay-us" && ParseNumber(argv[i + 1], 0, 10e6, &v)) {
      s.delay = std::chrono::microseconds(static_cast<long long>(v));
    } else if (key == "-drop" && ParseNumber(argv[i + 1], 0, 1, &v)) {
      s.drop = v;
    } else if (key == "-seed" && ParseNumber(argv[i + 1], 0, 4294967295.0, &v)) {
      s.seed = static_cast<uint32_t>(v);
    } else if (key == "-device" && argv[i + 1][0] != '\0' && std::strlen(argv[i + 1]) < 16) {
      s.device = argv[i + 1];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::perror("delaylink: signalfd");
    return 1;
  }
  try {
    delaylink::DelayLink link(s);
    std::printf("delaylink: ready\n");
    std::fflush(stdout);
    link.Run(stop_fd);
    Print("a to b", link.a_to_b());
    Print("b to a", link.b_to_a());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
