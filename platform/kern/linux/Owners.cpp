#include "Owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ProcNetReader.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

constexpr size_t kNameMax = 31;

int open_diag_socket() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  timeval tv{1, 0};  // the kernel answers at once; this only bounds a broken socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request, its answers until NLMSG_DONE or an error, each to `take`. false when the request
// failed (an exact lookup that finds nothing ends in an error: ENOENT).
// A dump's filter, run by the kernel on each socket: its local port is `port`. Two comparisons
// (at least, at most): a jump past the end of the program rejects the socket.
struct PortFilter {
  nlattr head;
  inet_diag_bc_op ge, ge_port, le, le_port;
};
static_assert(sizeof(PortFilter) == 4 + 16);

PortFilter port_filter(uint16_t port) {
  PortFilter f{};
  f.head.nla_len = sizeof f;
  f.head.nla_type = INET_DIAG_REQ_BYTECODE;
  f.ge = {INET_DIAG_BC_S_GE, 8, 16 + 4};
  f.ge_port.no = port;
  f.le = {INET_DIAG_BC_S_LE, 8, 8 + 4};
  f.le_port.no = port;
  return f;
}

// A thread of the filter's own keeps one sock_diag socket for its requests (an exact lookup is on
// the path of every datagram answer a user's filter writes): each request has a number of its
// own, so that what a failed one left unread is never taken for another's answers, and any
// failure closes it. Other threads (a test's, which may move to another network namespace, where
// a socket made before would still ask the old one) make one per request.
struct DiagSocketFd {
  bool keep = false;
  int fd = -1;
  ~DiagSocketFd() { drop(); }
  int get() {
    if (fd < 0) fd = open_diag_socket();
    return fd;
  }
  void done() {
    if (!keep) drop();
  }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};
thread_local DiagSocketFd t_diag;

constexpr size_t kDiagReadBytes = 32768;

// How a request ended: answered, refused with ENOENT (an exact lookup that found no socket: the
// kernel's word that there is none), or failed, which tells nothing about any socket.
enum class DiagEnd { kAnswered, kNoSocket, kFailed };

// A failed request is logged once for each step and errno: a socket that keeps failing would
// otherwise write a line for every packet it was asked about.
DiagEnd diag_failed(const char* step, int e) {
  static std::mutex m;
  static std::vector<std::pair<const char*, int>> logged;  // under m
  std::lock_guard g(m);
  const std::pair<const char*, int> kind{step, e};
  if (std::find(logged.begin(), logged.end(), kind) == logged.end()) {
    logged.push_back(kind);
    char line[200];
    std::snprintf(line, sizeof line,
                  "tamseld sock_diag request failed (%s: %s): a check it was for decides "
                  "\"not the user's\", its packet is left alone (logged once)\n",
                  step, std::strerror(e));
    kern_log_line(line);
  }
  return DiagEnd::kFailed;
}

thread_local uint64_t t_requests = 0;
// The test hooks (see diag_fail_requests_here, diag_unhandled_protocol).
thread_local bool t_fail_requests = false;
std::atomic<uint8_t> g_unhandled_protocol{0};
// A protocol number no sock_diag handler knows (one of those kept for experiments).
constexpr uint8_t kProtocolWithoutDiag = 253;

