// The answers the socket thread reads together from an entrance socket (one read, at most 32
// datagrams that were waiting at once) share the kernel's word on their sockets, flow by flow,
// only among the few writes that follow a check back to back, so that the window it leaves (a
// socket that closes after the check, its port taken) stays a few writes long: at most
// kWritesPerCheck writes in all, begun at most kShareFor after the check began, and only while
// the monitor has read no socket's end since.
// A question to the kernel is two system calls and a lookup, which cost more than the rest of an
// answer's path on a machine whose system calls are slow; a burst of answers pays it once for
// every few of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Owners.h"

namespace platform::kern::linux_backend {

// A check's word covers the write it was made for and at most three after it...
inline constexpr size_t kWritesPerCheck = 4;
// ...that all begin within this time of the question: a pause (the thread preempted or stopped)
// ends the sharing.
inline constexpr std::chrono::microseconds kShareFor{20};

// Marks the calling thread's reads: between begin and end, its checks are shared by flow; outside
// them (or on another thread) each check asks the kernel again. A new read forgets the last one's.
void read_together_begin();
void read_together_end();

// In a read: whether the check of `key` (with the socket the filter attached for it, 0 if none)
// was answered within the bounds above; *allowed is that answer, *receiver the socket it found.
// Outside a read: false. A false in a read marks the time the check that follows begins.
bool read_together_known(const FlowKey& key, uint64_t attached, bool* allowed, uint64_t* receiver);
// Notes the kernel's answer (and the socket it found) for the writes that may share it (nothing
// outside a read).
void read_together_note(const FlowKey& key, uint64_t attached, bool allowed, uint64_t receiver);
// The monitor read the end of a socket a check may have found (the served user's): no word given
// before is shared any more.
void read_together_socket_ended();
// For tests: the clock the bounds are measured on (null: the steady clock).
void read_together_set_clock(std::chrono::steady_clock::time_point (*now)());

}  // namespace platform::kern::linux_backend
