// Whose queries and answers the filter may touch. A user's filter sees only its user's sockets'
// packets at the output hook and only answers to where its user's queries left from at the input
// hook; this checks the same again by the sockets themselves, so that a port another user took
// over meanwhile (or a rule the kernel matched otherwise) never has its packets redirected,
// restored, learned from or reported. Each check is one exact lookup in the kernel's tables.
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "Backend.h"
#include "Owners.h"

namespace platform::kern::linux_backend {

bool dns_key(const uint8_t* packet, size_t len, bool answer, FlowKey* key) {
  if (!packet || len < 20 || (packet[0] >> 4) != 4) return false;
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl + 8 || packet[9] != IPPROTO_UDP) return false;
  if (((packet[6] & 0x1f) | packet[7]) != 0) return false;  // a later fragment: no ports
  uint32_t src, dst;
  std::memcpy(&src, packet + 12, 4);
  std::memcpy(&dst, packet + 16, 4);
  const uint16_t sport = static_cast<uint16_t>(packet[ihl] << 8 | packet[ihl + 1]);
  const uint16_t dport = static_cast<uint16_t>(packet[ihl + 2] << 8 | packet[ihl + 3]);
  key->protocol = IPPROTO_UDP;
  key->local_addr = answer ? dst : src;
  key->local_port = answer ? dport : sport;
  key->remote_addr = answer ? src : dst;
  key->remote_port = answer ? sport : dport;
  return key->remote_port == 53;
}

namespace {

// The served user's queries the daemon let on, by where they left from and their id: the
// resolver each asked is where its answer will seem to come from once restored, so the socket
// the kernel then hands it to is found by one exact lookup, whatever the host's other sockets.
struct Asked {
  uint32_t resolver;
  std::chrono::steady_clock::time_point when;
};
constexpr size_t kMaxAsked = 4096;
constexpr auto kAskedKept = std::chrono::seconds(30);
std::mutex g_asked_m;
std::unordered_map<uint64_t, Asked> g_asked;  // under g_asked_m

uint64_t asked_key(uint32_t local_addr, uint16_t local_port, uint16_t id) {
  return uint64_t{local_addr} << 32 | uint64_t{local_port} << 16 | id;
}

// The DNS id of a UDP datagram whose header `ihl` bytes long is followed by at least two bytes.
bool dns_id(const uint8_t* packet, size_t len, uint16_t* id) {
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (len < ihl + 8 + 2) return false;
  *id = static_cast<uint16_t>(packet[ihl + 8] << 8 | packet[ihl + 9]);
  return true;
}

void note_asked(const FlowKey& key, uint16_t id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(g_asked_m);
  if (g_asked.size() >= kMaxAsked) {
    std::erase_if(g_asked, [&](const auto& e) { return now - e.second.when > kAskedKept; });
    if (g_asked.size() >= kMaxAsked) g_asked.clear();  // a flood of queries: they start afresh
  }
  g_asked[asked_key(key.local_addr, key.local_port, id)] = {key.remote_addr, now};
}

// The resolver the query this answers was sent to; the answer's own source when none is known.
uint32_t asked_resolver(const FlowKey& key, uint16_t id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(g_asked_m);
  auto it = g_asked.find(asked_key(key.local_addr, key.local_port, id));
  if (it == g_asked.end()) return key.remote_addr;
  const uint32_t resolver = it->second.resolver;
  const bool fresh = now - it->second.when <= kAskedKept;
  g_asked.erase(it);
  return fresh ? resolver : key.remote_addr;
}

}  // namespace

bool dns_packet_served(const uint8_t* packet, size_t len, bool answer) {
  const uid_t owner = owner_uid();
  if (owner == 0) return true;
  FlowKey key;
  if (!dns_key(packet, len, answer, &key)) return true;
  uint16_t id = 0;
  const bool has_id = dns_id(packet, len, &id);
  SocketIdentity socket;
  if (!answer) {
    // The socket that sent it: the kernel's own lookup.
    if (!find_socket(key, &socket) || socket.uid != owner) return false;
    if (has_id) note_asked(key, id);
    return true;
  }
  // The socket the kernel will hand the answer to once its source is the resolver the query
  // asked (a redirected query's answer comes from another, which a connected socket does not
  // know): it must be the user's.
  if (has_id) key.remote_addr = asked_resolver(key, id);
  return find_socket(key, &socket) && socket.uid == owner;
}

}  // namespace platform::kern::linux_backend