DiagEnd diag_query(const inet_diag_req_v2& req, uint16_t flags,
                   const std::function<void(const DiagSocket&)>& take,
                   const PortFilter* filter = nullptr) {
  ++t_requests;
  if (t_fail_requests) return diag_failed("sending", EIO);
  int fd = t_diag.get();
  if (fd < 0) return diag_failed("opening the socket", errno);
  thread_local uint32_t seq = 0;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
    PortFilter f;
  } msg{};
  static_assert(offsetof(decltype(msg), f) ==
                NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(inet_diag_req_v2));
  msg.h.nlmsg_len = filter ? sizeof msg : offsetof(decltype(msg), f);
  msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  msg.h.nlmsg_seq = ++seq;
  msg.r = req;
  if (const uint8_t unhandled = g_unhandled_protocol.load();
      unhandled != 0 && req.sdiag_protocol == unhandled)
    msg.r.sdiag_protocol = kProtocolWithoutDiag;
  if (filter) msg.f = *filter;
  // One buffer per thread, for its life: a lookup is on the path of every answer.
  thread_local std::unique_ptr<char[]> buf(new char[kDiagReadBytes]);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, msg.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    const int e = errno;
    t_diag.drop();
    return diag_failed("sending", e);
  }
  int recv_error = 0;
  int answer_error = 0;  // the kernel's, for the whole request
  bool ended = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf.get(), kDiagReadBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      recv_error = n < 0 ? errno : EPIPE;
      break;
    }
    // What an earlier request left unread (one that failed half way) is never this one's.
    nlmsghdr first;
    if (static_cast<size_t>(n) >= sizeof first) {
      std::memcpy(&first, buf.get(), sizeof first);
      if (first.nlmsg_seq != msg.h.nlmsg_seq) continue;
    }
    bool more = parse_diag_datagram(buf.get(), static_cast<size_t>(n), req.sdiag_protocol,
                                    [&](const DiagSocket& d) {
                                      if (d.cookie == ~0ull) {
                                        answer_error = d.error ? d.error : EPROTO;
                                        return;
                                      }
                                      take(d);
                                    });
    if (!more || !(flags & NLM_F_DUMP)) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    t_diag.drop();
    return diag_failed("receiving", recv_error);
  }
  t_diag.done();
  if (answer_error == ENOENT && !(flags & NLM_F_DUMP)) return DiagEnd::kNoSocket;
  if (answer_error != 0) return diag_failed("the kernel's answer", answer_error);
  return DiagEnd::kAnswered;
}

// The same request for AF_INET sockets and then for AF_INET6 ones (which may take IPv4: a dump
// of one family lists that family's sockets alone). false when either failed.
bool diag_query_both(inet_diag_req_v2 req, uint16_t flags,
                     const std::function<void(const DiagSocket&)>& take,
                     const PortFilter* filter = nullptr) {
  req.sdiag_family = AF_INET;
  bool ok = diag_query(req, flags, take, filter) == DiagEnd::kAnswered;
  req.sdiag_family = AF_INET6;
  return diag_query(req, flags, take, filter) == DiagEnd::kAnswered && ok;
}

inet_diag_req_v2 exact_tcp_request(const FlowKey& key) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  req.id.idiag_sport = htons(key.local_port);
  req.id.idiag_dport = htons(key.remote_port);
  req.id.idiag_src[0] = key.local_addr;
  req.id.idiag_dst[0] = key.remote_addr;
  return req;
}

// An address of a sock_diag answer as IPv4 (network order): an AF_INET6 socket's IPv4-mapped
// address (::ffff:a.b.c.d) is the IPv4 address it maps, "::" is 0; an IPv6 address is kNotIpv4.
uint32_t ipv4_of(uint8_t family, const uint32_t (&words)[4]) {
  if (family != AF_INET6) return words[0];
  if (words[0] == 0 && words[1] == 0 && (words[2] == htonl(0xffff) || words[2] == 0) &&
      (words[2] != 0 || words[3] == 0))
    return words[3];
  return kNotIpv4;
}

uint64_t cookie_of(const inet_diag_msg& m) {
  return static_cast<uint64_t>(m.id.idiag_cookie[0]) |
         (static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32);
}

std::string read_first_line(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

bool holds_inode(pid_t pid, const std::string& want) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;  // gone, or not ours to read
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (want == target) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

void diag_keep_socket_open() { t_diag.keep = true; }

uint64_t diag_requests() { return t_requests; }

void diag_fail_requests_here(bool fail) { t_fail_requests = fail; }

void diag_unhandled_protocol(uint8_t protocol) { g_unhandled_protocol.store(protocol); }

namespace {

// The self-check's socket (a listening one for TCP) on the loopback address, up or not (nothing
// from outside reaches it): at a port of the kernel's choosing, or, when every ephemeral port is
// taken (any user may hold them all), at the first free one counted down from the top of the
// whole range. -1 with errno and the step that failed in *step.
int loopback_socket(int type, const char** step) {
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (int port = 0;; port = port == 0 ? 65535 : port - 1) {
    if (fd < 0) {
      *step = "socket";
      if ((fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0)) < 0) return -1;
      ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    *step = "bind";
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound && (type != SOCK_STREAM || ::listen(fd, 1) == 0)) return fd;
    if (bound) *step = "listen";
    const int e = errno;
    // A failed bind leaves the socket unbound for the next port; a bound one is made anew.
    if (bound || e != EADDRINUSE || port == 1) {
      ::close(fd);
      fd = -1;
    }
    if (e != EADDRINUSE || port == 1) {
      errno = e;
      return -1;
    }
  }
}

}  // namespace

