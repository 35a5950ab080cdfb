// Whose queries and answers a user's filter may touch. Only its user's sockets' packets reach the
// output chain, and the input chain queues only the answers to the queries of its user that the
// daemon let on (the chain notes each as it leaves: where from, to which resolver, its id). This
// checks the same again by the sockets themselves, so that a port another user took over
// meanwhile (or a rule the kernel matched otherwise) never has its packets redirected, restored,
// learned from or reported: a query is taken only when its socket is the user's, an answer only
// when it answers such a query the daemon let on (address, port, id, the resolver it went to) and
// the socket the kernel will hand it to is the one that asked. Each check is the kernel's own
// lookup, given the interface the packet comes in on (or leaves by) as delivery is: one exact
// lookup, and a walk of the port's sockets where the socket found is bound to a device. What the
// daemon noted of a socket's queries goes with the socket's end.
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Backend.h"
#include "Ipv4.h"
#include "Owners.h"
#include "SetElements.h"

namespace platform::kern::linux_backend {

bool dns_key(const uint8_t* packet, size_t len, bool answer, FlowKey* key) {
  Ipv4Header h;
  if (!ipv4_parse(packet, len, &h) || h.protocol != IPPROTO_UDP || !h.has_ports) return false;
  key->protocol = IPPROTO_UDP;
  key->local_addr = answer ? h.dst : h.src;
  key->local_port = answer ? h.dport : h.sport;
  key->remote_addr = answer ? h.src : h.dst;
  key->remote_port = answer ? h.sport : h.dport;
  return key->remote_port == 53;
}

void asker_key(uint32_t local_addr, uint16_t local_port, uint32_t resolver, uint16_t id,
               uint8_t* out) {
  std::memset(out, 0, kAskerKeyLen);
  std::memcpy(out, &local_addr, 4);
  out[4] = static_cast<uint8_t>(local_port >> 8);
  out[5] = static_cast<uint8_t>(local_port);
  std::memcpy(out + 8, &resolver, 4);
  out[12] = static_cast<uint8_t>(id >> 8);
  out[13] = static_cast<uint8_t>(id);
}

namespace {

// The served user's queries the daemon let on, by where they left from, their id and the
// resolver they went to (0: through an entrance, whose answers come injected): the resolver each
// asked (where its answer will seem to come from once restored, so that the socket the kernel
// then hands it to is found by one exact lookup) and the socket that asked.
struct AskKey {
  uint32_t local_addr;
  uint16_t local_port, id;
  uint32_t sent_to;
  bool operator==(const AskKey&) const = default;
};
struct AskKeyHash {
  size_t operator()(const AskKey& k) const {
    uint64_t a = uint64_t{k.local_addr} << 32 | k.sent_to;
    uint64_t b = uint64_t{k.local_port} << 16 | k.id;
    return std::hash<uint64_t>{}(a * 0x9e3779b97f4a7c15ull ^ b);
  }
};
struct Asked {
  uint32_t resolver;  // asked
  uint64_t cookie;    // of the socket that asked (0: not known)
  std::chrono::steady_clock::time_point when;
};
constexpr size_t kMaxAsked = 4096;
constexpr auto kAskedKept = std::chrono::seconds(30);
std::mutex g_asked_m;
std::unordered_map<AskKey, Asked, AskKeyHash> g_asked;                // under g_asked_m
std::unordered_map<uint64_t, std::vector<AskKey>> g_asked_of_socket;  // under g_asked_m

// g_asked_m held.
void drop_from_socket(const AskKey& key, uint64_t cookie) {
  auto s = g_asked_of_socket.find(cookie);
  if (s == g_asked_of_socket.end()) return;
  std::erase(s->second, key);
  if (s->second.empty()) g_asked_of_socket.erase(s);
}

// g_asked_m held.
void make_room(std::chrono::steady_clock::time_point now) {
  if (g_asked.size() < kMaxAsked) return;
  std::erase_if(g_asked, [&](const auto& e) {
    if (now - e.second.when <= kAskedKept) return false;
    drop_from_socket(e.first, e.second.cookie);
    return true;
  });
  if (g_asked.size() >= kMaxAsked) {
    // A flood of queries: they start afresh (the kernel's entries go with their timeout).
    g_asked.clear();
    g_asked_of_socket.clear();
  }
}

// The DNS id of a UDP datagram: the first two bytes after its header.
bool dns_id(const uint8_t* packet, size_t len, uint16_t* id) {
  Ipv4Header h;
  if (!ipv4_parse(packet, len, &h) || !h.has_ports || h.l4_len < 8 + 2) return false;
  *id = static_cast<uint16_t>(h.l4[8] << 8 | h.l4[9]);
  return true;
}

}  // namespace

bool dns_query_served(const uint8_t* packet, size_t len, DnsQuery* query, uint32_t device) {
  if (query) *query = DnsQuery{};
  const uid_t owner = owner_uid();
  if (owner == 0) return true;
  FlowKey key;
  if (!dns_key(packet, len, false, &key)) return true;
  // The socket that sent it: the one the kernel hands its answer to on the device it leaves by.
  SocketIdentity socket;
  if (find_receiving_socket(key, device, &socket) != Receiver::kFound || socket.uid != owner)
    return false;
  if (query) {
    query->key = key;
    query->has_id = dns_id(packet, len, &query->id);
    query->cookie = socket.cookie;
  }
  return true;
}

bool dns_query_let_on(const DnsQuery& query, const uint8_t* sent, size_t sent_len) {
  if (!query.has_id || owner_uid() == 0) return false;
  // Where it goes now: the resolver a rule redirected it to, or the one asked.
  uint32_t sent_to = 0;
  if (sent) {
    FlowKey now;
    sent_to = dns_key(sent, sent_len, false, &now) ? now.remote_addr : query.key.remote_addr;
  }
  const AskKey key{query.key.local_addr, query.key.local_port, query.id, sent_to};
  const auto when = std::chrono::steady_clock::now();
  std::lock_guard g(g_asked_m);
  make_room(when);
  auto [it, added] = g_asked.try_emplace(key, Asked{query.key.remote_addr, query.cookie, when});
  if (!added) {
    if (it->second.cookie != query.cookie) drop_from_socket(key, it->second.cookie);
    it->second = {query.key.remote_addr, query.cookie, when};
  }
  if (query.cookie) {
    auto& of = g_asked_of_socket[query.cookie];
    if (std::find(of.begin(), of.end(), key) == of.end()) of.push_back(key);
  }
  return sent != nullptr;
}

bool dns_answer_served(const uint8_t* packet, size_t len, uint32_t device) {
  const uid_t owner = owner_uid();
  if (owner == 0) return true;
  FlowKey key;
  if (!dns_key(packet, len, true, &key)) return true;
  uint16_t id = 0;
  if (!dns_id(packet, len, &id)) return false;
  // A query the daemon let on, to the resolver this comes from, or through an entrance (its
  // answer comes injected, checked by the injection against what was redirected there).
  Asked asked{};
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard g(g_asked_m);
    auto it = g_asked.find({key.local_addr, key.local_port, id, key.remote_addr});
    if (it == g_asked.end()) it = g_asked.find({key.local_addr, key.local_port, id, 0});
    if (it == g_asked.end() || now - it->second.when > kAskedKept) return false;
    asked = it->second;
  }
  // The socket the kernel will hand the answer to, on the device it came in on, once its source
  // is the resolver the query asked (a redirected query's answer comes from another, which a
  // connected socket does not know): the one that asked, and the user's.
  key.remote_addr = asked.resolver;
  SocketIdentity socket;
  return find_receiving_socket(key, device, &socket) == Receiver::kFound && socket.uid == owner &&
         (!asked.cookie || socket.cookie == asked.cookie);
}

void dns_socket_closed(uint64_t cookie, SetElements* batch) {
  std::lock_guard g(g_asked_m);
  auto s = g_asked_of_socket.find(cookie);
  if (s == g_asked_of_socket.end()) return;
  for (const AskKey& k : s->second) {
    auto it = g_asked.find(k);
    if (it != g_asked.end() && it->second.cookie == cookie) g_asked.erase(it);
    if (batch && k.sent_to) {
      uint8_t bytes[kAskerKeyLen];
      asker_key(k.local_addr, k.local_port, k.sent_to, k.id, bytes);
      batch->remove(kAskersSet, bytes, sizeof bytes);
    }
  }
  g_asked_of_socket.erase(s);
}

void dns_forget_queries() {
  std::lock_guard g(g_asked_m);
  g_asked.clear();
  g_asked_of_socket.clear();
}

bool dns_packet_served(const uint8_t* packet, size_t len, bool answer, uint32_t device) {
  return answer ? dns_answer_served(packet, len, device)
                : dns_query_served(packet, len, nullptr, device);
}

}  // namespace platform::kern::linux_backend
