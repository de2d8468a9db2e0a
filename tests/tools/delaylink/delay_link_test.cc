// The delaying link between two namespaces of the test's own, run as the program the benchmarks
// run: pings cross it each way no sooner than the delay allows, it counts what it forwarded, and
// a drop share of 1 loses every packet. Times are only ever lower bounds: a loaded machine makes
// a round trip longer, never shorter.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Program.h"

namespace {

using namespace std::chrono_literals;
using test_support::Finished;
using test_support::Invocation;
using test_support::Program;
using test_support::RunToEnd;

constexpr char kAddressA[] = "10.213.0.1";
constexpr char kAddressB[] = "10.213.0.2";

// Two namespaces joined by nothing but what the test adds; removed with everything in them.
class TwoNamespaces {
 public:
  TwoNamespaces()
      : a_("dl-" + std::to_string(::getpid()) + "-a"),
        b_("dl-" + std::to_string(::getpid()) + "-b") {
    for (const std::string& ns : {a_, b_}) {
      if (!Ip({"netns", "add", ns})) throw std::runtime_error("cannot make namespace " + ns);
      Ip({"-n", ns, "link", "set", "lo", "up"});
    }
  }
  ~TwoNamespaces() {
    for (const std::string& ns : {a_, b_}) Ip({"netns", "delete", ns});
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  static bool Ip(std::vector<std::string> args) {
    Finished f = RunToEnd(Invocation{"/usr/sbin/ip", std::move(args), {}, {}}, 10000ms);
    return f.status == 0;
  }
  std::string a_, b_;
};

// "rtt min/avg/max/mdev = 0.040/0.051/0.066/0.010 ms": the least round trip in ms.
std::optional<double> LeastRoundTrip(const std::string& ping_out) {
  const std::size_t at = ping_out.find(" = ");
  double least = 0;
  if (at == std::string::npos || std::sscanf(ping_out.c_str() + at + 3, "%lf", &least) != 1)
    return std::nullopt;
  return least;
}

Finished Ping(const std::string& from_ns, const char* to, int count) {
  return RunToEnd(Invocation{"/usr/sbin/ip",
                             {"netns", "exec", from_ns, "ping", "-n", "-q", "-c",
                              std::to_string(count), "-i", "0.2", "-W", "2", to},
                             {},
                             {}},
                  30000ms);
}

std::unique_ptr<Program> StartLink(const TwoNamespaces& ns, const std::string& delay_us,
                                   const std::string& drop) {
  auto link = std::make_unique<Program>(
      Invocation{DELAYLINK_BIN,
                 {ns.a(), kAddressA, ns.b(), kAddressB, "-delay-us", delay_us, "-drop", drop},
                 {},
                 {}});
  if (!link->WaitForOut("delaylink: ready\n", 10000ms)) {
    ADD_FAILURE() << "the link did not come up: " << link->Err();
    return nullptr;
  }
  return link;
}

// The packets a to b and b to a that the link forwarded and dropped, from its last lines.
struct Forwarded {
  unsigned long long packets[2] = {0, 0}, bytes[2] = {0, 0}, dropped[2] = {0, 0};
};
Forwarded StopLink(Program& link) {
  link.Signal(SIGTERM);
  EXPECT_EQ(link.WaitForExit(10000ms), std::optional<int>(0)) << link.Err();
  Forwarded f;
  const std::string out = link.Out();
  const char* ways[] = {"delaylink: a to b ", "delaylink: b to a "};
  for (int w = 0; w < 2; ++w) {
    const std::size_t at = out.find(ways[w]);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) continue;
    std::sscanf(out.c_str() + at + std::strlen(ways[w]), "%llu packets, %llu bytes, %llu dropped",
                &f.packets[w], &f.bytes[w], &f.dropped[w]);
  }
  return f;
}

TEST(DelayLink, PacketsCrossEachWayNoSoonerThanTheDelayAndAreCounted) {
  TwoNamespaces ns;
  for (int delay_us : {0, 5000}) {
    SCOPED_TRACE("one-way delay " + std::to_string(delay_us) + " µs");
    std::unique_ptr<Program> link = StartLink(ns, std::to_string(delay_us), "0");
    ASSERT_TRUE(link);
    constexpr int kPings = 5;
    const Finished there = Ping(ns.a(), kAddressB, kPings);
    const Finished back = Ping(ns.b(), kAddressA, kPings);
    ASSERT_EQ(there.status, 0) << there.out << there.err;
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    for (const Finished* p : {&there, &back}) {
      const std::optional<double> least = LeastRoundTrip(p->out);
      ASSERT_TRUE(least) << p->out;
      EXPECT_GE(*least, 2 * delay_us / 1000.0) << "a round trip shorter than two delays";
      std::printf("  one-way delay %d µs: least round trip %.3f ms\n", delay_us, *least);
    }
    const Forwarded f = StopLink(*link);
    for (int w = 0; w < 2; ++w) {
      // Each way: the pings one side sent and the replies to the other's; 84 bytes each.
      EXPECT_GE(f.packets[w], 2u * kPings) << "way " << w;
      EXPECT_GE(f.bytes[w], 2u * kPings * 84) << "way " << w;
      EXPECT_EQ(f.dropped[w], 0u) << "way " << w;
    }
  }
}

TEST(DelayLink, ADropShareOfOneLosesEveryPacket) {
  TwoNamespaces ns;
  std::unique_ptr<Program> link = StartLink(ns, "0", "1");
  ASSERT_TRUE(link);
  const Finished ping = Ping(ns.a(), kAddressB, 2);
  EXPECT_NE(ping.status, 0) << "a ping came through: " << ping.out;
  const Forwarded f = StopLink(*link);
  EXPECT_EQ(f.packets[0], 0u);
  EXPECT_GE(f.dropped[0], 2u);
}

TEST(DelayLink, BadCommandLinesGetTheUsage) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"a", "10.0.0.1", "b"},
      {"a", "10.0.0.1", "b", "10.0.0.2", "-delay-us"},
      {"a", "10.0.0.1", "b", "10.0.0.2", "-delay-us", "-5"},
      {"a", "10.0.0.1", "b", "10.0.0.2", "-drop", "1.5"},
      {"a", "10.0.0.1", "b", "10.0.0.2", "-speed", "3"},
  };
  for (const auto& args : lines) {
    const Finished f = RunToEnd(Invocation{DELAYLINK_BIN, args, {}, {}}, 10000ms);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.err.rfind("Usage: delaylink ", 0), 0u) << f.err;
  }
}

}  // namespace
