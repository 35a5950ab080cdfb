// Flow selection: the socket filters that watch the sockets of listed processes, the list of
// sockets they are attached to, and the intercept list of admitted flows.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packet.h"
#include "rules.h"
#include "tamsel_internal.h"

namespace tamsel {

volatile int32_t AVintercept = 0;
volatile int32_t AVintercept_tcp = 0;
volatile int32_t AVintercept_udp = 0;
volatile int32_t AVintercept_icmp = 0;
volatile int32_t AVintercept_dns = 0;
volatile int32_t AVreduce_tcp_mss = 0;
// Each of these is read through switch_is_on. AVintercept gates the IPv4 filter and every attach,
// and each per-protocol switch gates its own sockets and packets. global_socket_id is bumped
// atomically per attached socket; OSAddAtomic returns the previous value, so the first socket gets
// id 0.
volatile int32_t global_socket_id = 0;

namespace {

constexpr k::sflt_handle kTcpHandle = 0x35500601;
constexpr k::sflt_handle kUdpHandle = 0x35500602;
constexpr k::sflt_handle kUdpIcmpHandle = 0x35500603;
constexpr k::sflt_handle kRawIcmpHandle = 0x35500604;

// One destination of a UDP socket. A socket may send to many, and each becomes its own entry and
// its own flow key.
struct udp_flow_entry {
  udp_flow_entry* next;
  abi::ippacket_desc_s desc;
};

// Per-socket state the socket filter callbacks share. UDP keeps its destinations in `flows`, while
// TCP and ICMP have a single `desc`. `admitted` counts the flows intercept_ippacket_add accepted,
// and detach only deletes flows when it is nonzero. Flag bit 0 tells a TCP close after a connect
// from a failed connect.
struct socket_cookie {
  uint32_t socket_id;
  char procname[24];
  udp_flow_entry* flows;      // UDP: newest first
  abi::ippacket_desc_s desc;  // TCP and ICMP
  int32_t admitted;
  char remote_text[16];
  int32_t remote_port;
  struct timeval start;
  struct timeval last_report;
  uint64_t bytes_sent;
  uint64_t bytes_recv;
  uint32_t flags;  // bit 0 TCP connected, bit 1 UDP connected
};

// A socket that still has one of these filters attached. undetached_so_detach_all walks these
// records to detach every socket before the filters go away.
struct UndetachedSo {
  k::socket_t so;
  k::sflt_handle handle;
};

// The admitted flows, by remote address and port, local port and protocol (ICMP: echo id as the
// local port): looked up for every packet each way, so hashed.
struct FlowKey {
  uint32_t ip;
  uint16_t remote_port, local_port, protocol;
  bool operator==(const FlowKey&) const = default;
};
// Fields are shifted into one 64-bit value, multiplied by an odd constant and hashed. The shifted
// ranges of the protocol and remote port overlap, which only costs collisions, since operator==
// compares every field.
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t v = (uint64_t{k.ip} << 32) ^ (uint64_t{k.remote_port} << 16) ^ k.local_port ^
                 (uint64_t{k.protocol} << 24);
    return std::hash<uint64_t>{}(v * 0x9e3779b97f4a7c15ull);
  }
};
struct InterceptEntry {
  abi::ippacket_desc_s desc;
  // The local address the flow's packets were last carried from (0: none carried yet): its
  // answers go there and nowhere else. A TCP connection's is its first segment's for good.
  uint32_t carried_from;
};

// Both containers are guarded by their own mutexes: lock_mutext_undetached_so_list and
// lock_mutext_intercept_ippacket.
std::list<UndetachedSo> undetached_so_list;  // newest first
std::unordered_map<FlowKey, InterceptEntry, FlowKeyHash> intercept_ippacket_list;

// Carried TCP connections whose socket closed: their late segments, delayed on the way, still go
// in for as long as the kernel keeps a closed connection's ports (TIME_WAIT), so that the kernel
// answers them as it would without the filter. A datagram flow has no late packets to answer:
// it ends with its socket, and its ports may be another socket's at once. Under the same lock as
// the flows, oldest first in `closed_order`, at most kMaxClosedFlows.
struct ClosedFlow {
  uint32_t carried_from;
  uint8_t offset;
  int64_t until;  // seconds
};
constexpr int64_t kClosedFlowSeconds = 60;
constexpr size_t kMaxClosedFlows = 4096;
std::unordered_map<FlowKey, ClosedFlow, FlowKeyHash> closed_flows;
// Entries here can be stale: the flow may have been re-added, or closed again with a later
// `until`. forget_closed_flows only erases the record whose `until` matches.
std::deque<std::pair<FlowKey, int64_t>> closed_order;

