// Deciding by destination before the queue: the output chain queues a flow only when its
// destination is one a white rule could admit (or a resolver's port 53), so that traffic to every
// other address never waits for the filter, nor has its socket looked up. The destinations live
// in IP sets, filled from the rule list as rules come (a rule learnt from a DNS answer is in its
// set before the answer travels on) and emptied when the lists are cleared. Sets are spoken to
// over netlink directly: no tool is run per rule.
// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
// clang-format off
#include <linux/netfilter.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
// clang-format on

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

std::vector<uint32_t> range_cidrs(uint32_t first, uint32_t last, std::vector<uint8_t>* prefixes) {
  std::vector<uint32_t> out;
  prefixes->clear();
  if (first > last) return out;
  uint64_t at = first;
  const uint64_t end = static_cast<uint64_t>(last) + 1;
  while (at < end) {
    // The largest block aligned at `at` that ends within the range; /1 at most (a set holds no
    // /0).
    int bits = 31;
    while (bits > 0 && ((at & ((1ull << bits) - 1)) != 0 || at + (1ull << bits) > end)) --bits;
    out.push_back(static_cast<uint32_t>(at));
    prefixes->push_back(static_cast<uint8_t>(32 - bits));
    at += 1ull << bits;
  }
  return out;
}

std::vector<DestinationEntry> destination_entries(const DestinationRule& r) {
  std::vector<DestinationEntry> out;
  const bool any = r.protocol != IPPROTO_TCP && r.protocol != IPPROTO_UDP &&
                   r.protocol != IPPROTO_ICMP;  // every protocol (or one we don't tell apart)
  auto with_ports = [&](uint8_t protocol, DestinationSet wide) {
    if (!any && r.protocol != protocol) return;
    if (r.port_from > r.port_to) return;  // no port matches
    DestinationEntry e{wide, protocol, r.first, r.last, 0, 0};
    if (static_cast<uint32_t>(r.port_to - r.port_from) < kDestinationPortSpan) {
      e.set = DestinationSet::kPort;
      e.port_from = r.port_from;
      e.port_to = r.port_to;
    }
    out.push_back(e);
  };
  with_ports(IPPROTO_TCP, DestinationSet::kTcp);
  with_ports(IPPROTO_UDP, DestinationSet::kUdp);
  // Echo requests match a rule whatever its ports.
  if (any || r.protocol == IPPROTO_ICMP)
    out.push_back({DestinationSet::kIcmp, IPPROTO_ICMP, r.first, r.last, 0, 0});
  return out;
}

const char* destination_set_name(DestinationSet set) {
  switch (set) {
    case DestinationSet::kTcp:
      return "tamsel_dst_tcp";
    case DestinationSet::kUdp:
      return "tamsel_dst_udp";
    case DestinationSet::kIcmp:
      return "tamsel_dst_icmp";
    case DestinationSet::kPort:
      return "tamsel_dst_port";
    case DestinationSet::kAny:
      return "tamsel_dst_any";
  }
  return "";
}

namespace {

constexpr DestinationSet kSets[] = {DestinationSet::kTcp, DestinationSet::kUdp,
                                    DestinationSet::kIcmp, DestinationSet::kPort,
                                    DestinationSet::kAny};
constexpr uint32_t kMaxElements = 1u << 18;

std::atomic<bool> g_wanted{false};
std::atomic<bool> g_active{false};
std::mutex g_m;  // the netlink socket and the sets' contents
int g_fd = -1;
uint32_t g_seq = 0;
bool g_add_failed_logged = false;
bool g_any_everything = false;  // under g_m: the union set holds every address

void log_line(const std::string& text) { kern_log_line(("tamseld " + text + "\n").c_str()); }

// One ipset request: netlink head, nfgenmsg, attributes (nests closed by the caller).
class Request {
 public:
  explicit Request(uint8_t command) {
    nlmsghdr h{};
    h.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_IPSET << 8) | command);
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    put(&h, sizeof h);
    nfgenmsg g{};
    g.nfgen_family = AF_INET;
    g.version = NFNETLINK_V0;
    put(&g, sizeof g);
    u8(IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
  }
  void attr(uint16_t type, const void* data, size_t len) {
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
    put(&a, sizeof a);
    put(data, len);
    bytes_.resize(NLA_ALIGN(bytes_.size()));
  }
  void u8(uint16_t type, uint8_t v) { attr(type, &v, 1); }
  void be16(uint16_t type, uint16_t v) {
    v = htons(v);
    attr(type | NLA_F_NET_BYTEORDER, &v, 2);
  }
  void be32(uint16_t type, uint32_t v) {
    v = htonl(v);
    attr(type | NLA_F_NET_BYTEORDER, &v, 4);
  }
  void text(uint16_t type, const char* s) { attr(type, s, std::strlen(s) + 1); }
  size_t open(uint16_t type) {
    size_t at = bytes_.size();
    nlattr a{NLA_HDRLEN, static_cast<uint16_t>(type | NLA_F_NESTED)};
    put(&a, sizeof a);
    return at;
  }
  void close(size_t at) {
    uint16_t len = static_cast<uint16_t>(bytes_.size() - at);
    std::memcpy(bytes_.data() + at, &len, sizeof len);
  }
  void ipv4(uint16_t type, uint32_t host_order) {
    size_t n = open(type);
    be32(IPSET_ATTR_IPADDR_IPV4, host_order);
    close(n);
  }
  std::vector<uint8_t>& finish(uint32_t seq) {
    nlmsghdr h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    h.nlmsg_len = static_cast<uint32_t>(bytes_.size());
    h.nlmsg_seq = seq;
    std::memcpy(bytes_.data(), &h, sizeof h);
    return bytes_;
  }

