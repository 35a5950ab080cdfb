// What the traffic filter costs, each figure against the same path without it, in one run:
// UDP echo round trips (p50, p99), windowed UDP rate (median of 5 samples) and TCP bulk echo
// through the same namespaces, for (a) the filter loaded with its master switch off, (b) switched
// on, for a program it does not list, (b+) that program's UDP to the listed program's destination
// (its flows queued once, then left out), (c) a listed program's flow through the stand-in relay;
// then, with 300 idle processes of the user holding 50 sockets each and a "*" rule for a resolver
// (the shape of the service's DNS rules), (b*) the unlisted program's figures again, (d) the
// connect time of another user's program, (e) an established flow's round trip while the user's
// programs open connections, against the same churn without the filter, and (g) the first echo of
// each new UDP socket of an unlisted program and (i) the first query of each new socket to a
// resolver (the filter looks at every query); (h) and (j) the same with the filter loaded for root
// (every user's processes are its to look at); (k) the unlisted program's UDP at the full rate the
// direct path carries (64 datagrams in flight) with those rules loaded, against the direct path,
// sampled in turn (the filter loaded for each loaded sample, unloaded for each direct one); (l) a
// listed program's TCP messages through the relay, with the daemon's CPU time per segment; (m) a
// listed program's pings through the relay, one after another, alone and beside another user's
// 19,000 idle ping sockets, with the daemon's CPU time per ping; (n) a listed program's 300 TCP
// connections through the relay, made one every 30 ms and each kept open while another user's
// processes make and close sockets as fast as they can beside that user's 19,000 idle ones (the
// daemon's socket monitor overruns, and checks its sockets against a dump of every socket), then
// one message on each: how many were no longer carried (their message left directly), and how
// often the monitor overran.
// The filter serves a user of its own (as when the desktop user loads it); the measuring programs
// are copies of this one under other names, run as that user or another.
// The listed path is also set beside (c0), the relay alone: echoes the worker frames itself, so
// that the relay's own hops are told from what the filter adds.
// Needs root. FILTER_PATH_BASE_DIR=<folder with zandrel and tamseld> runs every figure again on
// those binaries and prints both side by side; FILTER_PATH_THREADS=1 prints the CPU time and
// wake-ups per listed echo of each of the daemon's threads; FILTER_PATH_ONLY=listed ends after
// the listed paths' figures (c, c0, l), for a quick look at them, and FILTER_PATH_ONLY=first
// measures the new sockets' first echoes and queries alone (g, h, i, j); FILTER_PATH_ONLY=pings
// measures the listed pings alone (m) and FILTER_PATH_ONLY=flood the connections beside the flood
// alone (n).
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FilterClient.h"
#include "RelayEcho.h"
#include "Scene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t kUser = 4241;       // the user the filter serves
constexpr uid_t kOtherUser = 4242;  // everyone else
constexpr int kWaitMs = 500;
constexpr int kEchoes = 4000;
constexpr double kSeconds = 1.5;
constexpr int kRateSamples = 5;
constexpr int kIdleProcesses = 300;
constexpr int kIdleSockets = 50;
constexpr int kConnects = 200;
constexpr int kFirstEchoes = 200;
constexpr int kPings = 500;
constexpr int kHeldProcesses = 19;  // another user's 19,000 idle sockets, 1,000 a process
                                    // (under the usual descriptor limit)
constexpr int kHeldSockets = 1000;
constexpr int kHeldConnections = 300;  // (n): the listed program's, one every 30 ms
constexpr int kHeldGapMs = 30;
constexpr int kFloodProcesses = 6;  // making and closing sockets as fast as they can
// The "*" rule of the service's DNS rules, for a resolver the measured flows never reach.
constexpr char kStarRule[] = "*|203.0.113.54|53|udp";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int connected(int type, const std::string& ip, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool readable(int fd, int ms = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// ---- Worker modes: each prints one line of figures and ends.

// How a worker echoes: plain datagrams on a socket connected to the echo server, or the same
// framed by the worker and sent through the relay alone.
struct Echo {
  std::function<bool(size_t payload)> send;
  std::function<bool(int ms)> receive;  // one answer within `ms`
};

std::optional<Echo> plainTo(const std::string& ip, int port) {
  int fd = connected(SOCK_DGRAM, ip, port);
  if (fd < 0) return std::nullopt;
  return Echo{[fd](size_t payload) {
                static const std::vector<char> out = [] {
                  std::vector<char> v(512);
                  std::snprintf(v.data(), v.size(), "filter path echo");
                  return v;
                }();
                return ::send(fd, out.data(), std::min(payload, out.size()), 0) >= 0;
              },
              [fd](int ms) {
                char in[2048];
                return readable(fd, ms) && ::recv(fd, in, sizeof in, 0) > 0;
              }};
}

// The worker frames its datagrams itself (to the echo server at ip:port) and sends them to the
// entrance.
std::optional<Echo> relayTo(const std::string& ip, int port) {
  int fd = connected(SOCK_DGRAM, tsl::kEntranceIP, tsl::kEntrancePort);
  if (fd < 0) return std::nullopt;
  auto relay =
      std::make_shared<bench::RelayEcho>(fd, tsl::kClientIP, ip, static_cast<uint16_t>(port));
  return Echo{[relay](size_t payload) { return relay->send(payload); },
              [relay](int ms) { return relay->receive(ms); }};
}

// UDP echo round trips of 64 bytes: p50 and p99 in microseconds, and the count lost.
int roundTrips(std::optional<Echo> echo, int count) {
  if (!echo) return 1;
  std::vector<double> took;
  int lost = 0, lostInARow = 0;
  for (int i = 0; i < count && lostInARow < 20; ++i) {
    auto t0 = Clock::now();
    if (!echo->send(64) || !echo->receive(kWaitMs)) {
      ++lost;
      ++lostInARow;
      continue;
    }
    lostInARow = 0;
    took.push_back(micros(Clock::now() - t0));
  }
  std::printf("%.1f %.1f %d\n", percentile(took, 0.5), percentile(took, 0.99), lost);
  return 0;
}

// 16 datagrams of 512 bytes in flight: echoes per second.
int rate(std::optional<Echo> echo) {
  if (!echo) return 1;
  int64_t echoed = 0, stalls = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    for (int i = 0; i < 16; ++i) echo->send(512);
    for (int i = 0; i < 16; ++i) {
      // A datagram lost on the way costs the wait: counted, as it lowers the rate.
      if (!echo->receive(50)) {
        ++stalls;
        break;
      }
      ++echoed;
    }
  }
  std::printf(
      "%.0f %lld\n",
      static_cast<double>(echoed) / std::chrono::duration<double>(Clock::now() - start).count(),
      static_cast<long long>(stalls));
  return 0;
}

// 64 datagrams of 64 bytes kept in flight, one sent for each answer, as fast as the path
// carries them: datagrams echoed per second, the rounds that waited 50 ms for lost ones, and the
// worker's own CPU time per echo in ns (sending and receiving, the chains' work included: a figure
// that a busy machine blurs less than the rate).
int windowRate(const std::string& ip, int port) {
  int fd = connected(SOCK_DGRAM, ip, port);
  if (fd < 0) return 1;
  constexpr int kInFlight = 64;
  int bytes = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  char out[64] = "filter path window";
  char in[2048];
  int64_t echoed = 0, stalls = 0;
  int inFlight = 0;
  auto threadNanos = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  const double cpu0 = threadNanos();
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    for (; inFlight < kInFlight; ++inFlight)
      if (::send(fd, out, sizeof out, MSG_DONTWAIT) <= 0) break;
    if (!readable(fd, 50)) {
      // What is still out is lost: a new window.
      ++stalls;
      inFlight = 0;
      continue;
    }
    for (ssize_t r; (r = ::recv(fd, in, sizeof in, MSG_DONTWAIT)) > 0;) {
      ++echoed;
      if (inFlight > 0) --inFlight;
    }
  }
  const double cpu = threadNanos() - cpu0;
  std::printf(
      "%.0f %lld %.0f\n",
      static_cast<double>(echoed) / std::chrono::duration<double>(Clock::now() - start).count(),
      static_cast<long long>(stalls), echoed > 0 ? cpu / static_cast<double>(echoed) : 0.0);
  return 0;
}