// Callbacks of unregistered filters and the IPv4 filter's detach still to come.
std::atomic<int32_t> filters_pending_unregister{0};
// Null while no IPv4 filter is installed. registered_handles holds only the socket filters whose
// registration succeeded.
k::ipfilter_t ipfilter_ref = nullptr;
std::vector<k::sflt_handle> registered_handles;

void undetached_so_add(k::socket_t so, k::sflt_handle h) {
  MutexHold hold(lock_mutext_undetached_so_list);
  undetached_so_list.push_front({so, h});
}

// Only the first record matching both socket and handle is removed. A socket with no record is
// ignored.
void undetached_so_del(k::socket_t so, k::sflt_handle h) {
  MutexHold hold(lock_mutext_undetached_so_list);
  for (auto it = undetached_so_list.begin(); it != undetached_so_list.end(); ++it) {
    if (it->so == so && it->handle == h) {
      undetached_so_list.erase(it);
      return;
    }
  }
}

// Balances the increment unregister_socket_filters makes for each handle before unregistering it.
void sf_unregistered(k::sflt_handle) { filters_pending_unregister.fetch_sub(1); }

void ip_text(uint32_t ip_net, char* out, size_t size) {
  const auto* b = reinterpret_cast<const uint8_t*>(&ip_net);
  std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Swaps the two bytes of a network-order port. For example, 0x3500 gives 53.
uint16_t port_host(uint16_t net) { return static_cast<uint16_t>((net >> 8) | (net << 8)); }

FlowKey key_of(const abi::ippacket_desc_s& d) {
  return {d.ip, d.remote_port, d.local_port, d.protocol};
}

// Called with lock_mutext_intercept_ippacket held.
void forget_closed_flows(int64_t now) {
  // Pops from the oldest end while the deque exceeds kMaxClosedFlows or its front has expired. For
  // example, key K is closed at 100 (until 160), re-added, then closed at 130 (until 190). At 161
  // the (K,160) entry pops, but the record's until is 190, so K stays.
  while (!closed_order.empty() &&
         (closed_order.size() > kMaxClosedFlows || closed_order.front().second < now)) {
    auto it = closed_flows.find(closed_order.front().first);
    if (it != closed_flows.end() && it->second.until == closed_order.front().second)
      closed_flows.erase(it);
    closed_order.pop_front();
  }
}

// Returns `decline` instead of a cookie when interception or the protocol switch is off, when the
// calling process isn't enabled, or when allocation fails. Otherwise the socket is recorded as
// undetached, so the filter stays attached to it.
errno_t attach_common(void** cookie, k::socket_t so, volatile int32_t* proto_switch,
                      uint16_t protocol, k::sflt_handle handle, errno_t decline) {
  if (!switch_is_on(&AVintercept) || !switch_is_on(proto_switch)) return decline;
  char name[32];
  k::proc_selfname(name, sizeof name);
  name[sizeof name - 1] = 0;
  if (!enabled_procname_exist(name)) return decline;
  auto* c = static_cast<socket_cookie*>(k::kalloc(sizeof(socket_cookie)));
  if (!c) return decline;
  copy_text(c->procname, sizeof c->procname, name, sizeof name);
  copy_text(c->desc.procname, sizeof c->desc.procname, name, sizeof name);
  c->desc.protocol = protocol;
  c->desc.offset = 255;
  c->socket_id = static_cast<uint32_t>(k::OSAddAtomic(1, &global_socket_id));
  k::microtime(&c->start);
  c->last_report = c->start;
  // UDP gets its first flow entry now. It holds the destination from connect or an early sendto
  // until bind supplies the local port.
  if (protocol == IPPROTO_UDP) {
    c->flows = static_cast<udp_flow_entry*>(k::kalloc(sizeof(udp_flow_entry)));
    if (!c->flows) {
      k::kfree(c);
      return decline;
    }
    copy_text(c->flows->desc.procname, sizeof c->flows->desc.procname, name, sizeof name);
    c->flows->desc.protocol = IPPROTO_UDP;
    c->flows->desc.offset = 255;
  }
  undetached_so_add(so, handle);
  *cookie = c;
  return 0;
}

// ---- TCP

void tcp_report(socket_cookie* c, k::socket_t so, const char* what) {
  // Reports the byte counts kept by the data callbacks and RTT from the kernel. last_report is
  // reset so tcp_progress waits a full interval again.
  k::tcp_conn_info info{};
  k::sock_tcp_info(so, &info);
  char elapsed[32];
  format_elapsed(c->start, elapsed, sizeof elapsed);
  if (std::strcmp(what, "closed") == 0)
    kctl_send2usr(abi::K2U_LOG,
                  "%s: TCP[%d] %s:%d closed (elapsed %s)(send %lld recv %lld)(RTT: avg %u last %u)",
                  c->procname, c->socket_id, c->remote_text, c->remote_port, elapsed,
                  static_cast<long long>(c->bytes_sent), static_cast<long long>(c->bytes_recv),
                  info.srtt_ms, info.rtt_ms);
  else
    kctl_send2usr(abi::K2U_LOG,
                  "%s: TCP[%d] %s:%d (elapsed %s)(send %lld recv %lld)(RTT: avg %u last %u)",
                  c->procname, c->socket_id, c->remote_text, c->remote_port, elapsed,
                  static_cast<long long>(c->bytes_sent), static_cast<long long>(c->bytes_recv),
                  info.srtt_ms, info.rtt_ms);
  k::microtime(&c->last_report);
}

errno_t tcp_attach(void** cookie, k::socket_t so) {
  return attach_common(cookie, so, &AVintercept_tcp, IPPROTO_TCP, kTcpHandle, 103);
}

// Deleting the flow makes a carried TCP connection a closed-flow record, so its late segments are
// still answered.
void tcp_detach(void* cookie, k::socket_t so) {
  auto* c = static_cast<socket_cookie*>(cookie);
  undetached_so_del(so, kTcpHandle);
  if (c->admitted) intercept_ippacket_del(&c->desc);
  k::kfree(c);
}

errno_t tcp_connect_out(void* cookie, k::socket_t so, const sockaddr_in* to) {
  auto* c = static_cast<socket_cookie*>(cookie);
  // Private and loopback peers are never intercepted. The filter detaches at once, so no further
  // callbacks reach this cookie.
  if (is_private_or_loopback(to->sin_addr.s_addr)) {
    k::sflt_detach(so, kTcpHandle);
    return 0;
  }
  c->desc.ip = to->sin_addr.s_addr;
  c->desc.remote_port = to->sin_port;
  return 0;
}

void tcp_notify(void* cookie, k::socket_t so, k::sflt_event event, void*) {
  auto* c = static_cast<socket_cookie*>(cookie);
  switch (event) {
    // The local port is known only once connecting starts, so admission happens here.
    // intercept_ippacket_add returns 0 or 1. A rejected connection detaches the filter, and the
    // clock restarts so elapsed time measures the connect.
    case k::sock_evt_connecting: {
      sockaddr_in local{};
      k::sock_getsockname(so, &local);
      c->desc.local_port = local.sin_port;
      c->admitted += intercept_ippacket_add(&c->desc);
      if (c->admitted == 0) k::sflt_detach(so, kTcpHandle);
      k::microtime(&c->start);
      break;
    }
    case k::sock_evt_connected: {
      if (!c->admitted) break;
      k::tcp_conn_info info{};
      k::sock_tcp_info(so, &info);
      ip_text(c->desc.ip, c->remote_text, sizeof c->remote_text);
      c->remote_port = port_host(c->desc.remote_port);
      char elapsed[32];
      format_elapsed(c->start, elapsed, sizeof elapsed);
      kctl_send2usr(abi::K2U_LOG, "%s: TCP[%d] %s:%d connect ok (elapsed %s) (RTT: avg %u last %u)",
                    c->procname, c->socket_id, c->remote_text, c->remote_port, elapsed,
                    info.srtt_ms, info.rtt_ms);
      c->flags |= 1;
      k::microtime(&c->last_report);
      break;
    }
    // A connection that never reached connected (flag bit 0 clear) is reported as a connect error,
    // using a fresh address text since remote_text is filled only on connect.
    case k::sock_evt_closing: {
      if (!c->admitted) break;
      if (c->flags & 1) {
        tcp_report(c, so, "closed");
      } else {
        char text[16];
        ip_text(c->desc.ip, text, sizeof text);
        char elapsed[32];
        format_elapsed(c->start, elapsed, sizeof elapsed);
        kctl_send2usr(abi::K2U_LOG, "%s: TCP[%d] %s:%d connect error (elapsed %s)", c->procname,
                      c->socket_id, text, port_host(c->desc.remote_port), elapsed);
      }
      break;
    }
    default:
      break;
  }
}

void tcp_progress(socket_cookie* c, k::socket_t so) {
  // A zero or negative interval turns progress reports off. For example, with an interval of 10
  // and the last report at second 100, the next data seen at second 110 or later reports.
  int32_t interval = tcp_rtt_report_interval.load();
  if (!c->admitted || interval <= 0) return;
  struct timeval now;
  k::microtime(&now);
  if (now.tv_sec - c->last_report.tv_sec >= interval) tcp_report(c, so, "progress");
}

errno_t tcp_data_in(void* cookie, k::socket_t so, const sockaddr_in*, k::mbuf_t* data, int) {
  auto* c = static_cast<socket_cookie*>(cookie);
  c->bytes_recv += k::mbuf_len(*data);
  tcp_progress(c, so);
  return 0;
}

errno_t tcp_data_out(void* cookie, k::socket_t so, const sockaddr_in*, k::mbuf_t* data, int) {
  auto* c = static_cast<socket_cookie*>(cookie);
  c->bytes_sent += k::mbuf_len(*data);
  tcp_progress(c, so);
  return 0;
}

errno_t tcp_listen(void*, k::socket_t so) {
  // Listening sockets are never intercepted.
  k::sflt_detach(so, kTcpHandle);
  return 0;
}

// ---- UDP

void udp_admit(socket_cookie* c, udp_flow_entry* e) {
  // Counts and logs only flows the lists accepted. A rejected entry stays in `flows` anyway, so
  // later sends to it are found and not re-evaluated.
  if (!intercept_ippacket_add(&e->desc)) return;
  ++c->admitted;
  char text[16];
  ip_text(e->desc.ip, text, sizeof text);
  kctl_send2usr(abi::K2U_LOG, "%s: UDP[%d] sendto %s:%d", c->procname, c->socket_id, text,
                port_host(e->desc.remote_port));
}

bool udp_not_for_us(const sockaddr_in* to) {
  // DNS goes through the IPv4 filter's redirection path instead of per-socket flows, so port 53 is
  // left alone here.
  return is_private_or_loopback(to->sin_addr.s_addr) || port_host(to->sin_port) == 53;
}

errno_t udp_attach(void** cookie, k::socket_t so) {
  return attach_common(cookie, so, &AVintercept_udp, IPPROTO_UDP, kUdpHandle, 103);
}

void udp_detach(void* cookie, k::socket_t so) {
  auto* c = static_cast<socket_cookie*>(cookie);
  undetached_so_del(so, kUdpHandle);
  // Each entry is deleted, including rejected ones, whose keys simply aren't found. Every entry is
  // freed whether or not any was admitted.
  if (c->admitted) {
    for (auto* e = c->flows; e; e = e->next) intercept_ippacket_del(&e->desc);
    char elapsed[32];
    format_elapsed(c->start, elapsed, sizeof elapsed);
    kctl_send2usr(abi::K2U_LOG, "%s: UDP[%d] closed (elapsed %s)(send %lld recv %lld)", c->procname,
                  c->socket_id, elapsed, static_cast<long long>(c->bytes_sent),
                  static_cast<long long>(c->bytes_recv));
  }
  for (auto* e = c->flows; e;) {
    auto* next = e->next;
    k::kfree(e);
    e = next;
  }
  k::kfree(c);
}

errno_t udp_connect_out(void* cookie, k::socket_t so, const sockaddr_in* to) {
  auto* c = static_cast<socket_cookie*>(cookie);
  if (udp_not_for_us(to)) {
    k::sflt_detach(so, kUdpHandle);
    return 0;
  }
  c->flows->desc.ip = to->sin_addr.s_addr;
  c->flows->desc.remote_port = to->sin_port;
  c->flags |= 2;
  return 0;
}

// Only the bind event matters. The head entry takes the local port, and if connect or a sendto
// already named a destination, that flow is admitted now.
void udp_notify(void* cookie, k::socket_t so, k::sflt_event event, void*) {
  auto* c = static_cast<socket_cookie*>(cookie);
  if (event != k::sock_evt_bound) return;
  sockaddr_in local{};
  k::sock_getsockname(so, &local);
  udp_flow_entry* head = c->flows;
  head->desc.local_port = local.sin_port;
  if (head->desc.ip && head->desc.remote_port) udp_admit(c, head);
}

errno_t udp_data_out(void* cookie, k::socket_t, const sockaddr_in* to, k::mbuf_t* data, int) {
  auto* c = static_cast<socket_cookie*>(cookie);
  if (to) {
    if (udp_not_for_us(to)) return 0;
    udp_flow_entry* head = c->flows;
    // Before binding (local port 0), each sendto overwrites the head's destination, so the last
    // one before bind is what udp_notify admits. After binding, an unseen destination gets a new
    // entry at the front and is admitted at once.
    if (head->desc.local_port) {
      udp_flow_entry* found = nullptr;
      for (auto* e = c->flows; e && !found; e = e->next)
        if (e->desc.ip == to->sin_addr.s_addr && e->desc.remote_port == to->sin_port) found = e;
      if (!found) {
        auto* e = static_cast<udp_flow_entry*>(k::kalloc(sizeof(udp_flow_entry)));
        if (e) {
          copy_text(e->desc.procname, sizeof e->desc.procname, c->procname, sizeof c->procname);
          e->desc.ip = to->sin_addr.s_addr;
          e->desc.remote_port = to->sin_port;
          e->desc.local_port = head->desc.local_port;
          e->desc.protocol = IPPROTO_UDP;
          e->desc.offset = 255;
          e->next = c->flows;
          c->flows = e;
          udp_admit(c, e);
        }
      }
    } else {
      head->desc.ip = to->sin_addr.s_addr;
      head->desc.remote_port = to->sin_port;
    }
  }
  c->bytes_sent += k::mbuf_len(*data);
  return 0;
}

errno_t udp_data_in(void* cookie, k::socket_t, const sockaddr_in*, k::mbuf_t* data, int) {
  static_cast<socket_cookie*>(cookie)->bytes_recv += k::mbuf_len(*data);
  return 0;
}

// ---- ICMP (datagram and raw share the callbacks)

errno_t icmp_data_out(void* cookie, k::socket_t, const sockaddr_in* to, k::mbuf_t* data, int) {
  auto* c = static_cast<socket_cookie*>(cookie);
  // Only the first non-private destination of a socket is recorded. Once desc.ip is set, later
  // sends are ignored.
  if (!data || !*data || !to || is_private_or_loopback(to->sin_addr.s_addr) || c->desc.ip) return 0;
  // The echo identifier lies in the first 8 bytes; nothing further is read.
  if (k::mbuf_len(*data) < 8) return 0;
  c->desc.ip = to->sin_addr.s_addr;
  // Bytes 4–5 of an ICMP echo header hold its identifier, copied in network order.
  // descriptor_of_output reads the same bytes of outgoing echo requests, so the keys match.
  std::memcpy(&c->desc.local_port, k::mbuf_data(*data) + 4, 2);
  c->admitted += intercept_ippacket_add(&c->desc);
  return 0;
}

errno_t udp_icmp_attach(void** cookie, k::socket_t so) {
  return attach_common(cookie, so, &AVintercept_icmp, IPPROTO_ICMP, kUdpIcmpHandle, -1);
}
errno_t raw_icmp_attach(void** cookie, k::socket_t so) {
  return attach_common(cookie, so, &AVintercept_icmp, IPPROTO_ICMP, kRawIcmpHandle, -1);
}

void icmp_detach_common(void* cookie, k::socket_t so, k::sflt_handle h) {
  auto* c = static_cast<socket_cookie*>(cookie);
  undetached_so_del(so, h);
  if (c->admitted) intercept_ippacket_del(&c->desc);
  k::kfree(c);
}
void udp_icmp_detach(void* cookie, k::socket_t so) {
  icmp_detach_common(cookie, so, kUdpIcmpHandle);
}
void raw_icmp_detach(void* cookie, k::socket_t so) {
  icmp_detach_common(cookie, so, kRawIcmpHandle);
}

// ---- IPv4 filter

// The flow of an outgoing packet; false when it can't be read or is of no interest.
bool descriptor_of_output(const uint8_t* p, size_t n, abi::ippacket_desc_s* d) {
  if (n < 20) return false;
  // Header length is in 32-bit words. For example, 0x45 gives 5 × 4 = 20 bytes.
  size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if ((p[0] >> 4) != 4 || hl < 20 || hl > n) return false;
  uint8_t proto = p[9];
  std::memset(d, 0, sizeof *d);
  d->offset = 255;
  std::memcpy(&d->ip, p + 16, 4);
  d->protocol = proto;
  if (proto == IPPROTO_TCP || proto == IPPROTO_UDP) {
    if (n < hl + 4) return false;
    // For an outgoing packet, the source port is local and the destination port is remote. Both
    // stay in network order as the flow keys expect.
    std::memcpy(&d->local_port, p + hl, 2);
    std::memcpy(&d->remote_port, p + hl + 2, 2);
  } else if (proto == IPPROTO_ICMP) {
    // Only echo requests (type 8) are of interest, keyed by their identifier at header offset 4.
    if (n < hl + 6 || p[hl] != 8) return false;
    std::memcpy(&d->local_port, p + hl + 4, 2);
  } else {
    return false;
  }
  uint32_t total = static_cast<uint32_t>(p[2] << 8 | p[3]);
  if (total > 60000) total = total > hl ? static_cast<uint32_t>(total - hl) : 0;
  d->length = static_cast<uint16_t>(total);
  return true;
}

errno_t ip_output_func(void*, k::mbuf_t* data) {
  // Returning 0 lets the packet continue through the stack unchanged.
  if (!switch_is_on(&AVintercept)) return 0;
  k::mbuf_t m = *data;
  abi::ippacket_desc_s d;
  if (!descriptor_of_output(k::mbuf_data(m), k::mbuf_len(m), &d)) return 0;
  bool dns = d.protocol == IPPROTO_UDP && port_host(d.remote_port) == 53;
  const auto* dst = reinterpret_cast<const uint8_t*>(&d.ip);
  if (dns) {
    // Local stub resolvers answer on the machine itself: never redirected.
    if (!switch_is_on(&AVintercept_dns) || dst[0] == 127) return 0;
    // out_dns_processed returns true only for a query that rewrote its destination to a tunnelled
    // resolver. Untunnelled queries are rewritten in place and continue normally.
    if (!out_dns_processed(m, &d)) return 0;
  } else {
    if (is_private_or_loopback(d.ip)) return 0;
    volatile int32_t* sw = d.protocol == IPPROTO_TCP   ? &AVintercept_tcp
                           : d.protocol == IPPROTO_UDP ? &AVintercept_udp
                                                       : &AVintercept_icmp;
    if (!switch_is_on(sw)) return 0;
    uint32_t from;
    std::memcpy(&from, k::mbuf_data(m) + 12, 4);
    // Only packets of an admitted flow, from the local address that flow accepts, are taken. The
    // flow's offset, level and names are copied into `d` for the sender.
    if (!intercept_ippacket_carry(&d, from)) return 0;
  }
  // The MSS is clamped before the checksum update, so the checksum covers the change. The original
  // mbuf is then freed and *data nulled, and EJUSTRETURN tells the stack the packet was consumed.
  reduce_tcp_mss(k::mbuf_data(m), k::mbuf_len(m));
  update_ip_cksum(k::mbuf_data(m), k::mbuf_len(m));
  send_original_ip_packet(k::mbuf_data(m), k::mbuf_len(m), d);
  k::mbuf_freem(m);
  *data = nullptr;
  return k::EJUSTRETURN;
}

errno_t ip_input_func(void*, k::mbuf_t* data, int, uint8_t) {
  // Every inbound packet is offered to the DNS answer handling. It always continues, possibly with
  // its source address restored.
  if (switch_is_on(&AVintercept) && data && *data) in_dns_packet_process(*data);
  return 0;
}

void ip_detach_func(void*) { filters_pending_unregister.fetch_sub(1); }

struct FilterSpec {
  k::sflt_filter f;
  int type;
  int protocol;
  const char* error_line;
};

}  // namespace