 private:
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  std::vector<uint8_t> bytes_;
};

// g_m held. Sends the request and reads up to its acknowledgement: 0 or the (positive) error;
// `answer` gets the attributes of a data answer (after its nfgenmsg) when given.
int exchange(Request& r, std::vector<uint8_t>* answer = nullptr) {
  if (g_fd < 0) {
    g_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (g_fd < 0) return errno;
    timeval tv{1, 0};  // the kernel answers at once; this only bounds a broken socket
    ::setsockopt(g_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    if (::bind(g_fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      int e = errno;
      ::close(g_fd);
      g_fd = -1;
      return e;
    }
  }
  const uint32_t seq = ++g_seq;
  auto& bytes = r.finish(seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(g_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return errno;
  std::vector<uint8_t> buf(8192);
  for (;;) {
    ssize_t n = ::recv(g_fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    size_t left = static_cast<size_t>(n);
    const uint8_t* p = buf.data();
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, p, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) return EPROTO;
      if (h.nlmsg_seq == seq) {
        if (h.nlmsg_type == NLMSG_ERROR) {
          if (h.nlmsg_len < NLMSG_HDRLEN + sizeof(int)) return EPROTO;
          int error;
          std::memcpy(&error, p + NLMSG_HDRLEN, sizeof error);
          return -error;
        }
        const size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
        if (answer && h.nlmsg_len > head) answer->assign(p + head, p + h.nlmsg_len);
      }
      size_t step = NLMSG_ALIGN(h.nlmsg_len);
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
}

// g_m held. The newest revision of a set type this kernel has, or -1.
int newest_revision(const char* type) {
  Request r(IPSET_CMD_TYPE);
  r.text(IPSET_ATTR_TYPENAME, type);
  r.u8(IPSET_ATTR_FAMILY, NFPROTO_IPV4);
  std::vector<uint8_t> answer;
  if (exchange(r, &answer) != 0) return -1;
  size_t at = 0;
  while (at + NLA_HDRLEN <= answer.size()) {
    nlattr a;
    std::memcpy(&a, answer.data() + at, sizeof a);
    if (a.nla_len < NLA_HDRLEN || at + a.nla_len > answer.size()) return -1;
    if ((a.nla_type & NLA_TYPE_MASK) == IPSET_ATTR_REVISION && a.nla_len > NLA_HDRLEN)
      return answer[at + NLA_HDRLEN];
    at += NLA_ALIGN(a.nla_len);
  }
  return -1;
}

// g_m held.
int create(DestinationSet set) {
  const char* type = set == DestinationSet::kPort ? "hash:net,port" : "hash:net";
  int revision = newest_revision(type);
  if (revision < 0) return ENOENT;
  Request r(IPSET_CMD_CREATE);
  r.text(IPSET_ATTR_SETNAME, destination_set_name(set));
  r.text(IPSET_ATTR_TYPENAME, type);
  r.u8(IPSET_ATTR_REVISION, static_cast<uint8_t>(revision));
  r.u8(IPSET_ATTR_FAMILY, NFPROTO_IPV4);
  size_t data = r.open(IPSET_ATTR_DATA);
  r.be32(IPSET_ATTR_MAXELEM, kMaxElements);
  r.close(data);
  return exchange(r);  // an equal set left by a killed filter is taken as it is
}

// g_m held.
int by_name(uint8_t command, DestinationSet set) {
  Request r(command);
  r.text(IPSET_ATTR_SETNAME, destination_set_name(set));
  return exchange(r);
}

// g_m held. One block of addresses (and ports) into its set.
int add_block(const DestinationEntry& e, uint32_t address, uint8_t prefix) {
  Request r(IPSET_CMD_ADD);
  r.text(IPSET_ATTR_SETNAME, destination_set_name(e.set));
  size_t data = r.open(IPSET_ATTR_DATA);
  r.ipv4(IPSET_ATTR_IP, address);
  r.u8(IPSET_ATTR_CIDR, prefix);
  if (e.set == DestinationSet::kPort) {
    r.be16(IPSET_ATTR_PORT, e.port_from);
    if (e.port_to != e.port_from) r.be16(IPSET_ATTR_PORT_TO, e.port_to);
    r.u8(IPSET_ATTR_PROTO, e.protocol);
  }
  r.close(data);
  return exchange(r);
}

// g_m held.
int add_entry(const DestinationEntry& e) {
  std::vector<uint8_t> prefixes;
  std::vector<uint32_t> blocks = range_cidrs(e.first, e.last, &prefixes);
  for (size_t i = 0; i < blocks.size(); ++i)
    if (int err = add_block(e, blocks[i], prefixes[i]); err != 0) return err;
  return 0;
}

// g_m held. The union holds every address: used when it is full (a fresh /1 pair fits once it is
// emptied) or a protocol is queued whatever its destination.
void any_everything() {
  if (g_any_everything) return;
  by_name(IPSET_CMD_FLUSH, DestinationSet::kAny);
  DestinationEntry all{DestinationSet::kAny, 0, 0, 0xffffffffu, 0, 0};
  if (add_entry(all) != 0) log_line("filling tamsel_dst_any failed: some listed traffic may pass");
  g_any_everything = true;
}

}  // namespace

void set_queue_by_destination(bool on) { g_wanted.store(on); }

bool queue_by_destination() { return g_active.load(); }

int destination_sets_make() {
  std::lock_guard g(g_m);
  g_active.store(false);
  if (!g_wanted.load()) return 0;
  for (DestinationSet s : kSets) {
    int e = create(s);
    // A set left by a killed filter, but of another kind: made again.
    if (e == EEXIST || e == IPSET_ERR_EXIST) {
      by_name(IPSET_CMD_DESTROY, s);
      e = create(s);
    }
    if (e == 0) e = by_name(IPSET_CMD_FLUSH, s);
    if (e != 0) {
      log_line("destination sets unavailable (" + std::to_string(e) + "): every flow is queued");
      return e;
    }
  }
  g_add_failed_logged = false;
  g_any_everything = false;
  g_active.store(true);
  return 0;
}

void destination_sets_remove() {
  std::lock_guard g(g_m);
  g_active.store(false);
  // Only once no rule refers to them; a set that never was is no failure.
  for (DestinationSet s : kSets) by_name(IPSET_CMD_DESTROY, s);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

void destinations_add(const DestinationRule& rule) {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  for (const DestinationEntry& e : destination_entries(rule)) {
    // The union first: a destination must never be in a queueing set and missing from it (its
    // traffic would then leave before the queueing rules).
    if (!g_any_everything) {
      DestinationEntry any = e;
      any.set = DestinationSet::kAny;
      if (add_entry(any) != 0) any_everything();
    }
    int err = add_entry(e);
    if (err == 0) continue;
    // A set that is full: the rule's protocol is queued whatever the destination, as it would
    // be without sets (a port entry falls back to its protocol's address set first).
    DestinationEntry all = e;
    if (e.set == DestinationSet::kPort) {
      all.set = e.protocol == IPPROTO_TCP ? DestinationSet::kTcp : DestinationSet::kUdp;
      if (add_entry(all) == 0) continue;
    }
    all.first = 0;
    all.last = 0xffffffffu;
    int again = add_entry(all);
    any_everything();
    if (!g_add_failed_logged) {
      g_add_failed_logged = true;
      log_line("adding to " + std::string(destination_set_name(e.set)) + " failed (" +
               std::to_string(err) + "): " +
               (again == 0 ? "every destination of the protocol is queued" : "rule left out"));
    }
  }
}

void destinations_clear() {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  for (DestinationSet s : kSets) by_name(IPSET_CMD_FLUSH, s);
  g_any_everything = false;
}

}  // namespace platform::kern::linux_backend
