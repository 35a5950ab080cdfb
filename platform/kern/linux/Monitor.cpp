#include "Monitor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <linux/netfilter.h>

#include "Backend.h"
#include "Flows.h"
#include "LeftOut.h"
#include "PingTable.h"
#include "SetElements.h"
#include "SocketOpaque.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

// The test hooks: destroy events held back; the next poll failing; the events waiting dropped;
// the monitor's lookups failing. A failed poll and dropped events are told on g_hooks_cv.
std::atomic<bool> g_hold_events{false};
std::atomic<bool> g_fail_poll{false};
std::atomic<bool> g_stop_told{false};  // the stop on its own logged and its hook called
std::atomic<bool> g_lose_events{false};
std::atomic<bool> g_fail_lookups{false};
std::atomic<void (*)()> g_resync_hook{nullptr};
// What the monitor read of the sockets' ends, for tests: in all, and the most at one wake-up.
std::atomic<uint64_t> g_ends_read{0};
std::atomic<size_t> g_most_ends_a_wake{0};
std::mutex g_hooks_m;
std::condition_variable g_hooks_cv;

// The monitor stopped on its own: no filter starts any more.
std::atomic<bool> g_stopped{false};
std::atomic<MonitorStoppedHook> g_stopped_hook{nullptr};

// The sockets' ends' set changes (see EndBatch).
std::mutex g_batch_m;
SetElements g_removals(nft_table(), NFPROTO_IPV4);   // under g_batch_m
SetElements g_additions(nft_table(), NFPROTO_IPV4);  // under g_batch_m

// Sends one kind of change; what the kernel refused is logged, once per round: how many, and the
// first of them.
void commit_apart(SetElements& changes, const char* what) {
  if (!changes.pending()) return;
  std::vector<std::string> refused;
  if (int e = changes.commit_apart(&refused); e != 0)
    log_set_failure(what, e,
                    std::to_string(refused.size()) + " change(s) refused, the first: " +
                        (refused.empty() ? std::string("?") : refused.front()));
}

constexpr auto kMonitorPeriod = std::chrono::seconds(1);
// Destroy events read at one wake-up at most: any user can send them faster than they are read,
// and the one-second look still runs on time.
constexpr size_t kEventsPerWake = 256;
constexpr auto kHandshakePeriod = std::chrono::milliseconds(10);

struct Monitor {
  std::thread thread;
  int wake_fd = -1;
  int check_fd = -1;  // a check asked for now
  DestroyEvents events;
  bool resync = false;  // events were lost: compare with a dump at the next tick
};
std::mutex g_monitor_m;  // starts and stops; never taken with g_m held
Monitor* g_monitor = nullptr;

