// How long a data-path thread keeps looking for packets before it sleeps.
//
// A listed flow's round trip wakes two of the daemon's threads: the queue thread for the packet
// out and the socket thread for its answer. Waking a thread whose CPU has gone idle costs more
// than the thread's own work (on a virtual machine whose idle CPUs halt, 10 to 45 us each). While
// packets follow each other closely, as a nearby server's answers do, the thread therefore polls
// through the gap instead of sleeping: for up to twice the last gap, never more than kMaxWindow.
// Traffic whose packets come further apart than that (a game's usual pace of a few packets per
// frame) never makes it poll: the thread sleeps at once, and the only cost is one window after a
// burst's last packet. Nor does a stream whose packets come faster than kMinGap: it keeps its
// batches.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace platform::kern::linux_backend {

class BusyPoll {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxWindow = std::chrono::microseconds(250);
  // Packets closer than this come in a stream: sleeping lets them gather, so that the thread
  // takes them in one read, one write of verdicts, one write of records.
  static constexpr Clock::duration kMinGap = std::chrono::microseconds(20);

  // The thread found work at `now` after having none since `idle_since`.
  void worked(Clock::time_point idle_since, Clock::time_point now) {
    const Clock::duration gap = now - idle_since;
    window_ =
        gap >= kMinGap && gap <= kMaxWindow ? std::min(2 * gap, kMaxWindow) : Clock::duration{};
  }

  // Calls `ready` (a check that does not block) until it reports work or the window that began
  // at `idle_since` has passed; whether it reported work. Other threads of this CPU get their
  // turn between checks.
  template <class Ready>
  bool poll(Clock::time_point idle_since, Ready ready) const {
    if (window_ <= Clock::duration{}) return false;
    const Clock::time_point until = idle_since + window_;
    while (Clock::now() < until) {
      if (ready()) return true;
      ::sched_yield();
    }
    return false;
  }

  Clock::duration window() const { return window_; }

 private:
  Clock::duration window_{};
};

}  // namespace platform::kern::linux_backend