errno_t register_socket_filters() {
  const FilterSpec specs[] = {
      {{kTcpHandle, k::SFLT_GLOBAL, abi::kControlName, sf_unregistered, tcp_attach, tcp_detach,
        tcp_notify, tcp_data_in, tcp_data_out, tcp_connect_out, tcp_listen},
       SOCK_STREAM,
       IPPROTO_TCP,
       "sflt_register tcp  error\n"},
      {{kUdpHandle, k::SFLT_GLOBAL, abi::kControlName, sf_unregistered, udp_attach, udp_detach,
        udp_notify, udp_data_in, udp_data_out, udp_connect_out, nullptr},
       SOCK_DGRAM,
       IPPROTO_UDP,
       "sflt_register udp error\n"},
      {{kUdpIcmpHandle, k::SFLT_GLOBAL, abi::kControlName, sf_unregistered, udp_icmp_attach,
        udp_icmp_detach, nullptr, nullptr, icmp_data_out, nullptr, nullptr},
       SOCK_DGRAM,
       IPPROTO_ICMP,
       "sflt_register udp_icmp error"},
      {{kRawIcmpHandle, k::SFLT_GLOBAL, abi::kControlName, sf_unregistered, raw_icmp_attach,
        raw_icmp_detach, nullptr, nullptr, icmp_data_out, nullptr, nullptr},
       SOCK_RAW,
       IPPROTO_ICMP,
       "sflt_register raw_icmp error"},
  };
  // On a failure, only the filters already in registered_handles are unregistered, and that error
  // is returned.
  registered_handles.clear();
  for (const auto& s : specs) {
    errno_t r = k::sflt_register(&s.f, PF_INET, s.type, s.protocol);
    if (r != 0) {
      unregister_socket_filters();
      klog("%s", s.error_line);
      return r;
    }
    registered_handles.push_back(s.f.sf_handle);
  }
  k::ipf_filter ipf{nullptr, abi::kControlName, ip_input_func, ip_output_func, ip_detach_func};
  errno_t r = k::ipf_addv4(&ipf, &ipfilter_ref);
  if (r != 0) {
    // Nulled so the cleanup below doesn't try to remove a filter that was never added.
    ipfilter_ref = nullptr;
    unregister_socket_filters();
    klog("ipf_addr4 error");
    return r;
  }
  return 0;
}

