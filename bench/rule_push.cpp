// What pushing white rules costs the filter daemon, through its control socket as the app pushes
// them: 10,000 rules of a listed game, each a new address and port, one option at a time, with
// the master switch on, the filter loaded for an ordinary user. Prints the time per rule of the
// first and the last 1,000, the whole push, and what another user sees meanwhile: the round trip
// of its DNS queries (a resolver in the server namespace) and the time of its TCP connects (the
// echo server), while the push runs against the same before it (the filter idle), and how many
// packets were queued while the push ran (the user itself sends none then: every one is another
// user's; 0 when the filter keeps to its user). Needs root (namespaces).
//
//   rule_push [RULES]        RULES: 10000 by default
//   RULE_PUSH_BASE_DIR=<folder with another build's zandrel and tamseld> measures those too, in
//   the same run, and prints both side by side. A push stops after 120 s (the rules pushed by
//   then are printed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FilterClient.h"
#include "Scene.h"
#include "tamsel/kctl_abi.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kOffset = 3;
constexpr int kLevel = 7;
constexpr auto kPushLimit = 120s;
constexpr size_t kWarmUpQueries = 400;
// The user the filter serves, and the other user whose traffic is measured.
constexpr uid_t kUser = 4231, kOtherUser = 4232;

// Makes the calling thread alone (the raw call, not libc's, which changes every thread) run as
// the other user: its sockets are that user's. After entering the namespace, which needs root.
bool become_other_user() {
  return ::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) == 0;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += v[i];
  return to > from ? s / static_cast<double>(to - from) : 0;
}

// Queries from the client namespace, one at a time 250 us apart, until `stop`: each answer's
// round trip in us. (Thousands of samples in a push of a second: the p99 of a few hundred was
// mostly noise.)
std::vector<double> queries(const tsl::Scene& scene, const std::atomic<bool>& stop) {
  std::vector<double> took;
  systest::Netns::Enter in(scene.cli());
  if (!in.entered() || !become_other_user()) return took;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, tsl::kAskedDNS, &to.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return took;
  // "bench.example.test" A IN, recursion desired: a name no rule names.
  std::vector<uint8_t> q = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"bench", "example", "test"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  char buf[2048];
  for (uint16_t id = 1; !stop.load(); ++id) {
    q[0] = static_cast<uint8_t>(id >> 8);
    q[1] = static_cast<uint8_t>(id);
    const auto t0 = Clock::now();
    if (::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) break;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) break;  // lost: not counted
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 2 && static_cast<uint8_t>(buf[0]) == q[0] && static_cast<uint8_t>(buf[1]) == q[1]) {
        took.push_back(micros(Clock::now() - t0));
        break;
      }
    }
    std::this_thread::sleep_for(250us);
  }
  ::close(fd);
  return took;
}

// TCP connects to the echo server from the client namespace, one at a time 1 ms apart, until
// `stop`: each connect's time in us.
std::vector<double> connects(const tsl::Scene& scene, const std::atomic<bool>& stop) {
  std::vector<double> took;
  systest::Netns::Enter in(scene.cli());
  if (!in.entered() || !become_other_user()) return took;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(tsl::kTcpEchoPort);
  ::inet_pton(AF_INET, tsl::kEchoIP, &to.sin_addr);
  while (!stop.load()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const auto t0 = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      took.push_back(micros(Clock::now() - t0));
    ::close(fd);
    std::this_thread::sleep_for(1ms);
  }
  return took;
}

// Packets the namespace's netfilter queues took so far (the sum of their last packet ids).
long queued_packets(const tsl::Scene& scene) {
  auto r = scene.cli().sh("cat /proc/net/netfilter/nfnetlink_queue");
  if (!r.ok()) return -1;
  std::istringstream in(r.output);
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long v[8] = {};
    for (long& x : v) fields >> x;
    sum += v[7];
  }
  return sum;
}

struct Figures {
  size_t pushed = 0;
  double first_us = 0, last_us = 0, total_s = 0;
  double dns_before_p50 = 0, dns_before_p99 = 0, dns_during_p50 = 0, dns_during_p99 = 0;
  size_t dns_during = 0;
  double connect_before_p50 = 0, connect_before_p99 = 0, connect_during_p50 = 0,
         connect_during_p99 = 0;
  size_t connects_during = 0;
  long queued_during = -1;
  bool ok = false;
};

