// A user's filter: the served user's TCP connections it carries, as the kernel set kUserTcpSet
// holds them (the daemon writes it). A segment without a socket file (its program closed the
// connection, or the kernel answers for it) enters the output chain only on these four fields,
// and the daemon takes it only as the segment of such a connection: open, or closed a short
// while ago with a TIME_WAIT of its own keeping its ports (its own: with the connection's socket
// cookie, which the kernel's TIME_WAIT keeps).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "Owners.h"

namespace platform::kern::linux_backend {

class CarriedConnections {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kNone, kOpen, kClosed };

  explicit CarriedConnections(size_t limit) : limit_(limit) {}
  // A connection attached and carried (socket `cookie`): false when the table is full (its
  // segments after its close then leave directly) or the fields are another open connection's.
  bool open(const FlowKey& key, uint64_t cookie, Clock::time_point now);
  // Its socket ended: with `kept_until` (a TIME_WAIT keeps its ports) it stays, closed, until
  // then; without, it goes. Its fields in *key; false when the socket was none of these.
  bool close(uint64_t cookie, bool kept, Clock::time_point kept_until, FlowKey* key);
  // What the table holds for these fields now (closed ones past their time are gone), and the
  // socket of the connection.
  State state(const FlowKey& key, Clock::time_point now, uint64_t* cookie = nullptr);
  // The fields of the open connection of socket `cookie`; false when there is none.
  bool key_of(uint64_t cookie, FlowKey* key) const;
  // Whatever is held for these fields goes (another socket holds them now).
  void forget(const FlowKey& key);
  size_t size() const { return by_key_.size(); }
  void clear();

 private:
  struct Entry {
    uint64_t cookie;
    bool open;
    Clock::time_point until;  // closed: its end
  };
  void expire(Clock::time_point now);

  size_t limit_;
  std::unordered_map<FlowKey, Entry, FlowKeyHash, FlowKeyEq> by_key_;
  std::unordered_map<uint64_t, FlowKey> by_cookie_;           // the open ones
  std::deque<std::pair<FlowKey, Clock::time_point>> closed_;  // oldest first
};

// The set's key of a connection (saddr . sport . daddr . dport, each field in a register of 4
// bytes, seen from this host: local first): kUserTcpKeyLen bytes.
void user_tcp_key(const FlowKey& key, uint8_t* out);

class SetElements;

// A user's filter keeps the table above and the kernel's set together: the queue thread notes a
// connection as the filters attach to it, the monitor reads its end, and the output queue asks
// about a segment without a socket file.
// Before the connection's first segment goes on. A table or set that has no room leaves the
// connection out of it: its segments after its close then leave directly.
void carried_open(const FlowKey& key, uint64_t cookie);
// The socket `cookie` ended (monitor thread): its entry's removal is queued on `removals` and,
// while a TIME_WAIT of its own (with its cookie) keeps its fields, the entry again for as long as
// that does on `additions`.
void carried_close(uint64_t cookie, SetElements* removals, SetElements* additions);
// Whether a segment without a socket file on these fields, leaving by interface `device`, is the
// carried connection's (see flows_packet_served): the kernel's socket there, looked up as on
// that device, is the connection's own (its cookie), or the kernel says there is none. Any other
// socket there takes the entry away; a lookup that failed takes neither the segment nor the entry.
bool carried_socketless(const FlowKey& key, uint32_t device);
// The filter's session ended: nothing is carried any more, and the set is emptied.
void carried_clear();

}  // namespace platform::kern::linux_backend