void unregister_socket_filters() {
  static const char* const kErrors[] = {"sflt_unregister tcp error", "sflt_unregister udp error",
                                        "sflt_unregister udp_icmp error",
                                        "sflt_unregister raw_icmp error"};
  for (k::sflt_handle h : registered_handles) {
    // The count rises before the call, since the unregistered callback may run during it. On
    // failure it is taken back so wait_filters_unregistered doesn't wait for a callback.
    filters_pending_unregister.fetch_add(1);
    if (k::sflt_unregister(h) != 0) {
      filters_pending_unregister.fetch_sub(1);
      // The handles are consecutive from kTcpHandle, so the difference 0–3 picks the message in
      // registration order.
      klog("%s", kErrors[(h - kTcpHandle) & 3]);
    }
  }
  registered_handles.clear();
  if (ipfilter_ref) {
    filters_pending_unregister.fetch_add(1);
    if (k::ipf_remove(ipfilter_ref) != 0) {
      filters_pending_unregister.fetch_sub(1);
      klog("ipf_remove error\n");
    }
    ipfilter_ref = nullptr;
  }
}

bool wait_filters_unregistered() {
  // Polls every millisecond with no time limit and logs roughly once per second (every 1000
  // rounds). It returns true only after every pending callback has arrived.
  for (int rounds = 1; filters_pending_unregister.load() > 0; ++rounds) {
    k::delay_us(1000);
    if (rounds % 1000 == 0)
      klog("stop: waiting for %d filter callbacks", filters_pending_unregister.load());
  }
  return true;
}

