// The one reading of an IPv4 header and of the transport header after it, for every place the
// back end looks into a packet: a queued packet's flow (Flows.cpp), the socket an answer to
// inject goes to and the packet an ICMP error quotes (receiving_flow), a DNS query's or answer's
// ends (DnsScope.cpp), a socketless segment's connection. Covered by fuzz_kern_linux_input.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::kern::linux_backend {

struct Ipv4Header {
  size_t header_len = 0;  // IHL * 4, at least 20
  size_t total_len = 0;   // as the header says (for a quote it may exceed what is present)
  uint8_t protocol = 0;
  uint32_t src = 0, dst = 0;    // network order
  bool later_fragment = false;  // a fragment offset: no transport header follows
  bool more_fragments = false;
  // What follows the header: l4_len bytes of it, all present (a whole packet: up to its total
  // length; a quote: up to the end of what is quoted).
  const uint8_t* l4 = nullptr;
  size_t l4_len = 0;
  // TCP or UDP, not a later fragment, 8 bytes at least (UDP's header, an ICMP error's quote):
  // the ports, host order.
  bool has_ports = false;
  uint16_t sport = 0, dport = 0;
  // TCP, not a later fragment, 20 bytes at least: its flags byte.
  bool has_tcp_flags = false;
  uint8_t tcp_flags = 0;
  // ICMP, not a later fragment, 8 bytes at least: type, code and bytes 4-5 (an echo's id).
  bool has_icmp = false;
  uint8_t icmp_type = 0, icmp_code = 0;
  uint16_t icmp_id = 0;

  // A TCP segment that opens a connection (SYN without ACK).
  bool syn() const { return has_tcp_flags && (tcp_flags & 0x12) == 0x02; }
};

// kWhole: the packet's whole extent must be present (its total length at most `n`, at least its
// header's). kQuoted: the start of a packet an ICMP error quotes, cut short anywhere past its
// header; what is present is read.
enum class Ipv4Extent { kWhole, kQuoted };

// false unless `p` holds an IPv4 header (version 4, IHL 5 or more) of that extent.
inline bool ipv4_parse(const uint8_t* p, size_t n, Ipv4Header* h,
                       Ipv4Extent extent = Ipv4Extent::kWhole) {
  *h = Ipv4Header{};
  if (!p || n < 20 || (p[0] >> 4) != 4) return false;
  const size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
  const size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
  if (hl < 20 || hl > n) return false;
  size_t end = n;
  if (extent == Ipv4Extent::kWhole) {
    if (total < hl || total > n) return false;
    end = total;
  }
  h->header_len = hl;
  h->total_len = total;
  h->protocol = p[9];
  std::memcpy(&h->src, p + 12, 4);
  std::memcpy(&h->dst, p + 16, 4);
  h->later_fragment = ((p[6] & 0x1f) << 8 | p[7]) != 0;
  h->more_fragments = (p[6] & 0x20) != 0;
  h->l4 = p + hl;
  h->l4_len = end - hl;
  if (h->later_fragment) return true;
  const uint8_t* l4 = h->l4;
  switch (h->protocol) {
    case IPPROTO_TCP:
      if (h->l4_len >= 20) {
        h->has_tcp_flags = true;
        h->tcp_flags = l4[13];
      }
      [[fallthrough]];
    case IPPROTO_UDP:
      if (h->l4_len >= 8) {
        h->has_ports = true;
        h->sport = static_cast<uint16_t>(l4[0] << 8 | l4[1]);
        h->dport = static_cast<uint16_t>(l4[2] << 8 | l4[3]);
      }
      break;
    case IPPROTO_ICMP:
      if (h->l4_len >= 8) {
        h->has_icmp = true;
        h->icmp_type = l4[0];
        h->icmp_code = l4[1];
        h->icmp_id = static_cast<uint16_t>(l4[4] << 8 | l4[5]);
      }
      break;
    default:
      break;
  }
  return true;
}

}  // namespace platform::kern::linux_backend
