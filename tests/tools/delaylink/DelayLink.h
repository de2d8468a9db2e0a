// A link between two network namespaces that holds every packet a fixed time in each direction,
// as a LAN or a Wi-Fi hop would, where this kernel has no netem: one TUN device in each
// namespace, and this process forwarding the IP packets between them, each leaving no earlier
// than `delay` after it came in. A share of the packets may be dropped at random; the bytes and
// packets each way are counted.
//
// Ownership: owns both TUN descriptors (the devices go with them). Not thread-safe: one thread
// runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace delaylink {

struct Side {
  std::string ns;       // a namespace under /run/netns
  std::string address;  // this side's IPv4 address; the other side's is its peer
};

struct Settings {
  Side a, b;
  std::chrono::microseconds delay{0};  // one way, in each direction
  double drop = 0.0;                   // the share of packets dropped, 0 to 1
  uint32_t seed = 1;
  std::string device = "dl0";
  // Packets held at once, each way; beyond it a packet is dropped (and counted).
  std::size_t max_held_bytes = 64u << 20;
};

struct Counts {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
};

class DelayLink {
 public:
  // Makes the devices, gives them their addresses and brings them up. Throws std::runtime_error
  // naming the step that failed.
  explicit DelayLink(const Settings& settings);
  ~DelayLink();
  DelayLink(const DelayLink&) = delete;
  DelayLink& operator=(const DelayLink&) = delete;

  // Forwards until `stop_fd` (a signalfd, say) becomes readable.
  void Run(int stop_fd);

  const Counts& a_to_b() const { return dir_[0].counts; }
  const Counts& b_to_a() const { return dir_[1].counts; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> packet;
  };
  struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Held> held;
    std::size_t held_bytes = 0;
    Counts counts;
  };

  void TakeIn(Direction& d, Clock::time_point now);
  void SendDue(Direction& d, Clock::time_point now);

  Settings settings_;
  int tun_a_ = -1;
  int tun_b_ = -1;
  Direction dir_[2];
  std::vector<uint8_t> buffer_;  // one packet as read
  std::mt19937 random_;
  std::bernoulli_distribution drop_;
};

}  // namespace delaylink