// TCP echo of 64 KiB blocks: bytes echoed per second.
int tcpBulk(const std::string& ip, int port) {
  int fd = connected(SOCK_STREAM, ip, port);
  if (fd < 0) return 1;
  std::vector<char> block(65536, 'x'), in(65536);
  int64_t echoed = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    size_t sent = 0;
    while (sent < block.size()) {
      ssize_t n = ::send(fd, block.data() + sent, block.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      // Read while writing: the echo server writes back as it reads.
      while (readable(fd, 0)) {
        ssize_t r = ::recv(fd, in.data(), in.size(), 0);
        if (r <= 0) return 1;
        echoed += r;
      }
      if (n < 0 && errno != EAGAIN) return 1;
      if (n < 0) readable(fd, 5);
    }
    while (echoed < static_cast<int64_t>(sent) && readable(fd)) {
      ssize_t r = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (r <= 0) break;
      echoed += r;
    }
  }
  std::printf("%.0f\n", static_cast<double>(echoed) /
                            std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// The TCP segments this network namespace received and sent so far (its /proc/net/snmp), or -1.
double tcpSegments() {
  std::ifstream in("/proc/self/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    double total = 0;
    int found = 0;
    while (n >> name && v >> value)
      if (name == "InSegs" || name == "OutSegs") total += std::atof(value.c_str()), ++found;
    return found == 2 ? total : -1;
  }
  return -1;
}

// TCP echo of 256-byte messages, 16 in flight, each written on its own without delay: messages
// echoed per second, and the TCP segments the namespace received and sent meanwhile (a listed
// connection's each go through the filter).
int tcpRate(const std::string& ip, int port) {
  int fd = connected(SOCK_STREAM, ip, port);
  if (fd < 0) return 1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  constexpr size_t kMessage = 256;
  constexpr int kInFlight = 16;
  std::vector<char> out(kMessage, 'x'), in(kMessage * kInFlight);
  const double segments0 = tcpSegments();
  int64_t echoed = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
    for (int i = 0; i < kInFlight; ++i)
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage))
        return 1;
    for (size_t got = 0; got < in.size();) {
      if (!readable(fd)) return 1;
      ssize_t r = ::recv(fd, in.data(), in.size() - got, 0);
      if (r <= 0) return 1;
      got += static_cast<size_t>(r);
    }
    echoed += kInFlight;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double segments = tcpSegments() - segments0;
  ::close(fd);
  std::printf("%.0f %.0f\n", static_cast<double>(echoed) / took, segments);
  return 0;
}

// New UDP sockets one after another, each with one echo: the p50 and p99 of that first echo in
// microseconds (socket made, sent, answered), and the count lost.
int firstEchoes(const std::string& ip, int port, int count) {
  std::vector<double> took;
  int lost = 0;
  char in[2048];
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    int fd = connected(SOCK_DGRAM, ip, port);
    if (fd < 0) return 1;
    if (::send(fd, "first", 5, 0) == 5 && readable(fd) && ::recv(fd, in, sizeof in, 0) > 0)
      took.push_back(micros(Clock::now() - t0));
    else
      ++lost;
    ::close(fd);
  }
  std::printf("%.1f %.1f %d\n", percentile(took, 0.5), percentile(took, 0.99), lost);
  return 0;
}

// New UDP sockets one after another, each asking a resolver for one A record: the p50 and p99
// of that first exchange in microseconds, and the count lost. Queries to port 53 are looked at by
// the filter whoever sends them, so each new socket's owner may be looked for.
int firstQueries(const std::string& ip, int count) {
  // "game.example.test" A IN, recursion desired; the id changes per query.
  std::vector<uint8_t> q = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"game", "example", "test"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  std::vector<double> took;
  int lost = 0;
  char in[2048];
  for (int i = 0; i < count; ++i) {
    q[0] = static_cast<uint8_t>(i >> 8);
    q[1] = static_cast<uint8_t>(i);
    auto t0 = Clock::now();
    int fd = connected(SOCK_DGRAM, ip, 53);
    if (fd < 0) return 1;
    if (::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) && readable(fd) &&
        ::recv(fd, in, sizeof in, 0) > 0)
      took.push_back(micros(Clock::now() - t0));
    else
      ++lost;
    ::close(fd);
  }
  std::printf("%.1f %.1f %d\n", percentile(took, 0.5), percentile(took, 0.99), lost);
  return 0;
}

// Connections opened one after another: the p50 and p99 of connect() in microseconds.
int connectTimes(const std::string& ip, int port, int count) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    int fd = connected(SOCK_STREAM, ip, port);
    if (fd < 0) continue;
    took.push_back(micros(Clock::now() - t0));
    ::close(fd);
  }
  std::printf("%.1f %.1f\n", percentile(took, 0.5), percentile(took, 0.99));
  return 0;
}