Figures measure(const std::string& daemonDir, int rules) {
  Figures f;
  tsl::Scene scene;
  if (!daemonDir.empty()) scene.setDaemonDir(daemonDir);
  std::string why;
  if (!scene.setUp(&why, true)) {
    std::fprintf(stderr, "rule_push: %s\n", why.c_str());
    return f;
  }
  if (scene.loadFor(kUser) != 0) {
    std::fprintf(stderr, "rule_push: the filter did not start\n");
    return f;
  }
  tsl::FilterClient client(scene.runDir());
  if (client.connect() != 0) {
    std::fprintf(stderr, "rule_push: no control\n");
    return f;
  }
  using namespace tamsel::abi;
  for (int s : {KCTL_ENABLE_INTERCEPT_TCP, KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT_ICMP,
                KCTL_ENABLE_INTERCEPT})
    client.on(s);
  // The game's own rule first, as the app's list has it.
  client.white(kOffset, kLevel, "tslgame|203.0.113.10|*|*");

  // The unlisted queries alone first, after a warm-up (the first queries after the switch-on
  // meet cold caches, which says nothing of the push).
  std::atomic<bool> stop{false};
  std::vector<double> before, connects_before;
  std::thread t([&] {
    before = queries(scene, stop);
    before.erase(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                      before.size(), kWarmUpQueries)));
  });
  std::thread c([&] { connects_before = connects(scene, stop); });
  std::this_thread::sleep_for(2s);
  stop = true;
  t.join();
  c.join();

  // Then again while the rules come: addresses and ports two apart, so that none merges with
  // the one before.
  stop = false;
  std::vector<double> during, connects_during;
  const long queued_before = queued_packets(scene);
  std::thread d([&] { during = queries(scene, stop); });
  std::thread dc([&] { connects_during = connects(scene, stop); });
  std::vector<double> each;
  each.reserve(static_cast<size_t>(rules));
  const auto start = Clock::now();
  for (int i = 0; i < rules && Clock::now() - start < kPushLimit; ++i) {
    const uint32_t a = 0x64400000u + 2u * static_cast<uint32_t>(i);  // 100.64.0.0 on
    char rule[96];
    std::snprintf(rule, sizeof rule, "tslgame|%u.%u.%u.%u|%d|udp", a >> 24, (a >> 16) & 0xff,
                  (a >> 8) & 0xff, a & 0xff, 10000 + 2 * (i % 27000));
    const auto t0 = Clock::now();
    if (client.white(kOffset, kLevel, rule) != 0) {
      std::fprintf(stderr, "rule_push: rule %d refused\n", i);
      break;
    }
    each.push_back(micros(Clock::now() - t0));
  }
  f.total_s = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  d.join();
  dc.join();
  const long queued_after = queued_packets(scene);
  if (queued_before >= 0 && queued_after >= 0) f.queued_during = queued_after - queued_before;
  f.connect_before_p50 = percentile(connects_before, 0.5);
  f.connect_before_p99 = percentile(connects_before, 0.99);
  f.connect_during_p50 = percentile(connects_during, 0.5);
  f.connect_during_p99 = percentile(connects_during, 0.99);
  f.connects_during = connects_during.size();
  f.pushed = each.size();
  const size_t k = std::min<size_t>(1000, each.size());
  f.first_us = mean(each, 0, k);
  f.last_us = mean(each, each.size() - k, each.size());
  f.dns_before_p50 = percentile(before, 0.5);
  f.dns_before_p99 = percentile(before, 0.99);
  f.dns_during_p50 = percentile(during, 0.5);
  f.dns_during_p99 = percentile(during, 0.99);
  f.dns_during = during.size();
  client.close();
  scene.unload();
  f.ok = !each.empty();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf(
      "%-6s rules %zu in %.2f s | per rule: first 1000 %.0f us, last 1000 %.0f us (x%.2f) | "
      "another user's DNS p50 %.0f -> %.0f us, p99 %.0f -> %.0f us (added p99 %+.0f us, %zu "
      "queries), TCP connect p50 %.0f -> %.0f us, p99 %.0f -> %.0f us (%zu connects) | packets "
      "queued during the push: %ld\n",
      name, f.pushed, f.total_s, f.first_us, f.last_us, f.first_us ? f.last_us / f.first_us : 0,
      f.dns_before_p50, f.dns_during_p50, f.dns_before_p99, f.dns_during_p99,
      f.dns_during_p99 - f.dns_before_p99, f.dns_during, f.connect_before_p50, f.connect_during_p50,
      f.connect_before_p99, f.connect_during_p99, f.connects_during, f.queued_during);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "rule_push: needs root (network namespaces)\n");
    return 2;
  }
  const int rules = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 10000;
  const char* base = std::getenv("RULE_PUSH_BASE_DIR");
  std::optional<Figures> other;
  if (base && *base) other = measure(base, rules);
  Figures mine = measure("", rules);
  if (other) print("base", *other);
  print("this", mine);
  return mine.ok && (!other || other->ok) ? 0 : 1;
}