bool is_closing_state(uint8_t st) {
  switch (st) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// The connection got past its handshake at some time: a state only an established connection
// reaches, or a round-trip sample (a failed connect has none).
bool was_established(const DiagSocket& d) {
  return d.state == TCP_ESTABLISHED || (is_closing_state(d.state) && d.state != TCP_CLOSE) ||
         (d.has_info && d.srtt_us > 0);
}

// Inside the socket's callbacks: what changed since the last look. `d` null: the connection is
// gone from the kernel's tables.
void tell(socket_opaque* so, const DiagSocket* d) {
  const sflt_filter& cb = so->filter;
  if (d && d->has_info && d->srtt_us) so->last_srtt_us = d->srtt_us;
  if (d && d->has_bytes) {
    // The peer's FIN takes one sequence number of the received count.
    bool fin_in = d->state == TCP_CLOSE_WAIT || d->state == TCP_LAST_ACK ||
                  d->state == TCP_CLOSING || d->state == TCP_TIME_WAIT || d->state == TCP_CLOSE;
    uint64_t in = d->bytes_received - (fin_in && d->bytes_received ? 1 : 0);
    if (d->bytes_sent > so->bytes_out_told) {
      hand_count(so, &so->remote, d->bytes_sent - so->bytes_out_told, true);
      so->bytes_out_told = d->bytes_sent;
    }
    if (in > so->bytes_in_told) {
      hand_count(so, &so->remote, in - so->bytes_in_told, false);
      so->bytes_in_told = in;
    }
  }
  bool closing = !d || is_closing_state(d->state);
  if (!so->connected_told && d &&
      (d->state == TCP_ESTABLISHED || (closing && was_established(*d)))) {
    so->connected_told = true;
    if (still_attached(so) && cb.sf_notify)
      cb.sf_notify(so->filter_cookie, so, sock_evt_connected, nullptr);
  }
  if (closing && !so->closing_told) {
    so->closing_told = true;
    if (still_attached(so) && cb.sf_notify)
      cb.sf_notify(so->filter_cookie, so, sock_evt_closing, nullptr);
  }
}

// Looks at every attached TCP connection, or only at those still in their handshake; true when
// some handshake is still going on afterwards.
bool check_tcp(bool handshakes_only) {
  bool pending = false;
  for (socket_opaque* so : attached_sockets(IPPROTO_TCP)) {
    if (handshakes_only) {
      std::lock_guard hold(so->callbacks);
      if (so->connected_told || so->closing_told) continue;
    }
    FlowKey key{IPPROTO_TCP, so->local.sin_addr.s_addr, ntohs(so->local.sin_port),
                so->remote.sin_addr.s_addr, ntohs(so->remote.sin_port)};
    DiagSocket d;
    const Lookup got = tcp_lookup(key, &d);
    if (got == Lookup::kFailed) continue;  // nothing known: looked at again at the next tick
    // A tuple now held by another socket is this one gone.
    if (got == Lookup::kNone || d.cookie != so->socket_cookie) {
      socket_ended(so->socket_cookie, nullptr);
      continue;
    }
    std::lock_guard hold(so->callbacks);
    if (!so->attached) {
      so->retired = true;
      continue;
    }
    as_callbacks(so, [&] { tell(so, &d); });
    pending = pending || (so->attached && !so->connected_told && !so->closing_told);
  }
  return pending;
}

// Ping and raw sockets have no destroy events: gone from /proc/net is gone, attached or declined.
// Tables that could not be read end nothing, and leave the attached ones unchecked. Reading a
// large ping table costs much (PingTable.h): the next reading waits twenty times as long as the
// last took, so that the monitor spends a twentieth of its time on it at most, and finds the
// ends of ping sockets later beside a table of thousands.
void check_icmp() {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point next{};  // the monitor's thread only
  auto sockets = attached_sockets(IPPROTO_ICMP);
  std::vector<uint64_t> declined = declined_icmp_sockets();
  if (sockets.empty() && declined.empty()) return;
  const auto began = Clock::now();
  if (began < next) return;
  std::vector<uint64_t> open;
  const bool read = icmp_socket_inodes(&open);
  next = began + (Clock::now() - began) * 20;
  if (!read) return;
  std::unordered_set<uint64_t> alive(open.begin(), open.end());
  for (socket_opaque* so : sockets)
    if (!alive.count(so->inode)) socket_ended(so->socket_cookie, nullptr);
  for (uint64_t cookie : declined)
    if (!alive.count(cookie & ~(1ull << 63))) socket_ended(cookie, nullptr);
}

// While some user's flows were refused a place in the left-out set: the flows that went idle
// there (which the daemon is not told of) are found by listing it, at most every few seconds.
void list_left_out(bool asked) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last{};  // the monitor's thread only
  if (!left_out_pressed()) return;
  const auto now = Clock::now();
  if (!asked && last != Clock::time_point{} && now - last < std::chrono::seconds(5)) return;
  last = now;
  std::vector<FlowKey> listed;
  if (!left_out_list(&listed)) return;
  // A flow noted just before the listing may not have reached the set yet: its verdict goes at
  // the end of its batch.
  left_out_keep_listed(listed, now - std::chrono::seconds(1));
}

// After lost events: every socket known before the dumps began that they do not show is gone.
// One attached while they ran may be missing from them though alive: it is left to the next
// resync, which `*again` then asks for. false when a dump failed: nothing is known, and the next
// tick tries again.
bool resync(bool* again) {
  const std::vector<uint64_t> before = known_diag_sockets();
  std::unordered_set<uint64_t> alive;
  bool ok = true;
  for (uint8_t proto : {IPPROTO_TCP, IPPROTO_UDP})
    ok = dump_sockets(proto, [&](const DiagSocket& d) { alive.insert(d.cookie); }) && ok;
  if (!ok) return false;
  if (void (*hook)() = g_resync_hook.load()) hook();
  const std::unordered_set<uint64_t> known(before.begin(), before.end());
  *again = false;
  for (uint64_t c : known_diag_sockets())
    if (!known.count(c) && !alive.count(c)) *again = true;
  for (uint64_t c : before)
    if (!alive.count(c)) socket_ended(c, nullptr);
  return true;
}