// Connections opened until killed.
int churn(const std::string& ip, int port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::printf("churning\n");
  std::fflush(stdout);
  for (;;) {
    int fd = connected(SOCK_STREAM, ip, port);
    if (fd >= 0) ::close(fd);
  }
}

// `processes` children making and closing UDP sockets as fast as they can (each close a destroy
// event for the daemon's monitor), until killed.
int flood(int processes) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < processes; ++i) {
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  std::printf("flooding\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// A TCP connection to ip:port made within `ms`, left non-blocking without delay; -1 otherwise.
int connectWithin(const std::string& ip, int port, int ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int error = 0;
  socklen_t len = sizeof error;
  pollfd p{fd, POLLOUT, 0};
  if ((::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
       (errno == EINPROGRESS && ::poll(&p, 1, ms) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)))
    return fd;
  ::close(fd);
  return -1;
}

// `count` TCP connections to ip:port, one begun every `gapMs` (or at once after a slower one),
// each kept open: "made <made> <failed>" once all were tried. On SIGUSR1 (within 60 s) one
// message on each, their echoes awaited 5 s in all:
// "<made> <failed> <unanswered> <reset or ended> <answered>"; the connections are closed at the
// next SIGUSR1 (or after 60 s).
int heldConnections(const std::string& ip, int port, int count, int gapMs) {
  sigset_t go;
  ::sigemptyset(&go);
  ::sigaddset(&go, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &go, nullptr);
  std::vector<int> fds;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The pace is the measure's own: a connection every gapMs.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(gapMs) * i);
    const int fd = connectWithin(ip, port, 3000);
    if (fd < 0)
      ++failed;
    else
      fds.push_back(fd);
  }
  std::printf("made %zu %d\n", fds.size(), failed);
  std::fflush(stdout);
  const timespec limit{60, 0};
  if (::sigtimedwait(&go, nullptr, &limit) != SIGUSR1) return 1;
  constexpr size_t kMessage = 16;
  std::vector<std::string> sent(fds.size());
  std::vector<size_t> got(fds.size(), 0);
  std::vector<bool> done(fds.size(), false);
  int unanswered = 0, reset = 0, answered = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    char m[kMessage + 1];
    std::snprintf(m, sizeof m, "held %10zu", i);
    sent[i].assign(m, kMessage);
    if (::send(fds[i], m, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage))
      done[i] = true, ++reset;
  }
  const auto until = Clock::now() + 5s;
  for (;;) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) p.push_back({fds[i], POLLIN, 0}), which.push_back(i);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (p.empty() || left.count() <= 0) break;
    if (::poll(p.data(), p.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      const size_t i = which[k];
      char in[kMessage];
      const ssize_t n = ::recv(fds[i], in, kMessage - got[i], 0);
      if (n > 0 && std::memcmp(in, sent[i].data() + got[i], static_cast<size_t>(n)) == 0) {
        got[i] += static_cast<size_t>(n);
        if (got[i] == kMessage) done[i] = true, ++answered;
      } else if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
        done[i] = true, ++reset;
      }
    }
  }
  for (size_t i = 0; i < fds.size(); ++i) unanswered += !done[i];
  std::printf("%zu %d %d %d %d\n", fds.size(), failed, unanswered, reset, answered);
  std::fflush(stdout);
  // Open until told again, so that the daemon's word on them can be read first.
  ::sigtimedwait(&go, nullptr, &limit);
  for (int fd : fds) ::close(fd);
  return 0;
}

// `processes` children holding `sockets` bound datagram sockets of `protocol` each (UDP, or
// ping sockets with echo ids of the kernel's choice), until killed. A ping socket that cannot be
// made fails the child: the load it stands for would be smaller than asked.
int idle(int processes, int sockets, int protocol) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  for (int i = 0; i < processes; ++i) {
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int s = 0; s < sockets; ++s) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, protocol);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!bound && protocol == IPPROTO_ICMP) ::_exit(1);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) < 0) ::_exit(1);
      for (;;) ::pause();
    }
  }
  for (int i = 0; i < processes; ++i) {
    char c;
    if (::read(ready[0], &c, 1) != 1) return 1;
  }
  std::printf("idle\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// `count` pings to `ip` on one ping socket, each sent once its predecessor was answered or given
// up after a second, within 50 s in all: "<answered> <lost> <elapsed ms>".
int pings(const std::string& ip, int count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (fd < 0 || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return 1;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int answered = 0, lost = 0;
  for (int i = 0; i < count && Clock::now() - start < 50s; ++i) {
    uint8_t req[64] = {8, 0};
    req[6] = static_cast<uint8_t>(i >> 8);
    req[7] = static_cast<uint8_t>(i);
    if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      ++lost;
      continue;
    }
    bool got = false;
    const auto until = Clock::now() + 1s;
    while (!got && Clock::now() < until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left) + 1) != 1) break;
      uint8_t b[256];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      got = n >= 8 && b[0] == 0 && b[6] == req[6] && b[7] == req[7];
    }
    answered += got;
    lost += !got;
  }
  std::printf(
      "%d %d %lld\n", answered, lost,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  return 0;
}

