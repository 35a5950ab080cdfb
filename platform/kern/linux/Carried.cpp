#include "Carried.h"

#include <cstring>

#include "Backend.h"

namespace platform::kern::linux_backend {

void CarriedConnections::expire(Clock::time_point now) {
  while (!closed_.empty() && closed_.front().second <= now) {
    auto it = by_key_.find(closed_.front().first);
    if (it != by_key_.end() && !it->second.open && it->second.until == closed_.front().second)
      by_key_.erase(it);
    closed_.pop_front();
  }
}

bool CarriedConnections::open(const FlowKey& key, uint64_t cookie, Clock::time_point now) {
  expire(now);
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    // Fields of a connection closed in TIME_WAIT taken again (the kernel let a new one have
    // them): the new one's from now on. An open one's: not two at once.
    if (it->second.open) return it->second.cookie == cookie;
    it->second = {cookie, true, {}};
    by_cookie_[cookie] = key;
    return true;
  }
  if (by_key_.size() >= limit_) return false;
  by_key_.emplace(key, Entry{cookie, true, {}});
  by_cookie_[cookie] = key;
  return true;
}

bool CarriedConnections::close(uint64_t cookie, bool kept, Clock::time_point kept_until,
                               FlowKey* key) {
  auto c = by_cookie_.find(cookie);
  if (c == by_cookie_.end()) return false;
  *key = c->second;
  by_cookie_.erase(c);
  auto it = by_key_.find(*key);
  if (it == by_key_.end() || it->second.cookie != cookie) return true;
  if (!kept) {
    by_key_.erase(it);
    return true;
  }
  it->second.open = false;
  it->second.until = kept_until;
  closed_.emplace_back(*key, kept_until);
  return true;
}

CarriedConnections::State CarriedConnections::state(const FlowKey& key, Clock::time_point now,
                                                    uint64_t* cookie) {
  expire(now);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return State::kNone;
  if (cookie) *cookie = it->second.cookie;
  return it->second.open ? State::kOpen : State::kClosed;
}

bool CarriedConnections::key_of(uint64_t cookie, FlowKey* key) const {
  auto it = by_cookie_.find(cookie);
  if (it == by_cookie_.end()) return false;
  *key = it->second;
  return true;
}

void CarriedConnections::forget(const FlowKey& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  if (it->second.open) by_cookie_.erase(it->second.cookie);
  by_key_.erase(it);
}

void CarriedConnections::clear() {
  by_key_.clear();
  by_cookie_.clear();
  closed_.clear();
}

void user_tcp_key(const FlowKey& key, uint8_t* out) {
  std::memset(out, 0, kUserTcpKeyLen);
  std::memcpy(out, &key.local_addr, 4);
  out[4] = static_cast<uint8_t>(key.local_port >> 8);
  out[5] = static_cast<uint8_t>(key.local_port);
  std::memcpy(out + 8, &key.remote_addr, 4);
  out[12] = static_cast<uint8_t>(key.remote_port >> 8);
  out[13] = static_cast<uint8_t>(key.remote_port);
}

}  // namespace platform::kern::linux_backend
