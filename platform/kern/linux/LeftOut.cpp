/*
 * Keeps the daemon's account of the flows it put in the left-out set, and talks to that set over
 * netlink. LeftOutFlows maps each flow to its socket cookie, uid and the time it was noted, and
 * keeps a per-socket list of keys and a per-uid count beside that map. note() admits flows within
 * the per-user and total limits, and forget_socket() and keep_listed() take them out.
 * left_out_key() and left_out_flow() convert a FlowKey to the set's 20-byte key and back, for
 * left_out_delete() and left_out_list() to remove or dump elements.
 */
#include "LeftOut.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <netinet/in.h>
// clang-format off
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
// clang-format on

#include "Backend.h"
#include "SetElements.h"

namespace platform::kern::linux_backend {

bool LeftOutFlows::note(const FlowKey& key, uint64_t cookie, uid_t uid, Clock::time_point now) {
  auto it = flows_.find(key);
  if (it != flows_.end()) {
    Entry& e = it->second;
    if (e.cookie != cookie) {
      // A new socket on the same addresses and ports, before the old one's end was read.
      e.cookie = cookie;
      // The key joins the new socket's list, and the old socket's list keeps a stale copy that
      // forget_socket and keep_listed skip because the cookie no longer matches. Cookie 0 (no
      // socket) gets no list.
      if (cookie) of_socket_[cookie].push_back(key);
    }
    if (e.uid != uid) {
      --per_uid_[e.uid];
      ++per_uid_[uid];
      e.uid = uid;
    }
    e.noted = now;
    return true;
  }
  // operator[] may create a zero count here, and a refusal erases it again, so per_uid_ only holds
  // users that hold flows. For example, with per_user 2 and this uid already holding 2, the flow
  // is refused and pressed_ is set.
  size_t& held = per_uid_[uid];
  if (held >= per_user_ || flows_.size() >= total_) {
    if (!held) per_uid_.erase(uid);
    pressed_ = true;
    return false;
  }
  ++held;
  flows_.emplace(key, Entry{cookie, uid, now});
  if (cookie) of_socket_[cookie].push_back(key);
  return true;
}

void LeftOutFlows::drop(const FlowKey& key, const Entry& e) {
  auto u = per_uid_.find(e.uid);
  // A count reaching zero is erased rather than kept at 0, matching what note() leaves on a
  // refusal.
  if (u != per_uid_.end() && --u->second == 0) per_uid_.erase(u);
  flows_.erase(key);
}

std::vector<FlowKey> LeftOutFlows::forget_socket(uint64_t cookie) {
  std::vector<FlowKey> gone;
  auto it = of_socket_.find(cookie);
  if (it == of_socket_.end()) return gone;
  for (const FlowKey& key : it->second) {
    auto f = flows_.find(key);
    // Only what is still this socket's (a flow moved on belongs to the newer socket).
    if (f == flows_.end() || f->second.cookie != cookie) continue;
    gone.push_back(key);
    // drop() erases only from flows_ and per_uid_, so the socket list being walked stays valid;
    // the list itself is erased after the loop.
    drop(key, f->second);
  }
  of_socket_.erase(it);
  return gone;
}

void LeftOutFlows::keep_listed(const std::function<bool(const FlowKey&)>& listed,
                               Clock::time_point since) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (it->second.noted >= since || listed(it->first)) {
      ++it;
      continue;
    }
    auto u = per_uid_.find(it->second.uid);
    if (u != per_uid_.end() && --u->second == 0) per_uid_.erase(u);
    it = flows_.erase(it);
  }
  // The sockets' lists lose what no longer is theirs.
  for (auto s = of_socket_.begin(); s != of_socket_.end();) {
    // A key that now belongs to a newer cookie is removed from the older socket's list here, and
    // an emptied list is erased.
    std::erase_if(s->second, [&](const FlowKey& k) {
      auto f = flows_.find(k);
      return f == flows_.end() || f->second.cookie != s->first;
    });
    s = s->second.empty() ? of_socket_.erase(s) : std::next(s);
  }
  pressed_ = false;
}

size_t LeftOutFlows::of_user(uid_t uid) const {
  auto it = per_uid_.find(uid);
  return it == per_uid_.end() ? 0 : it->second;
}

void LeftOutFlows::clear() {
  flows_.clear();
  of_socket_.clear();
  per_uid_.clear();
  pressed_ = false;
}