int worker(int argc, char** argv) {
  std::string mode = argv[2];
  if (mode == "idle" && argc == 5) return idle(std::atoi(argv[3]), std::atoi(argv[4]), 0);
  if (mode == "idle-pings" && argc == 5)
    return idle(std::atoi(argv[3]), std::atoi(argv[4]), IPPROTO_ICMP);
  if (mode == "pings" && argc == 5) return pings(argv[3], std::atoi(argv[4]));
  if (mode == "flood" && argc == 4) return flood(std::atoi(argv[3]));
  if (mode == "held" && argc == 7)
    return heldConnections(argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  if (argc < 5) return 2;
  std::string ip = argv[3];
  int port = std::atoi(argv[4]);
  int count = argc > 5 ? std::atoi(argv[5]) : 0;
  if (mode == "rtt") return roundTrips(plainTo(ip, port), count);
  if (mode == "rate") return rate(plainTo(ip, port));
  if (mode == "relay-rtt") return roundTrips(relayTo(ip, port), count);
  if (mode == "relay-rate") return rate(relayTo(ip, port));
  if (mode == "bulk") return tcpBulk(ip, port);
  if (mode == "tcp-rate") return tcpRate(ip, port);
  if (mode == "window-rate") return windowRate(ip, port);
  if (mode == "connect") return connectTimes(ip, port, count);
  if (mode == "first") return firstEchoes(ip, port, count);
  if (mode == "first-dns") return firstQueries(ip, count);
  if (mode == "churn") return churn(ip, port);
  return 2;
}

// ---- The measuring side.

// Copies of this program under the names the filter tells apart.
struct Programs {
  std::unique_ptr<systest::TempDir> dir;
  std::string listed, unlisted;
  bool make() {
    dir = std::make_unique<systest::TempDir>("filter-path", "/run");
    ::chmod(dir->path().c_str(), 0755);
    listed = (dir->path() / "fp-listed").string();
    unlisted = (dir->path() / "fp-unlisted").string();
    std::error_code ec;
    for (const auto& to : {listed, unlisted}) {
      fs::copy_file("/proc/self/exe", to, ec);
      ::chmod(to.c_str(), 0755);
    }
    return !ec;
  }
};

std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> out;
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

// Runs one worker in the client namespace as `uid`; its figures, or empty.
std::vector<double> run(const tsl::Scene& scene, const std::string& program, uid_t uid,
                        std::vector<std::string> args) {
  args.insert(args.begin(), {program, "--worker"});
  systest::SpawnOptions o;
  o.netns = &scene.cli();
  o.uid = uid;
  auto p = systest::Process::spawn(args, o);
  auto code = p.wait(60s);
  if (code != std::optional<int>(0)) {
    std::fprintf(stderr, "filter_path: worker %s failed: %s\n", args[2].c_str(), p.log().c_str());
    return {};
  }
  return numbers(p.log());
}

systest::Process spawnUntil(const tsl::Scene& scene, const std::string& program, uid_t uid,
                            std::vector<std::string> args, const std::string& ready) {
  args.insert(args.begin(), {program, "--worker"});
  systest::SpawnOptions o;
  o.netns = &scene.cli();
  o.uid = uid;
  auto p = systest::Process::spawn(args, o);
  systest::waitFor([&] { return p.log().find(ready) != std::string::npos; }, 60s);
  return p;
}

// CPU time in ns that the threads of process `pid` have run so far (0 without it). A figure that
// a busy machine does not blur: time spent waiting to run is not in it.
double cpuNanos(std::optional<int> pid) {
  if (!pid) return 0;
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Per thread of process `pid`: name, CPU ns and times scheduled in.
struct ThreadUse {
  std::string name;
  double ns = 0, slices = 0;
};
std::map<std::string, ThreadUse> threadUse(std::optional<int> pid) {
  std::map<std::string, ThreadUse> out;
  if (!pid) return out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/task", ec)) {
    ThreadUse u;
    std::ifstream in(t.path() / "schedstat");
    double wait = 0;
    if (!(in >> u.ns >> wait >> u.slices)) continue;
    std::ifstream comm(t.path() / "comm");
    std::getline(comm, u.name);
    out[t.path().filename().string()] = u;
  }
  return out;
}

void printThreadUse(const char* what, const std::map<std::string, ThreadUse>& a,
                    const std::map<std::string, ThreadUse>& b, double echoes) {
  if (!std::getenv("FILTER_PATH_THREADS")) return;
  for (const auto& [tid, u] : b) {
    auto it = a.find(tid);
    ThreadUse before = it == a.end() ? ThreadUse{} : it->second;
    std::fprintf(stderr, "%s thread %s %s: %.1f us CPU, %.2f wake-ups per echo\n", what,
                 tid.c_str(), u.name.c_str(), (u.ns - before.ns) / 1000 / echoes,
                 (u.slices - before.slices) / echoes);
  }
}

// The figures of one path; with `daemon`, the daemon's CPU time per echo of the round trips and
// of the rate.
struct Path {
  double p50 = 0, p99 = 0, rate = 0, bulk = 0, lost = 0, stalls = 0;
  double rttCpu = 0, rateCpu = 0;
};
using Figures = std::map<std::string, double>;

Path measure(const tsl::Scene& scene, const std::string& program, int udpPort, bool tcp,
             std::optional<int> daemon = std::nullopt, const std::string& mode = "") {
  Path f;
  double cpu0 = cpuNanos(daemon);
  auto use0 = threadUse(daemon);
  auto rt = run(scene, program, kUser,
                {mode + "rtt", tsl::kEchoIP, std::to_string(udpPort), std::to_string(kEchoes)});
  double cpu1 = cpuNanos(daemon);
  printThreadUse("round trips", use0, threadUse(daemon), kEchoes);
  auto use1 = threadUse(daemon);
  if (rt.size() >= 3) {
    f.p50 = rt[0], f.p99 = rt[1], f.lost = rt[2];
    if (daemon && kEchoes > f.lost) f.rttCpu = (cpu1 - cpu0) / 1000 / (kEchoes - f.lost);
  }
  // The rate is the median of a few samples, each by a new worker: on a machine whose idle CPUs
  // halt, one sample in four or five comes out far lower than the others.
  std::vector<double> rates;
  double echoed = 0;
  for (int i = 0; i < kRateSamples; ++i) {
    auto rate = run(scene, program, kUser, {mode + "rate", tsl::kEchoIP, std::to_string(udpPort)});
    if (rate.empty()) continue;
    rates.push_back(rate[0]);
    // The worker's own measure of time is close to kSeconds.
    echoed += rate[0] * kSeconds;
    if (rate.size() >= 2) f.stalls += rate[1];
  }
  double cpu2 = cpuNanos(daemon);
  if (!rates.empty()) {
    printThreadUse("rate", use1, threadUse(daemon), echoed);
    f.rate = percentile(rates, 0.5);
    if (daemon && echoed > 0) f.rateCpu = (cpu2 - cpu1) / 1000 / echoed;
  }
  if (tcp) {
    auto bulk =
        run(scene, program, kUser, {"bulk", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort)});
    if (!bulk.empty()) f.bulk = bulk[0];
  }
  return f;
}

void put(Figures* out, const std::string& name, const Path& p, const Path& direct) {
  (*out)[name + " p50 added us"] = p.p50 - direct.p50;
  (*out)[name + " p99 added us"] = p.p99 - direct.p99;
  (*out)[name + " udp rate x"] = direct.rate > 0 ? p.rate / direct.rate : 0;
  if (p.lost > 0) (*out)[name + " echoes lost"] = p.lost;
  // Rounds of the rate that waited 50 ms for a lost datagram (the direct path's in brackets).
  if (p.stalls > 0 || direct.stalls > 0)
    (*out)[name + " udp rate stalls (direct " + std::to_string(static_cast<int>(direct.stalls)) +
           ")"] = p.stalls;
  (*out)[name + " udp rate per s"] = p.rate;
  (*out)[name + " udp rate per s, direct"] = direct.rate;
  if (direct.bulk > 0 && p.bulk > 0) (*out)[name + " tcp bulk x"] = p.bulk / direct.bulk;
  if (p.rttCpu > 0) (*out)[name + " daemon CPU us per echo (round trips)"] = p.rttCpu;
  if (p.rateCpu > 0) (*out)[name + " daemon CPU us per echo (rate)"] = p.rateCpu;
}

