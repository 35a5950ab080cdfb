// The answers the socket thread reads together from an entrance socket (one read, at most 32
// datagrams that were waiting at once) are checked against the kernel's sockets once per flow:
// the first of a flow asks which socket takes it, the others of the same read go by that word.
// A question to the kernel is two system calls and a lookup, which cost more than the rest of an
// answer's path on a machine whose system calls are slow; a burst of answers pays it once.
#pragma once

#include <cstdint>

#include "Owners.h"

namespace platform::kern::linux_backend {

// Marks the calling thread's reads: between begin and end, its checks are shared by flow; outside
// them (or on another thread) each check asks the kernel again. A new read forgets the last one's.
void read_together_begin();
void read_together_end();

// In a read: whether the check of `key` (with the socket the filter attached for it, 0 if none)
// was answered already in this read; *allowed is that answer. Outside a read: false.
bool read_together_known(const FlowKey& key, uint64_t attached, bool* allowed);
// Notes the kernel's answer for the rest of the read (nothing outside a read).
void read_together_note(const FlowKey& key, uint64_t attached, bool allowed);

}  // namespace platform::kern::linux_backend