void left_out_key(const FlowKey& key, uint8_t out[kLeftOutKeyLen]) {
  // Zeroed first because the padding bytes 5-7, 10-11 and 18-19 are part of the 20-byte key and
  // are left zero. Addresses are copied as stored (network order), and ports are written high byte
  // first.
  std::memset(out, 0, kLeftOutKeyLen);
  std::memcpy(out, &key.local_addr, 4);
  out[4] = key.protocol;
  out[8] = static_cast<uint8_t>(key.local_port >> 8);
  out[9] = static_cast<uint8_t>(key.local_port);
  std::memcpy(out + 12, &key.remote_addr, 4);
  out[16] = static_cast<uint8_t>(key.remote_port >> 8);
  out[17] = static_cast<uint8_t>(key.remote_port);
}

bool left_out_flow(const uint8_t* data, size_t len, FlowKey* out) {
  // Only the fields are read back and the padding is ignored, so a 20-byte key with nonzero
  // padding still yields a flow.
  if (len != kLeftOutKeyLen) return false;
  FlowKey k{};
  std::memcpy(&k.local_addr, data, 4);
  k.protocol = data[4];
  k.local_port = static_cast<uint16_t>(data[8] << 8 | data[9]);
  std::memcpy(&k.remote_addr, data + 12, 4);
  k.remote_port = static_cast<uint16_t>(data[16] << 8 | data[17]);
  *out = k;
  return true;
}

namespace {

// Queues the deletion of `flows` from the set.
void queue_deletions(const std::vector<FlowKey>& flows, SetElements* batch) {
  for (const FlowKey& f : flows) {
    uint8_t key[kLeftOutKeyLen];
    left_out_key(f, key);
    batch->remove(kLeftOutSet, key, sizeof key);
  }
}

int take_elements(const nlmsghdr* nlh, void* data) {
  auto* flows = static_cast<std::vector<FlowKey>*>(data);
  nftnl_set* s = nftnl_set_alloc();
  // Returning MNL_CB_ERROR fails the whole exchange, so left_out_list reports false.
  if (!s) return MNL_CB_ERROR;
  if (nftnl_set_elems_nlmsg_parse(nlh, s) < 0) {
    nftnl_set_free(s);
    return MNL_CB_ERROR;
  }
  nftnl_set_elems_iter* it = nftnl_set_elems_iter_create(s);
  if (it) {
    for (nftnl_set_elem* e = nftnl_set_elems_iter_next(it); e; e = nftnl_set_elems_iter_next(it)) {
      uint32_t len = 0;
      const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len);
      FlowKey f;
      // An element whose key is not 20 bytes long is skipped, and returning MNL_CB_OK lets the
      // dump go on to its further messages.
      if (key && left_out_flow(static_cast<const uint8_t*>(key), len, &f)) flows->push_back(f);
    }
    nftnl_set_elems_iter_destroy(it);
  }
  nftnl_set_free(s);
  return MNL_CB_OK;
}

}  // namespace

int left_out_delete(const std::vector<FlowKey>& flows) {
  // With nothing to remove, no transaction is sent and 0 is returned.
  if (flows.empty()) return 0;
  SetElements batch(nft_table(), NFPROTO_IPV4);
  queue_deletions(flows, &batch);
  // A flow idle long enough is gone from the set already: no failure, the others go all the same.
  return batch.commit_present();
}

void left_out_queue_deletions(const std::vector<FlowKey>& flows, SetElements* batch) {
  queue_deletions(flows, batch);
}

bool left_out_list(std::vector<FlowKey>* flows) {
  // Cleared first, so the vector holds only what this dump appends, even when the listing fails
  // partway.
  flows->clear();
  nftnl_set* s = nftnl_set_alloc();
  if (!s) return false;
  nftnl_set_set_str(s, NFTNL_SET_TABLE, nft_table());
  nftnl_set_set_str(s, NFTNL_SET_NAME, kLeftOutSet);
  nftnl_set_set_u32(s, NFTNL_SET_FAMILY, NFPROTO_IPV4);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // The current time serves as the request's sequence number, which is handed to nft_exchange
  // along with the message.
  const uint32_t seq = static_cast<uint32_t>(::time(nullptr));
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, NFPROTO_IPV4,
                                        NLM_F_DUMP | NLM_F_ACK, seq);
  nftnl_set_elems_nlmsg_build_payload(nlh, s);
  nftnl_set_free(s);
  // The set is freed once its table, name and family are written into the request, which is all
  // the dump needs of it.
  return nft_exchange(nlh, nlh->nlmsg_len, seq, take_elements, flows) == 0;
}

}  // namespace platform::kern::linux_backend
