#include "ReadTogether.h"

#include <cstddef>

namespace platform::kern::linux_backend {

namespace {

// One read holds at most 32 datagrams: as many flows at most, so a short list searched in turn.
constexpr size_t kMaxFlows = 32;

struct Answered {
  FlowKey key;
  uint64_t attached;
  bool allowed;
};

struct Read {
  bool open = false;
  size_t count = 0;
  Answered answered[kMaxFlows];
};
thread_local Read t_read;

}  // namespace

void read_together_begin() {
  t_read.open = true;
  t_read.count = 0;
}

void read_together_end() {
  t_read.open = false;
  t_read.count = 0;
}

bool read_together_known(const FlowKey& key, uint64_t attached, bool* allowed) {
  if (!t_read.open) return false;
  for (size_t i = 0; i < t_read.count; ++i) {
    const Answered& a = t_read.answered[i];
    if (a.attached == attached && FlowKeyEq{}(a.key, key)) {
      *allowed = a.allowed;
      return true;
    }
  }
  return false;
}

void read_together_note(const FlowKey& key, uint64_t attached, bool allowed) {
  if (!t_read.open || t_read.count == kMaxFlows) return;
  t_read.answered[t_read.count++] = {key, attached, allowed};
}

}  // namespace platform::kern::linux_backend
