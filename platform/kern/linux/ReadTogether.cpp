#include "ReadTogether.h"

#include <atomic>
#include <cstddef>

namespace platform::kern::linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

// One read holds at most 32 datagrams: as many flows at most, so a short list searched in turn.
constexpr size_t kMaxFlows = 32;

struct Answered {
  FlowKey key;
  uint64_t attached;
  bool allowed;
  uint64_t receiver;        // the socket the check found
  Clock::time_point asked;  // when the check began
  uint64_t ends;            // the socket ends read by then
  size_t writes;            // the writes that went by it
};

struct Read {
  bool open = false;
  size_t count = 0;
  Answered answered[kMaxFlows];
  Clock::time_point asking{};  // when the check in progress began
  uint64_t asking_ends = 0;    // and the ends read by then
};
thread_local Read t_read;

// Counts the ends the monitor has read: a word noted before one of them is not shared.
std::atomic<uint64_t> g_ends{0};
std::atomic<Clock::time_point (*)()> g_clock{nullptr};

Clock::time_point now() {
  auto* clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : Clock::now();
}

}  // namespace

void read_together_begin() {
  t_read.open = true;
  t_read.count = 0;
}

void read_together_end() {
  t_read.open = false;
  t_read.count = 0;
}

bool read_together_known(const FlowKey& key, uint64_t attached, bool* allowed, uint64_t* receiver) {
  if (!t_read.open) return false;
  const Clock::time_point at = now();
  for (size_t i = 0; i < t_read.count; ++i) {
    Answered& a = t_read.answered[i];
    if (a.attached != attached || !FlowKeyEq{}(a.key, key)) continue;
    if (a.writes >= kWritesPerCheck || at - a.asked > kShareFor ||
        a.ends != g_ends.load(std::memory_order_relaxed))
      break;
    ++a.writes;
    *allowed = a.allowed;
    *receiver = a.receiver;
    return true;
  }
  t_read.asking = at;
  t_read.asking_ends = g_ends.load(std::memory_order_relaxed);
  return false;
}

void read_together_note(const FlowKey& key, uint64_t attached, bool allowed, uint64_t receiver) {
  if (!t_read.open) return;
  const Answered fresh{key, attached, allowed, receiver, t_read.asking, t_read.asking_ends, 1};
  for (size_t i = 0; i < t_read.count; ++i) {
    Answered& a = t_read.answered[i];
    if (a.attached == attached && FlowKeyEq{}(a.key, key)) {
      a = fresh;
      return;
    }
  }
  if (t_read.count == kMaxFlows) return;
  t_read.answered[t_read.count++] = fresh;
}

void read_together_socket_ended() { g_ends.fetch_add(1, std::memory_order_relaxed); }

void read_together_set_clock(Clock::time_point (*clock)()) { g_clock.store(clock); }

}  // namespace platform::kern::linux_backend