// FILTER_PATH_ONLY's value, or empty.
std::string only() {
  const char* v = std::getenv("FILTER_PATH_ONLY");
  return v ? v : "";
}

// (m): the listed program's pings through the relay, alone and then beside another user's idle
// ping sockets, each with the daemon's CPU time per ping and its resident memory at the end.
// The filter loaded for the user and switched on for the listed program's `rule`, by `client`,
// with the protocol's switch `protocolSwitch`; false (said) when it could not be.
bool loadForListed(tsl::Scene& scene, tsl::FilterClient& client, const std::string& rule,
                   int protocolSwitch) {
  if (scene.loadFor(kUser) != 0) {
    std::fprintf(stderr, "filter_path: tamseld did not start\n");
    return false;
  }
  client.setEntrance(0, {tsl::kEntranceIP, tsl::kEntrancePort, 1, "203.0.113.200", 0});
  if (client.connect() != 0 || client.white(0, 0, "fp-listed|" + rule) != 0 ||
      client.installPath(0) != 0 || client.on(protocolSwitch) != 0 ||
      client.on(tamsel::abi::KCTL_ENABLE_INTERCEPT) != 0) {
    std::fprintf(stderr, "filter_path: configuring the filter failed\n");
    return false;
  }
  return true;
}

bool pingFigures(tsl::Scene& scene, const Programs& programs, Figures* out) {
  tsl::FilterClient client(scene.runDir());
  if (!loadForListed(scene, client, std::string(tsl::kEchoIP) + "|*|*",
                     tamsel::abi::KCTL_ENABLE_INTERCEPT_ICMP))
    return false;
  auto measurePings = [&](const std::string& name) {
    const auto daemon = scene.tamseldPid();
    const double cpu0 = cpuNanos(daemon);
    auto r = run(scene, programs.listed, kUser, {"pings", tsl::kEchoIP, std::to_string(kPings)});
    if (r.size() < 3) return;
    (*out)["(m) listed pings " + name + ", answered"] = r[0];
    (*out)["(m) listed pings " + name + ", lost"] = r[1];
    (*out)["(m) listed pings " + name + ", elapsed ms"] = r[2];
    if (r[0] + r[1] > 0)
      (*out)["(m) listed pings " + name + ", daemon CPU us per ping"] =
          (cpuNanos(daemon) - cpu0) / 1000 / (r[0] + r[1]);
    if (daemon) {
      std::ifstream status("/proc/" + std::to_string(*daemon) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
          (*out)["(m) daemon resident kB after pings " + name] = std::atof(line.c_str() + 6);
    }
  };
  measurePings("alone");
  auto held = spawnUntil(
      scene, programs.unlisted, kOtherUser,
      {"idle-pings", std::to_string(kHeldProcesses), std::to_string(kHeldSockets)}, "idle");
  measurePings("beside 19,000 ping sockets");
  held.signal(SIGKILL);
  held.wait(5s);
  client.close();
  systest::waitFor([&] { return scene.unload() == 0; }, 5s);
  return true;
}

// The destroy events the kernel dropped at the daemon's monitor so far: the Drops of the
// daemon's sock_diag sockets that joined groups (/proc/net/netlink of its namespace); -1 when it
// has none. Each drop tells the monitor of an overrun, which it answers with a dump of every
// socket at its next tick.
double eventDrops(std::optional<int> pid) {
  if (!pid) return -1;
  const std::string proc = "/proc/" + std::to_string(*pid);
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0)
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream in(proc + "/net/netlink");
  std::string line;
  std::getline(in, line);  // the header
  double drops = -1;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sk, family, port, groups, rmem, wmem, dump, locks, dropped, inode;
    if (!(f >> sk >> family >> port >> groups >> rmem >> wmem >> dump >> locks >> dropped >> inode))
      continue;
    if (family != std::to_string(NETLINK_SOCK_DIAG) || groups == "00000000" ||
        std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
      continue;
    drops = std::max(drops, 0.0) + std::atof(dropped.c_str());
  }
  return drops;
}