void undetached_so_detach_all() {
  // The detach callbacks take this list's mutex, and may run at once on this thread: the
  // records are copied out and the mutex released before asking for any detach.
  for (int rounds = 1;; ++rounds) {
    std::vector<UndetachedSo> batch;
    {
      MutexHold hold(lock_mutext_undetached_so_list);
      batch.assign(undetached_so_list.begin(), undetached_so_list.end());
    }
    if (batch.empty()) return;
    for (const auto& r : batch) k::sflt_detach(r.so, r.handle);
    {
      MutexHold hold(lock_mutext_undetached_so_list);
      // Detach callbacks remove their own records. An empty list means every socket is done;
      // otherwise the loop retries with whatever remains.
      if (undetached_so_list.empty()) return;
    }
    k::delay_us(1000);
    if (rounds % 1000 == 0) klog("reset: waiting for %zu socket detaches", batch.size());
  }
}

void format_elapsed(const struct timeval& start, char* out, size_t size) {
  struct timeval now;
  k::microtime(&now);
  long sec = static_cast<long>(now.tv_sec - start.tv_sec);
  long usec = static_cast<long>(now.tv_usec - start.tv_usec);
  // For example, a start of 10.900000 and a now of 12.100000 give 2 s and −800000 µs, which
  // becomes 1.200000.
  if (usec < 0) {  // borrow a second
    usec += 1000000;
    --sec;
  }
  std::snprintf(out, size, "%ld.%06ld", sec, usec);
}