int diag_self_check(std::string* why) {
  for (const uint8_t protocol : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}}) {
    const char* name = protocol == IPPROTO_TCP ? "TCP" : "UDP";
    auto failed = [&](const char* step) {
      const int e = errno;
      *why = std::string("making a ") + name + " socket to look up (" + step +
             "): " + std::strerror(e);
      return e;
    };
    const char* step = "";
    const int fd = loopback_socket(protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM, &step);
    if (fd < 0) return failed(step);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    uint64_t cookie = 0;
    socklen_t clen = sizeof cookie;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &clen) != 0)
      return failed("its address");
    const FlowKey key{protocol, a.sin_addr.s_addr, ntohs(a.sin_port), htonl(INADDR_LOOPBACK), 1};
    SocketIdentity id;
    const Receiver got = find_receiving_socket(key, 0, &id);
    if (got == Receiver::kFound && id.cookie == cookie) continue;
    *why = std::string("sock_diag ") +
           (got == Receiver::kUnsure
                ? "gave no answer about"
                : "does not find (no " + std::string(name) + " diag in this kernel?)") +
           " a " + name + " socket of tamseld's own";
    return EPROTONOSUPPORT;
  }
  return 0;
}

namespace {

bool read_status_uids(pid_t pid, uid_t* real, uid_t* effective) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  return status_uids(buf, real, effective);
}

// The users of root-owned process folders, read once per process: a folder's inode number is
// the process's for its whole life, so a pid used again by a new process is read again.
struct StatusUids {
  ino_t ino;
  uid_t real, effective;
};
std::mutex g_status_m;
std::unordered_map<pid_t, StatusUids> g_status_uids;

}  // namespace

bool runs_as(pid_t pid, uid_t uid) {
  uid_t real, effective;
  return read_status_uids(pid, &real, &effective) && (real == uid || effective == uid);
}

bool status_uids(const char* status, uid_t* real, uid_t* effective) {
  const char* line = std::strstr(status, "\nUid:");
  if (!line) return false;
  unsigned long r, e;
  if (std::sscanf(line + 5, "%lu %lu", &r, &e) != 2 || r > 0xffffffffUL || e > 0xffffffffUL)
    return false;
  *real = static_cast<uid_t>(r);
  *effective = static_cast<uid_t>(e);
  return true;
}

bool find_socket(const FlowKey& key, SocketIdentity* out) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = key.protocol;
  req.idiag_states = ~0u;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (key.protocol == IPPROTO_TCP) {
    req = exact_tcp_request(key);
    bool got = false;
    diag_query(req, 0, [&](const DiagSocket& d) {
      out->cookie = d.cookie;
      out->inode = d.inode;
      out->uid = d.uid;
      out->connected = true;
      got = true;
    });
    return got && out->inode != 0;
  }
  if (key.protocol != IPPROTO_UDP) return false;
  // UDP: a socket connected to this peer wins over an unconnected one (several may share the
  // port). First the kernel's own choice, as for a datagram from the peer, which costs the same
  // however many sockets the host has; the address fields of that lookup name the datagram's
  // source first, that is the peer. Then, when it found none of ours (a socket bound to a
  // device, say), every socket on the port.
  SocketIdentity best;
  int best_rank = 0;
  inet_diag_req_v2 one = req;
  one.id.idiag_src[0] = key.remote_addr;
  one.id.idiag_sport = htons(key.remote_port);
  one.id.idiag_dst[0] = key.local_addr;
  one.id.idiag_dport = htons(key.local_port);
  auto consider = [&](const DiagSocket& d) {
    if (d.key.local_port != key.local_port) return;
    if (d.key.local_addr != 0 && d.key.local_addr != key.local_addr) return;
    bool connected = d.key.remote_addr != 0 || d.key.remote_port != 0;
    int rank;
    if (connected) {
      if (d.key.remote_addr != key.remote_addr || d.key.remote_port != key.remote_port) return;
      rank = 2;
    } else {
      rank = 1;
    }
    if (rank > best_rank) {
      best_rank = rank;
      best.cookie = d.cookie;
      best.inode = d.inode;
      best.uid = d.uid;
      best.connected = connected;
    }
  };
  diag_query(one, 0, consider);
  if (!best_rank || !best.inode) {
    best_rank = 0;
    const PortFilter on_port = port_filter(key.local_port);
    diag_query_both(req, NLM_F_DUMP, consider, &on_port);
  }
  if (!best_rank || !best.inode) return false;
  *out = best;
  return true;
}