// The monitor ends on its own: said, and the host told, as the filter's word on sockets would
// lag from now on.
void stopped_on_its_own(const char* why) {
  g_stopped.store(true);
  char line[200];
  std::snprintf(line, sizeof line, "tamseld socket monitor stopped: %s\n", why);
  kern_log_line(line);
  if (MonitorStoppedHook hook = g_stopped_hook.load()) hook(why);
  std::lock_guard g(g_hooks_m);
  g_stop_told.store(true);
  g_hooks_cv.notify_all();
}

void monitor_loop(Monitor* m) {
  using Clock = std::chrono::steady_clock;
  diag_keep_socket_open();
  auto next = Clock::now() + kMonitorPeriod;
  // A closer look at connections being made, while there are any.
  bool following = false;
  Clock::time_point handshakes{};
  for (;;) {
    auto now = Clock::now();
    auto until = following ? std::min(next, handshakes) : next;
    int wait_ms =
        until > now
            ? static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
                  1
            : 0;
    // The events' descriptor last: -1 when they are unavailable (or held back), which poll skips.
    const int events_fd = g_hold_events.load() ? -1 : m->events.fd();
    pollfd p[3] = {{m->wake_fd, POLLIN, 0}, {m->check_fd, POLLIN, 0}, {events_fd, POLLIN, 0}};
    int n = ::poll(p, 3, wait_ms);
    if (g_fail_poll.exchange(false)) {
      n = -1;
      errno = EFAULT;
    }
    if (n < 0 && errno != EINTR) {
      const std::string why = std::string("poll: ") + std::strerror(errno);
      stopped_on_its_own(why.c_str());
      return;
    }
    if (n > 0 && ((p[0].revents | p[1].revents) & (POLLERR | POLLNVAL))) {
      stopped_on_its_own("its wake-up descriptors failed");
      return;
    }
    if (p[0].revents & POLLIN) return;  // stopped
    diag_fail_requests_here(g_fail_lookups.load());
    if (g_lose_events.load()) {
      // Every event waiting dropped, as an overrun drops them.
      for (int i = 0; i < 64 && m->events.read([](const DiagSocket&) {}, kEventsPerWake) ==
                                    DestroyEvents::Read::kMore;
           ++i) {
      }
      m->resync = true;
      std::lock_guard g(g_hooks_m);
      g_lose_events.store(false);
      g_hooks_cv.notify_all();
    }
    if ((p[2].revents & (POLLIN | POLLERR)) && !g_hold_events.load()) {
      // The ends waiting are read first, a bounded number at a wake-up, each costing no more than
      // the tables' upkeep; what the kernel's sets held of those sockets goes after, in one
      // transaction. Ends lost: a dump at the next tick tells which sockets are gone.
      size_t ends = 0;
      const auto read = m->events.read(
          [&ends](const DiagSocket& d) {
            ++ends;
            socket_ended(d.cookie, &d);
          },
          kEventsPerWake);
      g_ends_read.fetch_add(ends);
      if (ends > g_most_ends_a_wake.load()) g_most_ends_a_wake.store(ends);
      if (read == DestroyEvents::Read::kLost) m->resync = true;
      end_batch_commit();
    }
    bool asked = false;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      asked = ::read(m->check_fd, &count, sizeof count) == sizeof count;
    }
    now = Clock::now();
    bool pending;
    if (now >= next || asked) {
      next = std::max(next + kMonitorPeriod, now);
      // Lost events, or none to read at all: a dump tells which sockets are gone. One that
      // failed is tried again at the next tick.
      bool again = false;
      if ((m->resync || m->events.fd() < 0) && resync(&again)) m->resync = again;
      // A look at every attached TCP connection (what changed of each, and those gone) and at
      // the ping and raw sockets; UDP sockets' ends come as events (or by the dump above).
      pending = check_tcp(false);
      check_icmp();
      free_closed_sockets();
      list_left_out(asked);
      end_batch_commit();
    } else if (following && now >= handshakes) {
      pending = check_tcp(true);
      end_batch_commit();
    } else {
      continue;
    }
    // "Connected" reports the time the handshake took: it is looked for more often.
    following = pending;
    handshakes = now + kHandshakePeriod;
  }
}

}  // namespace

