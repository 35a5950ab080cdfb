// Changes to the elements of a table's sets, sent to the kernel as one nftables transaction over
// a netlink socket kept open. Each change is one message whose size depends on the element
// alone, and nothing is listed or read back: a change costs the same whatever the sets hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct mnl_socket;

namespace platform::kern::linux_backend {

class SetElements {
 public:
  // The longest key the kernel takes (a concatenation's padded fields together).
  static constexpr size_t kMaxKey = 64;
  // The sets of `table` in `family` (an NFPROTO_ value).
  explicit SetElements(std::string table, uint8_t family);
  ~SetElements();
  SetElements(const SetElements&) = delete;
  SetElements& operator=(const SetElements&) = delete;

  // One element of `set`: its key (as the kernel keys the set: each field of a concatenation
  // padded to 4 bytes, addresses and ports in network order) and, for a set of concatenated
  // ranges, the key of the range's end. `interval_end` marks the element that ends a range of a
  // one-field interval set.
  void add(const std::string& set, const void* key, size_t len, const void* key_end = nullptr,
           bool interval_end = false);
  // An element of a set with timeouts that goes after `timeout_ms` (the set's own timeout, or
  // none, without one).
  void add_for(const std::string& set, const void* key, size_t len, uint64_t timeout_ms);
  void remove(const std::string& set, const void* key, size_t len, const void* key_end = nullptr,
              bool interval_end = false);
  // The range `first`..`last` of a one-field interval set whose values are `width` bytes wide
  // (big-endian): the element that starts it and, unless it reaches the highest value, the one
  // just past it that ends it (what nft itself sends).
  void add_range(const std::string& set, uint64_t first, uint64_t last, size_t width);
  void remove_range(const std::string& set, uint64_t first, uint64_t last, size_t width);
  // Every element of `set` goes.
  void flush(const std::string& set);

  // A key longer than kMaxKey is refused at commit, with the rest of the transaction.
  // Moves `from`'s pending changes behind these, in their order.
  void take(SetElements& from);
  // Drops the pending changes.
  void clear() { ops_.clear(); }
  // Changes not yet sent.
  size_t pending() const { return ops_.size(); }
  // Sends the pending changes as one transaction, in the order they came, and waits for the
  // kernel's answer: 0, or the errno of the first change the kernel refused (then none of them
  // took effect), with what it was in *error. The pending changes are dropped either way.
  int commit(std::string* error = nullptr);
  // The same, where a removal of an element the set no longer holds (gone with its timeout, say)
  // is no failure: the transaction is sent again without those, until the rest takes effect.
  int commit_present(std::string* error = nullptr);
  // The same, each change on its own merits: a change the kernel refuses is left out (described
  // with its error in *refused, a removal of an element no longer there aside) and the rest is
  // sent again until it takes effect; a transaction refused as a whole (no change named) is sent
  // again a change at a time. 0 when every change took effect, else the errno of the first
  // refused.
  int commit_apart(std::vector<std::string>* refused = nullptr);

 private:
  enum class Kind : uint8_t { kAdd, kRemove, kFlush };
  struct Op {
    Kind kind;
    bool interval_end;
    uint8_t len;
    uint8_t end_len;
    uint32_t set;  // index into sets_
    uint8_t key[kMaxKey];
    uint8_t key_end[kMaxKey];
    uint64_t timeout_ms;  // 0: none of its own
  };
  // As commit(); each change the kernel refused (its index among those sent, its errno) in
  // *refused.
  int send(std::string* error, std::vector<std::pair<size_t, int>>* refused);
  void put(Kind kind, const std::string& set, const void* key, size_t len, const void* key_end,
           bool interval_end);
  uint32_t set_index(const std::string& set);
  int open();
  void close();
  std::string describe(const Op& op) const;

  std::string table_;
  uint8_t family_;
  std::vector<std::string> sets_;  // the names the changes refer to
  std::vector<Op> ops_;
  std::vector<char> out_;
  std::vector<char> in_;
  mnl_socket* nl_ = nullptr;
  uint32_t seq_ = 0;
  int sndbuf_ = 0;
};

// Logs a set change the kernel refused: "tamseld <what> failed: <errno>[: <detail>]".
void log_set_failure(const char* what, int e, const std::string& detail = {});

}  // namespace platform::kern::linux_backend