namespace {

// How strongly a socket claims a packet for its local address and port, as the kernel ranks
// sockets: connected to the sender, bound to the address, bound to the device.
int claim(const DiagSocket& d) {
  return (d.key.remote_addr != 0 || d.key.remote_port != 0 ? 8 : 0) +
         (d.key.local_addr != 0 ? 4 : 0) + (d.bound_device != 0 ? 4 : 0);
}

// Whether `d` may take a packet of `key` (seen from this host) coming in on `device`.
bool may_take(const DiagSocket& d, const FlowKey& key, uint32_t device) {
  if (d.key.local_port != key.local_port) return false;
  if (d.key.local_addr != 0 && d.key.local_addr != key.local_addr) return false;
  if ((d.key.remote_addr != 0 || d.key.remote_port != 0) &&
      (d.key.remote_addr != key.remote_addr || d.key.remote_port != key.remote_port))
    return false;
  return d.bound_device == 0 || d.bound_device == device;
}

}  // namespace

Receiver find_receiving_socket(const FlowKey& key, uint32_t device, SocketIdentity* out) {
  if (key.protocol != IPPROTO_TCP && key.protocol != IPPROTO_UDP) return Receiver::kNone;
  inet_diag_req_v2 req;
  if (key.protocol == IPPROTO_TCP) {
    req = exact_tcp_request(key);
  } else {
    // A UDP lookup names the datagram's source first, that is the peer.
    req = {};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_UDP;
    req.idiag_states = ~0u;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    req.id.idiag_src[0] = key.remote_addr;
    req.id.idiag_sport = htons(key.remote_port);
    req.id.idiag_dst[0] = key.local_addr;
    req.id.idiag_dport = htons(key.local_port);
  }
  req.id.idiag_if = device;
  DiagSocket found;
  bool got = false;
  switch (diag_query(req, 0, [&](const DiagSocket& d) {
    found = d;
    got = true;
  })) {
    case DiagEnd::kNoSocket:
      return Receiver::kNone;
    case DiagEnd::kFailed:
      return Receiver::kUnsure;  // no word from the kernel: not "none"
    case DiagEnd::kAnswered:
      break;
  }
  if (!got) return Receiver::kUnsure;
  if (found.inode == 0) return Receiver::kNone;
  out->cookie = found.cookie;
  out->inode = found.inode;
  out->uid = found.uid;
  out->connected = found.key.remote_addr != 0 || found.key.remote_port != 0;
  // Sockets bound to different devices may share an address and port: then every socket on the
  // port is read (the costly walk only where a socket was bound to a device on purpose).
  if (found.bound_device == 0) return Receiver::kFound;
  bool unsure = false;
  const int found_claim = claim(found);
  const bool listed = dump_sockets_on_port(key.protocol, key.local_port, [&](const DiagSocket& d) {
    if (d.cookie == found.cookie) return;
    if (d.bound_device != 0 && d.uid != found.uid) unsure = true;
    if (may_take(d, key, device) && claim(d) >= found_claim) unsure = true;
  });
  return listed && !unsure ? Receiver::kFound : Receiver::kUnsure;
}