int intercept_ippacket_add(abi::ippacket_desc_s* d) {
  char ip[16];
  ip_text(d->ip, ip, sizeof ip);
  char what[128];
  if (d->protocol == IPPROTO_ICMP)
    std::snprintf(what, sizeof what, "%s %s (%s:%d)", protocol_string(d->protocol), ip, d->procname,
                  d->local_port);
  else
    std::snprintf(what, sizeof what, "%s %s:%d %d (%s)", protocol_string(d->protocol), ip,
                  port_host(d->remote_port), port_host(d->local_port), d->procname);
  // A flow needs a public remote address and both ports (ICMP only needs its echo id). It must
  // also miss the black list and hit the white list, which supplies its offset, level and text.
  bool reject = d->ip == 0 || is_private_or_loopback(d->ip);
  if (d->protocol == IPPROTO_ICMP)
    reject = reject || d->local_port == 0;
  else
    reject = reject || d->remote_port == 0 || d->local_port == 0;
  uint8_t offset = 255, level = 0;
  char text[64] = "";
  if (!reject && intercept_ippacket_match_black_list(d)) reject = true;
  if (!reject && !intercept_ippacket_match_white_list(d, &offset, &level, text)) reject = true;
  if (reject) {
    klog("IP +reject [%s]", what);
    return 0;
  }
  abi::ippacket_desc_s e = *d;
  e.offset = offset;
  e.level = level;
  copy_text(e.text, sizeof e.text, text, sizeof text);
  MutexHold hold(lock_mutext_intercept_ippacket);
  // An existing entry for the key is kept as it is, yet the call still counts as admitted. A
  // closed-flow record is dropped only when a new entry is inserted.
  if (intercept_ippacket_list.try_emplace(key_of(e), InterceptEntry{e, 0}).second)
    closed_flows.erase(key_of(e));  // a new flow on the same ports: the old one is over
  return 1;
}