void monitor_tell_tcp(socket_opaque* so, const DiagSocket* d) { tell(so, d); }

EndBatch end_batch() { return {std::unique_lock(g_batch_m), g_removals, g_additions}; }

void end_batch_drop_additions() {
  std::lock_guard g(g_batch_m);
  g_additions.clear();
}

void end_batch_commit() {
  std::lock_guard g(g_batch_m);
  commit_apart(g_removals, "removing closed sockets' set entries");
  commit_apart(g_additions, "keeping closed connections' entries for their TIME_WAIT");
}

int monitor_start() {
  std::lock_guard g(g_monitor_m);
  if (g_monitor) return g_stopped.load() ? EIO : 0;
  // Without the kernel's word on sockets ("none" read for "no such lookup") nothing the monitor
  // or the filters ask of sock_diag could be trusted: no start.
  if (std::string why; int e = diag_self_check(&why)) {
    kern_log_line(("tamseld refuses to filter: " + why + "\n").c_str());
    return e;
  }
  auto* m = new Monitor;
  // Without its wake-up descriptors the monitor could never be stopped (the join would wait for
  // good): it does not start.
  m->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  const int wake_error = m->wake_fd < 0 ? errno : 0;
  m->check_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int check_error = m->check_fd < 0 ? errno : 0;
  if (wake_error || check_error) {
    const int e = wake_error ? wake_error : check_error;
    char line[120];
    std::snprintf(line, sizeof line, "tamseld socket monitor not started: eventfd: %s\n",
                  std::strerror(e));
    kern_log_line(line);
    if (m->wake_fd >= 0) ::close(m->wake_fd);
    if (m->check_fd >= 0) ::close(m->check_fd);
    delete m;
    return e;
  }
  if (int e = m->events.open(); e != 0) {
    // Without the events sockets are found gone only by a dump at each tick.
    char line[120];
    std::snprintf(line, sizeof line, "tamseld socket destroy events unavailable: %d\n", e);
    kern_log_line(line);
  }
  g_stopped.store(false);
  g_stop_told.store(false);
  m->thread = std::thread(monitor_loop, m);
  g_monitor = m;
  return 0;
}

void set_monitor_stopped_hook(MonitorStoppedHook hook) { g_stopped_hook.store(hook); }

// Joins the monitor: no callback of it runs after this returns.
void monitor_stop() {
  Monitor* m;
  {
    std::lock_guard g(g_monitor_m);
    m = g_monitor;
    g_monitor = nullptr;
  }
  if (!m) return;
  uint64_t one = 1;
  if (::write(m->wake_fd, &one, sizeof one) < 0) {
  }
  m->thread.join();
  ::close(m->wake_fd);
  ::close(m->check_fd);
  delete m;
}

void monitor_hold_destroy_events(bool hold) {
  g_hold_events.store(hold);
  monitor_check_now();  // the monitor polls again at once, with the events or without
}

void monitor_fail_poll() {
  std::unique_lock g(g_hooks_m);
  g_fail_poll.store(true);
  monitor_check_now();
  // Bounded: a monitor that is gone never fails.
  g_hooks_cv.wait_for(g, std::chrono::seconds(5), [] { return g_stop_told.load(); });
}

void monitor_lose_destroy_events() {
  std::unique_lock g(g_hooks_m);
  g_lose_events.store(true);
  g_hold_events.store(false);
  monitor_check_now();
  // Bounded: a monitor that is gone never answers.
  g_hooks_cv.wait_for(g, std::chrono::seconds(5), [] { return !g_lose_events.load(); });
}

void monitor_set_resync_hook(void (*hook)()) { g_resync_hook.store(hook); }

void monitor_fail_lookups(bool fail) {
  g_fail_lookups.store(fail);
  monitor_check_now();
}

MonitorReads monitor_reads() { return {g_ends_read.load(), g_most_ends_a_wake.load()}; }

void monitor_check_now() {
  std::lock_guard g(g_monitor_m);
  uint64_t one = 1;
  if (g_monitor && ::write(g_monitor->check_fd, &one, sizeof one) < 0) {
  }
}

}  // namespace platform::kern::linux_backend