bool parse_diag_answer(const char* data, size_t len, uint8_t protocol, DiagSocket* out) {
  const size_t head = NLMSG_ALIGN(sizeof(inet_diag_msg));
  if (!data || len < sizeof(inet_diag_msg)) return false;
  inet_diag_msg m;
  std::memcpy(&m, data, sizeof m);  // netlink payloads are only 4-byte aligned
  *out = DiagSocket{};
  out->key.protocol = protocol;
  out->key.local_addr = ipv4_of(m.idiag_family, m.id.idiag_src);
  out->key.local_port = ntohs(m.id.idiag_sport);
  out->key.remote_addr = ipv4_of(m.idiag_family, m.id.idiag_dst);
  out->key.remote_port = ntohs(m.id.idiag_dport);
  out->cookie = cookie_of(m);
  out->inode = m.idiag_inode;
  out->uid = m.idiag_uid;
  out->state = m.idiag_state;
  out->timer = m.idiag_timer;
  out->expires_ms = m.idiag_expires;
  out->bound_device = m.id.idiag_if;
  if (len <= head) return true;
  size_t left = len - head;
  // Walked by hand, not with RTA_NEXT: its length arithmetic trusts rta_len.
  const char* p = data + head;
  while (left >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > left) return false;
    if (a.rta_type == INET_DIAG_PROTOCOL && a.rta_len > sizeof(rtattr)) {
      uint8_t proto;
      std::memcpy(&proto, p + sizeof(rtattr), 1);
      out->key.protocol = proto;
    } else if (a.rta_type == INET_DIAG_INFO && protocol != IPPROTO_UDP) {
      // Older kernels send a shorter tcp_info: take what came, and only fields wholly inside it.
      constexpr size_t need = offsetof(tcp_info, tcpi_rtt) + sizeof(uint32_t);
      constexpr size_t need_bytes = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(uint64_t);
      size_t n = a.rta_len - sizeof(rtattr);
      if (n >= need) {
        tcp_info info{};
        std::memcpy(&info, p + sizeof(rtattr), std::min(n, sizeof info));
        out->has_info = true;
        out->srtt_us = info.tcpi_rtt;
        if (n >= need_bytes) {
          out->has_bytes = true;
          out->bytes_sent =
              info.tcpi_bytes_sent - std::min(info.tcpi_bytes_sent, info.tcpi_bytes_retrans);
          out->bytes_received = info.tcpi_bytes_received;
        }
      }
    }
    size_t step = RTA_ALIGN(a.rta_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  if (out->key.protocol != IPPROTO_TCP) {
    out->has_info = out->has_bytes = false;
    out->srtt_us = 0;
    out->bytes_sent = out->bytes_received = 0;
  }
  return true;
}

bool parse_diag_datagram(const char* data, size_t len, uint8_t protocol,
                         const std::function<void(const DiagSocket&)>& take) {
  size_t left = len;
  const char* p = data;
  while (data && left >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) return false;
    if (h.nlmsg_type == NLMSG_DONE) return false;
    if (h.nlmsg_type == NLMSG_ERROR) {
      DiagSocket error;
      error.cookie = ~0ull;  // tells diag_query the request failed
      // The kernel's error number, negative, follows the header (0 would be an acknowledgement,
      // which no request here asks for).
      int32_t code = 0;
      if (h.nlmsg_len >= NLMSG_HDRLEN + sizeof code)
        std::memcpy(&code, p + NLMSG_HDRLEN, sizeof code);
      error.error = code < 0 && code > -4096 ? -code : 0;
      take(error);
      return false;
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      DiagSocket d;
      if (parse_diag_answer(p + NLMSG_HDRLEN,
                            h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN), protocol,
                            &d))
        take(d);
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return true;
}

bool tcp_info_from_answer(const char* data, size_t len, TcpTimes* out) {
  DiagSocket d;
  if (!parse_diag_answer(data, len, IPPROTO_TCP, &d) || !d.has_info) return false;
  out->srtt_us = d.srtt_us;
  return true;
}

Lookup tcp_lookup(const FlowKey& key, DiagSocket* out, uint32_t device) {
  if (key.protocol != IPPROTO_TCP) return Lookup::kNone;
  inet_diag_req_v2 req = exact_tcp_request(key);
  req.id.idiag_if = device;
  req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  bool got = false;
  const DiagEnd end = diag_query(req, 0, [&](const DiagSocket& d) {
    *out = d;
    got = true;
  });
  if (end == DiagEnd::kNoSocket) return Lookup::kNone;
  return end == DiagEnd::kAnswered && got ? Lookup::kFound : Lookup::kFailed;
}

bool tcp_times(const FlowKey& key, TcpTimes* out) {
  DiagSocket d;
  if (tcp_lookup(key, &d) != Lookup::kFound || !d.has_info) return false;
  out->srtt_us = d.srtt_us;
  return true;
}

bool dump_sockets(uint8_t protocol, const std::function<void(const DiagSocket&)>& take) {
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return false;
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = protocol;
  req.idiag_states = ~0u;
  return diag_query_both(req, NLM_F_DUMP, take);
}

bool dump_sockets_on_port(uint8_t protocol, uint16_t port,
                          const std::function<void(const DiagSocket&)>& take) {
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return false;
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = protocol;
  req.idiag_states = ~0u;
  const PortFilter on_port = port_filter(port);
  return diag_query_both(req, NLM_F_DUMP, take, &on_port);
}

DestroyEvents::~DestroyEvents() { close(); }

int DestroyEvents::open() {
  if (fd_ >= 0) return 0;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) return errno;
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  int big = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET_UDP_DESTROY, SKNLGRP_INET6_TCP_DESTROY,
                    SKNLGRP_INET6_UDP_DESTROY}) {
    if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
  }
  fd_ = fd;
  return 0;
}

