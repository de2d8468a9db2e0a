// Forwarding with a delay: packets read from one TUN device wait in order, and go out of the
// other once due.
#include "tests/tools/delaylink/DelayLink.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace delaylink {

namespace {

// The largest packet a TUN device hands over at its default MTU, with room to spare.
constexpr std::size_t kMaxPacket = 65536;
// Packets read in one go from a device before the other is looked at.
constexpr int kReadBurst = 64;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("delaylink: " + what + ": " + std::strerror(errno));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TUN device named `device` in namespace `ns`, opened from there: the descriptor stays tied to
// that namespace's device when this thread returns to its own.
int OpenTunIn(const std::string& ns, const std::string& device) {
  Fd self{::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
  if (self.fd < 0) Fail("cannot open this process's network namespace");
  Fd target{::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) Fail("no network namespace " + ns);
  if (::setns(target.fd, CLONE_NEWNET) != 0) Fail("cannot enter namespace " + ns);
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  int saved = errno;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (tun >= 0 && ::ioctl(tun, TUNSETIFF, &ifr) != 0) {
    saved = errno;
    ::close(tun);
    tun = -1;
  }
  if (::setns(self.fd, CLONE_NEWNET) != 0) Fail("cannot return to this process's namespace");
  errno = saved;
  if (tun < 0) Fail("cannot make TUN device " + device + " in " + ns);
  return tun;
}

// Runs `ip` with `args`; throws when it fails.
void Ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string ip = "ip";
  argv.push_back(ip.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Fail("cannot fork for ip");
  if (pid == 0) {
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = "ip";
    for (const std::string& a : args) line += " " + a;
    errno = 0;
    Fail("'" + line + "' failed");
  }
}

void Configure(const Side& side, const Side& peer, const std::string& device) {
  Ip({"-n", side.ns, "addr", "add", side.address + "/32", "peer", peer.address + "/32", "dev",
      device});
  Ip({"-n", side.ns, "link", "set", device, "up"});
}

}  // namespace

DelayLink::DelayLink(const Settings& settings)
    : settings_(settings),
      buffer_(kMaxPacket),
      random_(settings.seed),
      drop_(std::clamp(settings.drop, 0.0, 1.0)) {
  tun_a_ = OpenTunIn(settings.a.ns, settings.device);
  try {
    tun_b_ = OpenTunIn(settings.b.ns, settings.device);
    Configure(settings.a, settings.b, settings.device);
    Configure(settings.b, settings.a, settings.device);
  } catch (...) {
    ::close(tun_a_);
    if (tun_b_ >= 0) ::close(tun_b_);
    throw;
  }
  dir_[0].from = tun_a_;
  dir_[0].to = tun_b_;
  dir_[1].from = tun_b_;
  dir_[1].to = tun_a_;
  // Sleeps end when due, not up to 50 µs later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

DelayLink::~DelayLink() {
  ::close(tun_a_);
  ::close(tun_b_);
}

void DelayLink::TakeIn(Direction& d, Clock::time_point now) {
  for (int i = 0; i < kReadBurst; ++i) {
    ssize_t n = ::read(d.from, buffer_.data(), buffer_.size());
    if (n <= 0) return;  // EAGAIN: nothing more now
    const auto size = static_cast<std::size_t>(n);
    if (drop_(random_) || d.held_bytes + size > settings_.max_held_bytes) {
      ++d.counts.dropped;
      continue;
    }
    d.held_bytes += size;
    d.held.push_back(Held{now + settings_.delay, {buffer_.begin(), buffer_.begin() + n}});
  }
}

void DelayLink::SendDue(Direction& d, Clock::time_point now) {
  while (!d.held.empty() && d.held.front().due <= now) {
    const std::vector<uint8_t>& packet = d.held.front().packet;
    // A TUN device takes a whole packet or none; one it cannot take now is lost, as on a wire.
    if (::write(d.to, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
      ++d.counts.packets;
      d.counts.bytes += packet.size();
    } else {
      ++d.counts.dropped;
    }
    d.held_bytes -= packet.size();
    d.held.pop_front();
  }
}

void DelayLink::Run(int stop_fd) {
  for (;;) {
    Clock::time_point now = Clock::now();
    for (Direction& d : dir_) SendDue(d, now);
    // Until the next packet is due, or for ever when none is held.
    timespec wait{};
    timespec* timeout = nullptr;
    Clock::time_point due = Clock::time_point::max();
    for (const Direction& d : dir_)
      if (!d.held.empty()) due = std::min(due, d.held.front().due);
    if (due != Clock::time_point::max()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
      if (ns < 0) ns = 0;
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    pollfd fds[3] = {{tun_a_, POLLIN, 0}, {tun_b_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::ppoll(fds, 3, timeout, nullptr);
    if (ready < 0 && errno != EINTR) Fail("ppoll");
    if (fds[2].revents != 0) return;
    now = Clock::now();
    if (fds[0].revents & POLLIN) TakeIn(dir_[0], now);
    if (fds[1].revents & POLLIN) TakeIn(dir_[1], now);
  }
}

}  // namespace delaylink
