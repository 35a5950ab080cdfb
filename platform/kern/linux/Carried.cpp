#include "Carried.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <linux/netfilter.h>

#include "Backend.h"
#include "SetElements.h"
#include "platform/kern/kern.h"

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

namespace {

// A user's filter: the connections it carries, and their entries in the kernel's set
// (kUserTcpSet), written on the queue thread as each is attached.
std::mutex g_carried_m;
CarriedConnections g_carried(kUserTcpSetSize);  // under g_carried_m
SetElements g_carried_writer(nft_table(),
                             NFPROTO_IPV4);  // under g_carried_m
bool g_carried_full_logged = false;          // under g_carried_m

// A kernel TIME_WAIT socket (sock_diag's timer 3 is TIME_WAIT's alone).
bool time_wait(const DiagSocket& d) { return d.timer == 3; }

}  // namespace

// Before the connection's first segment goes on. A table or set that has no room leaves the
// connection out of it: its segments after its close then leave directly.
void carried_open(const FlowKey& key, uint64_t cookie) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(g_carried_m);
  const bool reopened = g_carried.state(key, now) == CarriedConnections::State::kClosed;
  if (!g_carried.open(key, cookie, now)) {
    if (!g_carried_full_logged) {
      g_carried_full_logged = true;
      kern_log_line(
          "tamseld carried connections at their bound: a closed one's last segments "
          "leave directly\n");
    }
    return;
  }
  uint8_t k[kUserTcpKeyLen];
  user_tcp_key(key, k);
  // An entry a closed connection left on the same fields has a timeout: replaced by one without.
  if (reopened) g_carried_writer.remove(kUserTcpSet, k, sizeof k);
  g_carried_writer.add(kUserTcpSet, k, sizeof k);
  std::string error;
  if (int e = g_carried_writer.commit_present(&error); e != 0) {
    log_set_failure("noting a carried connection", e, error);
    FlowKey gone;
    g_carried.close(cookie, false, now, &gone);
  }
}

// The socket's end (monitor thread): a carried connection's entry goes, or, while a TIME_WAIT of
// its own keeps its fields (no other connection can have them then), stays as long as that does.
void carried_close(uint64_t cookie, SetElements* removals, SetElements* additions) {
  FlowKey key;
  {
    std::lock_guard g(g_carried_m);
    if (!g_carried.key_of(cookie, &key)) return;
  }
  // Its own TIME_WAIT keeps the socket's cookie: one of another connection's on the same fields
  // (this one's end read late, its reset not seen) keeps nothing of it.
  DiagSocket d;
  const bool kept = tcp_lookup(key, &d) == Lookup::kFound && time_wait(d) && d.cookie == cookie &&
                    d.expires_ms > 0;
  const uint64_t ms = kept ? std::min<uint64_t>(d.expires_ms, kUserTcpSeconds * 1000ull) : 0;
  {
    std::lock_guard g(g_carried_m);
    if (!g_carried.close(cookie, kept,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), &key))
      return;
  }
  uint8_t k[kUserTcpKeyLen];
  user_tcp_key(key, k);
  removals->remove(kUserTcpSet, k, sizeof k);
  if (kept) additions->add_for(kUserTcpSet, k, sizeof k, ms);
}

// The filter's session ended (its sockets detached): nothing is carried any more.
void carried_clear() {
  std::lock_guard g(g_carried_m);
  if (g_carried.size() == 0) return;
  g_carried.clear();
  g_carried_writer.flush(kUserTcpSet);
  std::string error;
  if (int e = g_carried_writer.commit(&error); e != 0)
    log_set_failure("emptying the carried connections' set", e, error);
}

// A user's filter: a segment without a socket file on these fields is the carried connection's
// when the kernel's socket there is that connection's (its program gone) or its own TIME_WAIT
// (the same cookie), or when the kernel says there is none at all (it answers for the fields).
// Any other socket there is not, another connection's TIME_WAIT included: the entry goes, so that
// no more of that socket's segments come. A lookup that failed tells neither: the segment is not
// taken (it leaves as it came) and the entry stays for the next one.
bool carried_socketless(const FlowKey& key, uint32_t device) {
  using State = CarriedConnections::State;
  uint64_t cookie = 0;
  {
    std::lock_guard g(g_carried_m);
    if (g_carried.state(key, std::chrono::steady_clock::now(), &cookie) == State::kNone)
      return false;
  }
  // The kernel's socket there as it takes the segment's answers on the device it leaves by: the
  // connection's own, open or in its TIME_WAIT (which keeps its cookie), or none.
  DiagSocket d;
  switch (tcp_lookup(key, &d, device)) {
    case Lookup::kNone:
      return true;
    case Lookup::kFailed:
      return false;
    case Lookup::kFound:
      if (d.cookie == cookie) return true;
      break;
  }
  std::lock_guard g(g_carried_m);
  uint64_t now_cookie = 0;
  if (g_carried.state(key, std::chrono::steady_clock::now(), &now_cookie) != State::kNone &&
      now_cookie == cookie) {
    g_carried.forget(key);
    uint8_t k[kUserTcpKeyLen];
    user_tcp_key(key, k);
    g_carried_writer.remove(kUserTcpSet, k, sizeof k);
    std::string error;
    if (int e = g_carried_writer.commit_present(&error); e != 0)
      log_set_failure("removing a carried connection's fields", e, error);
  }
  return false;
}

}  // namespace platform::kern::linux_backend