int intercept_ippacket_exist(const abi::ippacket_desc_s* d, uint8_t* offset, uint8_t* level,
                             char* procname, char* text) {
  // Without a match, offset and level read 255. Details are copied only when all four out-pointers
  // are given, and procname and text must hold 24 and 64 bytes.
  if (offset) *offset = 255;
  if (level) *level = 255;
  MutexHold hold(lock_mutext_intercept_ippacket);
  auto it = intercept_ippacket_list.find(key_of(*d));
  if (it == intercept_ippacket_list.end()) return 0;
  if (offset && level && procname && text) {
    const abi::ippacket_desc_s& x = it->second.desc;
    *offset = x.offset;
    *level = x.level;
    copy_text(procname, 24, x.procname, sizeof x.procname);
    copy_text(text, 64, x.text, sizeof x.text);
  }
  return 1;
}

bool intercept_ippacket_carry(abi::ippacket_desc_s* d, uint32_t from) {
  d->offset = 255;
  d->level = 255;
  MutexHold hold(lock_mutext_intercept_ippacket);
  auto it = intercept_ippacket_list.find(key_of(*d));
  if (it == intercept_ippacket_list.end()) return false;
  InterceptEntry& e = it->second;
  // A TCP connection leaves from one local address for its whole life: a packet from another
  // (another socket's, on the same remote and ports from another address of the host) is none of
  // its own, and never carried as if it were, nor moves where the connection's answers go.
  if (e.desc.protocol == IPPROTO_TCP && e.carried_from && e.carried_from != from) return false;
  // For UDP and ICMP this follows the latest source address. For TCP it is set by the first
  // carried segment and never changes.
  e.carried_from = from;
  d->offset = e.desc.offset;
  d->level = e.desc.level;
  copy_text(d->procname, sizeof d->procname, e.desc.procname, sizeof e.desc.procname);
  copy_text(d->text, sizeof d->text, e.desc.text, sizeof e.desc.text);
  return true;
}