// (n): another user's sockets' ends flooding the daemon's monitor (its destroy events overrun,
// and each overrun costs a dump of every socket, among 19,000 idle ones of that user) while the
// listed program makes 300 connections through the relay, one every 30 ms, each kept open; once
// all are made, one message on each: how many lost their carried entry (their message left
// directly, where the echo server knows no such connection, and was not echoed), beside the
// daemon's own count of carried entries and of flows noted to leave directly, and how often the
// monitor overran.
bool floodFigures(tsl::Scene& scene, const Programs& programs, Figures* out) {
  tsl::FilterClient client(scene.runDir());
  const std::string tcpEcho = std::string(tsl::kEchoIP) + "|" + std::to_string(tsl::kTcpEchoPort);
  if (!loadForListed(scene, client, tcpEcho + "|tcp", tamsel::abi::KCTL_ENABLE_INTERCEPT_TCP))
    return false;
  const auto daemon = scene.tamseldPid();
  // The daemon's carried entries and the flows it noted to leave directly.
  auto stats = [&] {
    auto j = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
    std::pair<double, double> r{-1, -1};
    if (!j.is_object()) return r;
    if (j.contains("lists")) r.first = j["lists"].value("intercept_ippacket", -1.0);
    if (j.contains("left_out")) r.second = j["left_out"].value("noted", -1.0);
    return r;
  };
  auto held =
      spawnUntil(scene, programs.unlisted, kOtherUser,
                 {"idle", std::to_string(kHeldProcesses), std::to_string(kHeldSockets)}, "idle");
  const auto stats0 = stats();
  const double drops0 = eventDrops(daemon), cpu0 = cpuNanos(daemon);
  auto flooding = spawnUntil(scene, programs.unlisted, kOtherUser,
                             {"flood", std::to_string(kFloodProcesses)}, "flooding");
  // The seconds (since the flood began) in which the kernel dropped events, sampled 5 times a
  // second while the case runs.
  const auto began = Clock::now();
  std::vector<bool> droppedIn;
  double lastDrops = drops0;
  auto sample = [&] {
    const double d = eventDrops(daemon);
    const auto second = static_cast<size_t>((Clock::now() - began) / 1s);
    if (droppedIn.size() <= second) droppedIn.resize(second + 1, false);
    if (d > lastDrops) droppedIn[second] = true;
    lastDrops = std::max(lastDrops, d);
  };
  // Sampling until `done` or `limit` passed; whether `done`.
  auto sampleUntil = [&](const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !done()) {
      sample();
      std::this_thread::sleep_for(200ms);
    }
    sample();
    return done();
  };
  const auto never = [] { return false; };
  // A second of flood before the first connection: the events overrun from its start.
  sampleUntil(never, 1s);
  systest::SpawnOptions o;
  o.netns = &scene.cli();
  o.uid = kUser;
  auto listed = systest::Process::spawn(
      {programs.listed, "--worker", "held", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort),
       std::to_string(kHeldConnections), std::to_string(kHeldGapMs)},
      o);
  const bool made = sampleUntil(
      [&] { return listed.log().find("made") != std::string::npos || !listed.running(); }, 60s);
  // Two of the monitor's ticks more, the flood going on: a resync that ran over the last
  // connection's start has ended.
  sampleUntil(never, 2500ms);
  const auto statsHeld = stats();
  listed.signal(SIGUSR1);
  // The messages' figures, then the daemon's, the connections still open (a flow noted to leave
  // directly is forgotten with its socket).
  const bool answered =
      made && sampleUntil(
                  [&] {
                    const std::string log = listed.log();
                    return std::count(log.begin(), log.end(), '\n') >= 2 || !listed.running();
                  },
                  20s);
  const auto stats1 = stats();
  listed.signal(SIGUSR1);
  const bool ended = answered && systest::waitFor([&] { return !listed.running(); }, 10s);
  const double cpu = cpuNanos(daemon) - cpu0;
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  flooding.signal(SIGKILL);
  flooding.wait(5s);
  held.signal(SIGKILL);
  held.wait(5s);
  client.close();
  systest::waitFor([&] { return scene.unload() == 0; }, 5s);
  // The figures come on the line after "made ...".
  const std::string log = listed.log();
  const size_t madeAt = log.rfind("made");
  const size_t after = madeAt == std::string::npos ? madeAt : log.find('\n', madeAt);
  const auto last = after == std::string::npos ? std::vector<double>{} : numbers(log.substr(after));
  if (!ended || last.size() < 5) {
    std::fprintf(stderr, "filter_path: the held connections did not end: %s\n", log.c_str());
    listed.signal(SIGKILL);
    return false;
  }
  const std::string n = "(n) flood, ";
  (*out)[n + "listed connections made of 300"] = last[0];
  // The figure to watch: each of these lost its carried entry.
  (*out)[n + "listed connections not echoed"] = last[2] + last[3];
  (*out)[n + "of those reset"] = last[3];
  if (stats0.first >= 0 && statsHeld.first >= 0)
    (*out)[n + "carried entries missing before the messages"] =
        last[0] - (statsHeld.first - stats0.first);
  if (stats0.second >= 0 && stats1.second >= 0)
    (*out)[n + "flows noted to leave directly"] = stats1.second - stats0.second;
  // Whether the monitor overran at all: without it the figures above say nothing.
  if (lastDrops - drops0 <= 0)
    std::fprintf(stderr, "filter_path: (n) the monitor never overran: its figures say nothing\n");
  (*out)[n + "destroy events dropped"] = drops0 < 0 ? -1 : lastDrops - drops0;
  (*out)[n + "seconds with events dropped"] =
      static_cast<double>(std::count(droppedIn.begin(), droppedIn.end(), true));
  (*out)[n + "seconds in all"] = static_cast<double>(droppedIn.size());
  (*out)[n + "daemon CPU share"] = cpu / 1e9 / seconds;
  return true;
}

