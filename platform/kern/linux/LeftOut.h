// The flows the daemon noted in the left-out set (kLeftOutSet), with the socket and user each
// belongs to: a socket's flows leave the set when it closes (a new socket on the same addresses
// and ports is decided afresh), and no user holds more than a share of the set, so that one
// user's flows cannot crowd out everyone else's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "Owners.h"

namespace platform::kern::linux_backend {

class LeftOutFlows {
 public:
  using Clock = std::chrono::steady_clock;
  // The uid of flows without a socket (the kernel's reset for a closed port): one share for all.
  static constexpr uid_t kNoSocket = static_cast<uid_t>(-1);

  LeftOutFlows(size_t per_user, size_t total) : per_user_(per_user), total_(total) {}
  void set_limits(size_t per_user, size_t total) {
    per_user_ = per_user;
    total_ = total;
  }
  // Whether the flow may be noted: it is (noted again: its socket and user follow), or its
  // user holds less than its share and the set has room. A refusal marks the table pressed.
  bool note(const FlowKey& key, uint64_t cookie, uid_t uid, Clock::time_point now);
  // The flows of a socket that closed, no longer held.
  std::vector<FlowKey> forget_socket(uint64_t cookie);
  // After a listing of the set: keeps the flows it holds and those noted since `since` (their
  // packet may not have reached the set when it was listed); the others went idle there.
  void keep_listed(const std::function<bool(const FlowKey&)>& listed, Clock::time_point since);
  // Whether a flow was refused since the last keep_listed().
  bool pressed() const { return pressed_; }
  size_t size() const { return flows_.size(); }
  bool holds(const FlowKey& key) const { return flows_.count(key) != 0; }
  size_t of_user(uid_t uid) const;
  void clear();

 private:
  struct Entry {
    uint64_t cookie;
    uid_t uid;
    Clock::time_point noted;
  };
  void drop(const FlowKey& key, const Entry& e);

  size_t per_user_, total_;
  std::unordered_map<FlowKey, Entry, FlowKeyHash, FlowKeyEq> flows_;
  std::unordered_map<uint64_t, std::vector<FlowKey>> of_socket_;  // may name flows moved since
  std::unordered_map<uid_t, size_t> per_uid_;
  bool pressed_ = false;
};

// The set's key of a flow as the output chain builds it (saddr . l4proto . sport . daddr .
// dport, each field in a register of 4 bytes): 20 bytes.
inline constexpr size_t kLeftOutKeyLen = 20;
void left_out_key(const FlowKey& key, uint8_t out[kLeftOutKeyLen]);
// The flow of such a key; false for a key of another length.
bool left_out_flow(const uint8_t* data, size_t len, FlowKey* out);

// Removes the flows from the set in one netlink transaction (those gone already are no failure).
// 0 or an errno.
int left_out_delete(const std::vector<FlowKey>& flows);
class SetElements;
// Queues the same removals on a batch of the caller's (its commit_present() sends them).
void left_out_queue_deletions(const std::vector<FlowKey>& flows, SetElements* batch);
// Every flow the set holds now; false when it could not be listed.
bool left_out_list(std::vector<FlowKey>* flows);

// The left-out flows as the daemon's "stats" report them: how many are noted, and how many
// packets of flows it left out went on without being noted (their user's share or the set was
// full): each of those went through the daemon.
struct LeftOutCounts {
  size_t noted = 0;
  uint64_t unnoted = 0;
};
LeftOutCounts left_out_counts();
// The set's size and each user's share (Backend.h's kLeftOutSetSize and kLeftOutUserShare):
// tests make them small.
void set_left_out_limits(size_t per_user, size_t total);

}  // namespace platform::kern::linux_backend
