// Whose queries and answers the filter may touch. A user's filter sees only its user's sockets'
// packets at the output hook and only answers to where its user's queries left from at the input
// hook; this checks the same again by the sockets themselves, so that a port another user took
// over meanwhile (or a rule the kernel matched otherwise) never has its packets redirected,
// restored, learned from or reported.
#include <netinet/in.h>

#include <cstring>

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

bool dns_packet_served(const uint8_t* packet, size_t len, bool answer) {
  const uid_t owner = owner_uid();
  if (owner == 0) return true;
  FlowKey key;
  if (!dns_key(packet, len, answer, &key)) return true;
  if (!answer) {
    // The socket that sent it: the kernel's own lookup.
    SocketIdentity id;
    return find_socket(key, &id) && id.uid == owner;
  }
  // An answer's source may be a resolver its query was redirected to, which the socket (if
  // connected) does not know: every socket on the port must be the user's, and one at least.
  bool any = false, others = false;
  if (!dump_sockets_on_port(IPPROTO_UDP, key.local_port, [&](const DiagSocket& d) {
        if (d.key.local_port != key.local_port) return;
        if (d.key.local_addr != 0 && d.key.local_addr != key.local_addr) return;
        (d.uid == owner ? any : others) = true;
      }))
    return false;
  return any && !others;
}

}  // namespace platform::kern::linux_backend