// Every figure with the daemon from `daemonDir` (empty: the one built with this program).
bool figures(const std::string& daemonDir, const Programs& programs, Figures* out) {
  tsl::Scene scene;
  if (!daemonDir.empty()) scene.setDaemonDir(daemonDir);
  std::string why;
  if (!scene.setUp(&why, true)) {
    std::fprintf(stderr, "filter_path: set-up failed: %s\n", why.c_str());
    return false;
  }
  if (only() == "pings") return pingFigures(scene, programs, out);
  if (only() == "flood") return floodFigures(scene, programs, out);
  const std::string udpUnlisted = std::to_string(tsl::kOtherUdpEchoPort);
  // Without the filter: the reference of every ratio.
  Path direct = measure(scene, programs.unlisted, tsl::kOtherUdpEchoPort, true);
  // The full-rate window's samples (each by a new worker) and their medians.
  // With the filter loaded, what its daemon did meanwhile: its CPU time and the times its threads
  // were scheduled in (all of them, summed over the samples).
  struct FullRate {
    std::vector<double> rates, cpu;
    double echoes = 0, daemonNs = 0, daemonWakeUps = 0;
    double rate() const { return percentile(rates, 0.5); }
    double cpuPerEcho() const { return percentile(cpu, 0.5); }
  };
  auto wakeUps = [](const std::map<std::string, ThreadUse>& use) {
    double n = 0;
    for (const auto& [tid, u] : use) n += u.slices;
    return n;
  };
  auto sampleFullRate = [&](FullRate* f, std::optional<int> daemon) {
    const auto use0 = threadUse(daemon);
    const double cpu0 = cpuNanos(daemon), wake0 = wakeUps(use0);
    auto r = run(scene, programs.unlisted, kUser, {"window-rate", tsl::kEchoIP, udpUnlisted});
    if (r.size() < 3) return;
    if (daemon) printThreadUse("unlisted full rate", use0, threadUse(daemon), r[0] * kSeconds);
    f->rates.push_back(r[0]);
    f->cpu.push_back(r[2]);
    f->echoes += r[0] * kSeconds;
    f->daemonNs += cpuNanos(daemon) - cpu0;
    f->daemonWakeUps += wakeUps(threadUse(daemon)) - wake0;
  };
  Path directListed = measure(scene, programs.listed, tsl::kUdpEchoPort, false);
  // A listed TCP connection's messages and segments: the samples' median rate, and the segments
  // and the daemon's CPU time of them all.
  struct TcpRate {
    std::vector<double> rates;
    double segments = 0, cpuNs = 0;
  };
  auto tcpRates = [&](std::optional<int> daemon) {
    TcpRate t;
    for (int i = 0; i < kRateSamples; ++i) {
      const double cpu0 = cpuNanos(daemon);
      auto r = run(scene, programs.listed, kUser,
                   {"tcp-rate", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort)});
      if (r.size() < 2) continue;
      t.cpuNs += cpuNanos(daemon) - cpu0;
      t.rates.push_back(r[0]);
      t.segments += r[1];
    }
    return t;
  };
  const TcpRate tcpDirect = tcpRates(std::nullopt);
  // The relay's own share of the listed path: its frames built by the worker, no filter.
  Path relayAlone =
      measure(scene, programs.unlisted, tsl::kUdpEchoPort, false, std::nullopt, "relay-");
  // The user's own idle processes: a user's filter may look at them, and so may root's.
  auto idleProcs =
      spawnUntil(scene, programs.unlisted, kUser,
                 {"idle", std::to_string(kIdleProcesses), std::to_string(kIdleSockets)}, "idle");
  auto firstEchoes = [&] {
    return run(scene, programs.unlisted, kUser,
               {"first", tsl::kEchoIP, udpUnlisted, std::to_string(kFirstEchoes)});
  };
  auto firstDirect = firstEchoes();
  auto firstQueries = [&] {
    return run(scene, programs.unlisted, kUser,
               {"first-dns", tsl::kAskedDNS, "53", std::to_string(kFirstEchoes)});
  };
  auto queriesDirect = firstQueries();
  auto connectDirect =
      run(scene, programs.unlisted, kOtherUser,
          {"connect", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort), std::to_string(kConnects)});
  auto established = [&] {
    return run(scene, programs.unlisted, kOtherUser,
               {"rtt", tsl::kEchoIP, udpUnlisted, std::to_string(kEchoes / 20)});
  };
  // The user's own programs open connections meanwhile: a load of its own (connects, accepts), so
  // the flow's round trip under it without the filter is the reference of (e).
  auto churning = [&] {
    auto churner =
        spawnUntil(scene, programs.unlisted, kUser,
                   {"churn", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort)}, "churning");
    auto rtt = established();
    churner.signal(SIGKILL);
    churner.wait(5s);
    return rtt;
  };
  std::vector<double> churnDirect = churning();

  if (scene.loadFor(kUser) != 0) {
    std::fprintf(stderr, "filter_path: tamseld did not start\n");
    return false;
  }
  tsl::FilterClient client(scene.runDir());
  using namespace tamsel::abi;
  client.setEntrance(0, {tsl::kEntranceIP, tsl::kEntrancePort, 1, "203.0.113.200", 0});
  if (client.connect() != 0 ||
      client.white(0, 0,
                   "fp-listed|" + std::string(tsl::kEchoIP) + "|" +
                       std::to_string(tsl::kUdpEchoPort) + "|udp") != 0 ||
      client.installPath(0) != 0 || client.on(KCTL_ENABLE_INTERCEPT_UDP) != 0 ||
      client.on(KCTL_ENABLE_INTERCEPT_TCP) != 0) {
    std::fprintf(stderr, "filter_path: configuring the filter failed\n");
    return false;
  }
  const bool firstOnly = only() == "first";
  // (l): the listed program's TCP to the echo server through the relay, every segment either way
  // through the filter. Its rule goes last, so that the unlisted figures before it keep theirs.
  auto listedTcp = [&] {
    if (client.white(0, 0,
                     "fp-listed|" + std::string(tsl::kEchoIP) + "|" +
                         std::to_string(tsl::kTcpEchoPort) + "|tcp") != 0) {
      std::fprintf(stderr, "filter_path: the listed TCP rule was refused\n");
      return;
    }
    const TcpRate listed = tcpRates(scene.tamseldPid());
    if (listed.rates.empty()) return;
    const double rate = percentile(listed.rates, 0.5), direct = percentile(tcpDirect.rates, 0.5);
    (*out)["(l) listed tcp via relay, 256-byte messages per s"] = rate;
    (*out)["(l) listed tcp via relay, messages per s, direct"] = direct;
    (*out)["(l) listed tcp via relay x"] = direct > 0 ? rate / direct : 0;
    if (listed.segments > 0)
      (*out)["(l) listed tcp daemon CPU us per segment"] = listed.cpuNs / 1000 / listed.segments;
  };
  if (!firstOnly) {
    put(out, "(a) switch off, unlisted",
        measure(scene, programs.unlisted, tsl::kOtherUdpEchoPort, true), direct);
  }
  client.on(KCTL_ENABLE_INTERCEPT);
  if (!firstOnly) {
    put(out, "(b) switch on, unlisted",
        measure(scene, programs.unlisted, tsl::kOtherUdpEchoPort, true), direct);
    // The same program to the listed rule's destination: each flow queued once, then left out
    // (its later packets pass by the left-out set, each renewing its entry).
    put(out, "(b+) switch on, unlisted to a rule's destination",
        measure(scene, programs.unlisted, tsl::kUdpEchoPort, false), directListed);
    Path listed = measure(scene, programs.listed, tsl::kUdpEchoPort, false, scene.tamseldPid());
    put(out, "(c) listed via relay", listed, directListed);
    // What the filter adds over the relay's own hops.
    put(out, "(c0) relay alone, no filter", relayAlone, directListed);
    (*out)["(c) listed p50 added over the relay alone us"] = listed.p50 - relayAlone.p50;
    (*out)["(c) listed udp rate x of the relay alone"] =
        relayAlone.rate > 0 ? listed.rate / relayAlone.rate : 0;
  }
  if (only() == "listed") {
    listedTcp();
    client.close();
    idleProcs.signal(SIGKILL);
    idleProcs.wait(5s);
    systest::waitFor([&] { return scene.unload() == 0; }, 5s);
    return true;
  }

  // Every program of every user is listed by name now, for a destination the measured flows
  // never reach.
  client.white(0, 0, kStarRule);
  if (!firstOnly) {
    put(out, "(b*) unlisted, \"*\" rule for another destination",
        measure(scene, programs.unlisted, tsl::kOtherUdpEchoPort, true), direct);
    // The same program at the full rate the direct path carries, the app-like rules loaded.
    auto connectLoaded = run(
        scene, programs.unlisted, kOtherUser,
        {"connect", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort), std::to_string(kConnects)});
    // (p99 only with the echo server's accept queue in it: not shown)
    if (connectDirect.size() >= 2 && connectLoaded.size() >= 2)
      (*out)["(d) other user's connect p50 added us"] = connectLoaded[0] - connectDirect[0];
    // The same churn, each new connection now looked up.
    {
      auto busy = churning();
      // -1: the echoes did not end within the worker's minute.
      if (churnDirect.size() >= 2) {
        (*out)["(e) established rtt p50 us while others connect, no filter"] = churnDirect[0];
        (*out)["(e) established rtt p50 x while others connect"] =
            busy.size() >= 2 ? busy[0] / churnDirect[0] : -1;
      }
    }
    auto userConnect = run(scene, programs.listed, kUser,
                           {"connect", tsl::kEchoIP, std::to_string(tsl::kTcpEchoPort), "50"});
    if (connectDirect.size() >= 2 && userConnect.size() >= 2)
      (*out)["(f) user's own connect p50 added us (\"*\" selects it)"] =
          userConnect[0] - connectDirect[0];
  }
  auto putFirst = [&](const std::string& name, const std::vector<double>& loaded,
                      const std::vector<double>& without) {
    if (without.size() < 3 || loaded.size() < 3) return;
    (*out)[name + " p50 added us"] = loaded[0] - without[0];
    (*out)[name + " p99 added us"] = loaded[1] - without[1];
    if (loaded[2] > 0) (*out)[name + " lost"] = loaded[2];
  };
  putFirst("(g) new socket's first echo, unlisted, user's filter", firstEchoes(), firstDirect);
  putFirst("(i) new socket's first DNS query, unlisted, user's filter", firstQueries(),
           queriesDirect);
  if (!firstOnly) listedTcp();
  client.close();
  systest::waitFor([&] { return scene.unload() == 0; }, 5s);
  // The app-like rules (the listed program's destination, a "*" rule for another one), every
  // switch on.
  auto configured = [](tsl::FilterClient& c) {
    using namespace tamsel::abi;
    c.setEntrance(0, {tsl::kEntranceIP, tsl::kEntrancePort, 1, "203.0.113.200", 0});
    return c.connect() == 0 &&
           c.white(0, 0,
                   "fp-listed|" + std::string(tsl::kEchoIP) + "|" +
                       std::to_string(tsl::kUdpEchoPort) + "|udp") == 0 &&
           c.white(0, 0, kStarRule) == 0 && c.installPath(0) == 0 &&
           c.on(KCTL_ENABLE_INTERCEPT_UDP) == 0 && c.on(KCTL_ENABLE_INTERCEPT_TCP) == 0 &&
           c.on(KCTL_ENABLE_INTERCEPT) == 0;
  };
  // The filter loaded for `uid` with those rules, `c` its client.
  auto loadedFor = [&](uid_t uid, tsl::FilterClient& c) {
    const std::string whose = uid == 0 ? " for root" : "";
    if (scene.loadFor(uid) != 0) {
      std::fprintf(stderr, "filter_path: tamseld did not start%s\n", whose.c_str());
      return false;
    }
    if (!configured(c)) {
      std::fprintf(stderr, "filter_path: configuring the filter%s failed\n", whose.c_str());
      return false;
    }
    return true;
  };
  // The full rate, loaded and not in turn: the filter loaded with the same rules and switches for
  // each loaded sample and unloaded for each direct one, so that a machine whose speed drifts
  // moves both sides alike.
  if (!firstOnly) {
    FullRate fullDirect, fullLoaded;
    for (int i = 0; i < kRateSamples; ++i) {
      sampleFullRate(&fullDirect, std::nullopt);
      tsl::FilterClient again(scene.runDir());
      if (!loadedFor(kUser, again)) return false;
      sampleFullRate(&fullLoaded, scene.tamseldPid());
      again.close();
      systest::waitFor([&] { return scene.unload() == 0; }, 5s);
    }
    (*out)["(k) unlisted full rate, 64 in flight, per s, direct"] = fullDirect.rate();
    (*out)["(k) unlisted full rate, 64 in flight, per s"] = fullLoaded.rate();
    (*out)["(k) unlisted full rate, 64 in flight x"] =
        fullDirect.rate() > 0 ? fullLoaded.rate() / fullDirect.rate() : 0;
    // What of the daemon runs beside the unlisted traffic (its monitor's look once a second).
    if (fullLoaded.echoes > 0) {
      (*out)["(k) daemon CPU ns per unlisted echo"] = fullLoaded.daemonNs / fullLoaded.echoes;
      (*out)["(k) daemon wake-ups per s"] =
          fullLoaded.daemonWakeUps / (kSeconds * static_cast<double>(fullLoaded.rates.size()));
    }
    (*out)["(k) sender CPU ns per echo, direct"] = fullDirect.cpuPerEcho();
    (*out)["(k) sender CPU ns per echo added"] = fullLoaded.cpuPerEcho() - fullDirect.cpuPerEcho();
  }

  // The filter loaded for root: every user's sockets are its to select.
  tsl::FilterClient root(scene.runDir());
  if (!loadedFor(0, root)) return false;
  putFirst("(h) new socket's first echo, unlisted, root's filter", firstEchoes(), firstDirect);
  putFirst("(j) new socket's first DNS query, unlisted, root's filter", firstQueries(),
           queriesDirect);
  root.close();
  idleProcs.signal(SIGKILL);
  idleProcs.wait(5s);
  systest::waitFor([&] { return scene.unload() == 0; }, 5s);
  return firstOnly || (pingFigures(scene, programs, out) && floodFigures(scene, programs, out));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--worker") return worker(argc, argv);
  static constexpr std::string_view kUsage =
      "usage: filter_path\n"
      "What the traffic filter costs, each figure against the same path without it. Needs root.\n"
      "FILTER_PATH_BASE_DIR=DIR measures the zandrel and tamseld in DIR beside this build's;\n"
      "FILTER_PATH_THREADS=1 adds each daemon thread's CPU time per echo;\n"
      "FILTER_PATH_ONLY=listed ends after the listed path's figures;\n"
      "FILTER_PATH_ONLY=first measures the new sockets' first echoes and queries alone;\n"
      "FILTER_PATH_ONLY=pings the listed pings alone; FILTER_PATH_ONLY=flood the listed\n"
      "connections beside another user's socket flood alone.\n";
  if (int rc = cli::check(argc, argv, kUsage, {}); rc >= 0) return rc;
  if (auto why = systest::skipReason(); !why.empty()) {
    std::printf("filter_path: skipped: %s\n", why.c_str());
    return 0;
  }
  Programs programs;
  if (!programs.make()) {
    std::fprintf(stderr, "filter_path: cannot copy the program\n");
    return 1;
  }
  const char* base = std::getenv("FILTER_PATH_BASE_DIR");
  Figures before, after;
  if (base && *base && !figures(base, programs, &before)) return 1;
  if (!figures("", programs, &after)) return 1;

  std::printf("\nfilter cost against the same path without it (one run; x = ratio to direct)\n");
  std::printf("  %-58s %12s%s\n", "", "this build", base && *base ? "   base build" : "");
  for (const auto& [name, value] : after) {
    std::printf("  %-58s %12.2f", name.c_str(), value);
    if (base && *base) {
      auto it = before.find(name);
      if (it != before.end()) std::printf(" %13.2f", it->second);
    }
    std::printf("\n");
  }
  return 0;
}