void DestroyEvents::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DestroyEvents::Read DestroyEvents::read(const std::function<void(const DiagSocket&)>& take,
                                        size_t max_receives) {
  if (fd_ < 0) return Read::kDrained;
  std::vector<char> buf(65536);
  for (size_t received = 0; received < max_receives;) {
    sockaddr_nl from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) return Read::kLost;
      return Read::kDrained;  // EAGAIN: nothing more waiting
    }
    ++received;
    if (from.nl_pid != 0) continue;  // only the kernel speaks on these groups
    // The message head has no protocol: an event names it in an attribute.
    parse_diag_datagram(buf.data(), static_cast<size_t>(n), 0, [&](const DiagSocket& d) {
      if (d.cookie != ~0ull) take(d);
    });
  }
  return Read::kMore;
}

namespace {

// Each entry of a /proc/net table (after its header line) as (local port, inode, uid); lines that
// don't parse are skipped.
template <typename Take>
void proc_net_entries(const std::string& table, Take take) {
  size_t at = table.find('\n');  // the header
  while (at != std::string::npos && at < table.size()) {
    const size_t begin = at + 1;
    at = table.find('\n', begin);
    const size_t end = at == std::string::npos ? table.size() : at;
    ProcNetRow row;
    if (!parse_proc_net_row(table.data() + begin, end - begin, &row)) continue;
    if (!take(row.port, row.inode, row.uid)) return;
  }
}

std::string file_text(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool same_name(const std::string& listed, const std::string& process) {
  // As the filter compares names: without case, on their first 24 bytes.
  return ::strncasecmp(listed.c_str(), process.c_str(), 24) == 0;
}

}  // namespace

uint64_t proc_net_inode_for_port(const std::string& table, uint16_t port, uid_t* uid) {
  uint64_t found = 0;
  proc_net_entries(table, [&](uint16_t p, uint64_t inode, uid_t user) {
    if (p != port) return true;
    found = inode;
    if (uid) *uid = user;
    return false;
  });
  return found;
}

std::vector<uint64_t> proc_net_inodes_for_port(const std::string& table, uint16_t port,
                                               std::vector<uid_t>* uids) {
  std::vector<uint64_t> found;
  proc_net_entries(table, [&](uint16_t p, uint64_t inode, uid_t user) {
    if (p == port && inode) {
      found.push_back(inode);
      if (uids) uids->push_back(user);
    }
    return true;
  });
  return found;
}

std::vector<uint64_t> proc_net_inodes(const std::string& table) {
  std::vector<uint64_t> found;
  proc_net_entries(table, [&](uint16_t, uint64_t inode, uid_t) {
    if (inode) found.push_back(inode);
    return true;
  });
  return found;
}

bool find_raw_icmp_socket(uint16_t echo_id, const OwnerScope& scope, SocketIdentity* out,
                          pid_t* owner, uid_t uid) {
  // A raw socket's "port" in the table is its protocol.
  std::vector<uid_t> uids;
  std::vector<uint64_t> inodes =
      proc_net_inodes_for_port(file_text("/proc/net/raw"), IPPROTO_ICMP, &uids);
  std::vector<std::pair<uint64_t, pid_t>> held;
  for (size_t i = 0; i < inodes.size(); ++i) {
    if (uid != kAnyUid && uids[i] != uid) continue;  // another user's: never ours
    if (pid_t pid = find_owner(inodes[i], scope, uids[i])) held.emplace_back(inodes[i], pid);
  }
  const std::pair<uint64_t, pid_t>* pick = nullptr;
  if (held.size() == 1) {
    pick = &held[0];
  } else {
    for (const auto& h : held)
      if ((static_cast<uint32_t>(h.second) & 0xffff) == echo_id) {
        pick = &h;
        break;
      }
  }
  if (!pick) return false;
  out->inode = pick->first;
  out->cookie = icmp_cookie(pick->first);
  out->connected = false;
  out->uid = uids[static_cast<size_t>(std::find(inodes.begin(), inodes.end(), pick->first) -
                                      inodes.begin())];
  *owner = pick->second;
  return true;
}

OwnerScope OwnerScope::from_names(std::vector<std::string> listed) {
  OwnerScope s;
  s.all = false;
  s.star = std::erase(listed, "*") > 0;
  s.names = std::move(listed);
  return s;
}

bool OwnerScope::admits(const std::string& process) const {
  if (all) return true;
  for (const auto& n : names)
    if (same_name(n, process)) return true;
  return false;
}

namespace {

// The process each user's last socket was found in: a program opening connection after
// connection, or a game its sockets, is found there again without a walk over every process.
std::mutex g_recent_m;
std::unordered_map<uid_t, pid_t> g_recent_owner;
constexpr size_t kRecentOwners = 1024;

pid_t recent_owner(uid_t uid) {
  std::lock_guard g(g_recent_m);
  auto it = g_recent_owner.find(uid);
  return it == g_recent_owner.end() ? 0 : it->second;
}

pid_t note_owner(uid_t uid, pid_t pid) {
  std::lock_guard g(g_recent_m);
  if (g_recent_owner.size() >= kRecentOwners) g_recent_owner.clear();
  g_recent_owner[uid] = pid;
  return pid;
}

// Whether the walk below would look at the process for `uid`: its folder is that user's, or
// root's while the process runs as that user.
bool walk_admits(pid_t pid, uid_t uid) {
  if (uid == kAnyUid) return true;
  struct stat st;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (st.st_uid == uid) return true;
  return st.st_uid == 0 && runs_as(pid, uid);
}

}  // namespace

namespace {

// Every process as the last look at /proc saw it: its folder's inode (a pid used again is a new
// folder), the program it ran and the names the filter would know it by. A process that runs
// another program keeps its folder: the program's path tells.
struct Indexed {
  ino_t ino = 0;
  std::string exe;  // the link's text, empty where it can't be read
  std::string name, argv0;
};
std::mutex g_index_m;
std::unordered_map<pid_t, Indexed> g_index;
ProcessIndexCounts g_last_scan;

std::string exe_link(pid_t pid) {
  char exe[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

std::string name_of_exe(const std::string& link, pid_t pid) {
  std::string path = link;
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = read_first_line("/proc/" + std::to_string(pid) + "/comm");
  if (name.size() > kNameMax) name.resize(kNameMax);
  return name;
}

std::string process_argv0_name(pid_t pid);

// g_index_m held. Brings the index up to date: a stat and a link read per process, the names
// read only for processes new (or running another program) since the last look.
void rescan_index() {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  DIR* d = ::fdopendir(proc);
  if (!d) {
    ::close(proc);
    return;
  }
  ProcessIndexCounts counts;
  std::unordered_map<pid_t, Indexed> next;
  next.reserve(g_index.size() + 64);
  while (dirent* e = ::readdir(d)) {
    if (!all_digits(e->d_name) || std::strlen(e->d_name) >= 10) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    struct stat st;
    if (::fstatat(proc, e->d_name, &st, 0) != 0) continue;
    std::string exe = exe_link(pid);
    auto known = g_index.find(pid);
    if (known != g_index.end() && known->second.ino == st.st_ino && known->second.exe == exe) {
      next.emplace(pid, std::move(known->second));
      ++counts.known;
      continue;
    }
    Indexed x;
    x.ino = st.st_ino;
    x.name = name_of_exe(exe, pid);
    x.argv0 = process_argv0_name(pid);
    x.exe = std::move(exe);
    next.emplace(pid, std::move(x));
    ++counts.read;
  }
  ::closedir(d);
  g_index.swap(next);
  g_last_scan = counts;
}

// g_index_m held. The processes of the index whose name (or argv[0]'s) the scope lists.
std::vector<pid_t> indexed_candidates(const OwnerScope& scope) {
  std::vector<pid_t> out;
  for (const auto& [pid, x] : g_index)
    if (scope.admits(x.name) || (!x.argv0.empty() && scope.admits(x.argv0))) out.push_back(pid);
  return out;
}

// Every process, for a lookup without a list (`scope.all`).
pid_t find_owner_anywhere(const std::string& want, uid_t uid) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  DIR* d = ::fdopendir(proc);
  if (!d) {
    ::close(proc);
    return 0;
  }
  std::vector<pid_t> pids;
  std::unique_lock status(g_status_m, std::defer_lock);
  std::unordered_map<pid_t, StatusUids> seen;  // this walk's root-owned folders
  if (uid != kAnyUid && uid != 0) status.lock();
  while (dirent* e = ::readdir(d)) {
    if (!all_digits(e->d_name) || std::strlen(e->d_name) >= 10) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // A process's folder belongs to the user it runs as (root when it may not be inspected, as
    // after a change of identity): other users' processes are skipped without reading their
    // descriptors.
    struct stat st;
    if (uid != kAnyUid && ::fstatat(proc, e->d_name, &st, 0) != 0) continue;
    if (uid != kAnyUid && st.st_uid != uid) {
      if (st.st_uid != 0) continue;
      auto known = g_status_uids.find(pid);
      StatusUids u{st.st_ino, 0, 0};
      if (known != g_status_uids.end() && known->second.ino == st.st_ino)
        u = known->second;
      else if (!read_status_uids(pid, &u.real, &u.effective))
        continue;
      seen[pid] = u;
      if (u.real != uid && u.effective != uid) continue;
    }
    pids.push_back(pid);
  }
  ::closedir(d);
  if (status.owns_lock()) {
    g_status_uids.swap(seen);  // processes gone are forgotten
    status.unlock();
  }
  for (pid_t p : pids)
    if (holds_inode(p, want)) return note_owner(uid, p);
  return 0;
}

}  // namespace

ProcessIndexCounts process_index_last_scan() {
  std::lock_guard g(g_index_m);
  return g_last_scan;
}

pid_t find_owner(uint64_t inode, const OwnerScope& scope, uid_t uid) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  // The last owner first, with every check the walk makes: a holder the walk could return.
  if (pid_t recent = recent_owner(uid); recent && walk_admits(recent, uid)) {
    bool in_scope = scope.all || !listed_name(recent, scope).empty();
    if (in_scope && holds_inode(recent, want)) return recent;
  }
  if (scope.all) return find_owner_anywhere(want, uid);
  if (scope.names.empty()) return 0;
  // Only processes of the listed names: those known first, then those new since the last look.
  std::vector<pid_t> tried;
  for (int round = 0; round < 2; ++round) {
    std::vector<pid_t> candidates;
    {
      std::lock_guard g(g_index_m);
      if (round == 1) rescan_index();
      candidates = indexed_candidates(scope);
    }
    for (pid_t p : candidates) {
      if (std::find(tried.begin(), tried.end(), p) != tried.end()) continue;
      tried.push_back(p);
      if (walk_admits(p, uid) && holds_inode(p, want)) return note_owner(uid, p);
    }
  }
  return 0;
}

std::string argv0_name(const char* cmdline, size_t len) {
  // argv[0] ends at the first NUL (or the end of what was read).
  size_t end = 0;
  while (end < len && cmdline[end]) ++end;
  // Programs started for another system name themselves with backslashes.
  size_t start = end;
  while (start > 0 && cmdline[start - 1] != '/' && cmdline[start - 1] != '\\') --start;
  std::string name(cmdline + start, end - start);
  if (name.size() > kNameMax) name.resize(kNameMax);
  return name;
}

namespace {
std::string process_argv0_name(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? argv0_name(buf, static_cast<size_t>(n)) : "";
}
}  // namespace

std::string listed_name(pid_t pid, const OwnerScope& scope) {
  std::string exe = process_name(pid);
  if (exe.empty() || scope.admits(exe)) return exe;
  std::string argv0 = process_argv0_name(pid);
  if (!argv0.empty() && scope.admits(argv0)) return argv0;
  return "";
}

std::string process_name(pid_t pid) { return name_of_exe(exe_link(pid), pid); }

}  // namespace platform::kern::linux_backend