bool intercept_ippacket_answered(const abi::ippacket_desc_s& d, uint32_t to, uint8_t offset) {
  FlowKey key = key_of(d);
  MutexHold hold(lock_mutext_intercept_ippacket);
  auto it = intercept_ippacket_list.find(key);
  // A live flow decides alone. Closed records are consulted only when no live flow holds the key.
  if (it != intercept_ippacket_list.end())
    return it->second.carried_from == to && it->second.desc.offset == offset;
  if (closed_flows.empty()) return false;
  auto closed = closed_flows.find(key);
  // Expired records may linger until the next delete runs forget_closed_flows, so `until` is
  // checked against now here too.
  return closed != closed_flows.end() && closed->second.until >= now_seconds() &&
         closed->second.carried_from == to && closed->second.offset == offset;
}

void intercept_ippacket_del(const abi::ippacket_desc_s* d) {
  // Mirrors the add-time rejections, so keys that could never have been admitted aren't looked up.
  if (d->ip == 0 || is_private_or_loopback(d->ip)) return;
  if (d->protocol != IPPROTO_ICMP && (d->remote_port == 0 || d->local_port == 0)) return;
  FlowKey key = key_of(*d);
  int64_t now = now_seconds();
  MutexHold hold(lock_mutext_intercept_ippacket);
  auto it = intercept_ippacket_list.find(key);
  if (it == intercept_ippacket_list.end()) return;
  // Only a TCP flow that actually carried packets leaves a closed record. Expired records are
  // pruned here, the only place that does it.
  if (it->second.carried_from && d->protocol == IPPROTO_TCP) {
    ClosedFlow c{it->second.carried_from, it->second.desc.offset, now + kClosedFlowSeconds};
    closed_flows[key] = c;
    closed_order.emplace_back(key, c.until);
    forget_closed_flows(now);
  }
  intercept_ippacket_list.erase(it);
}

void intercept_ippacket_clear() {
  // Clears live flows and closed records together, under one lock, so no answer check sees one
  // without the other.
  MutexHold hold(lock_mutext_intercept_ippacket);
  intercept_ippacket_list.clear();
  closed_flows.clear();
  closed_order.clear();
}

size_t undetached_so_count() {
  MutexHold hold(lock_mutext_undetached_so_list);
  return undetached_so_list.size();
}

size_t intercept_ippacket_count() {
  MutexHold hold(lock_mutext_intercept_ippacket);
  return intercept_ippacket_list.size();
}

}  // namespace tamsel
