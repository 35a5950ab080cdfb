// Who owns a flow seen at the output queue: the socket (by sock_diag) and its process (by /proc).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::kern::linux_backend {

struct FlowKey {
  uint8_t protocol;      // IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP (ping sockets: the echo id)
  uint32_t local_addr;   // network order
  uint16_t local_port;   // host order
  uint32_t remote_addr;  // network order
  uint16_t remote_port;  // host order
};
// For tables keyed by flow.
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t a = (static_cast<uint64_t>(k.local_addr) << 32) | k.remote_addr;
    uint64_t b = (static_cast<uint64_t>(k.protocol) << 32) |
                 (static_cast<uint64_t>(k.local_port) << 16) | k.remote_port;
    return std::hash<uint64_t>{}(a * 0x9e3779b97f4a7c15ull ^ b);
  }
};
struct FlowKeyEq {
  bool operator()(const FlowKey& x, const FlowKey& y) const {
    return x.protocol == y.protocol && x.local_addr == y.local_addr &&
           x.local_port == y.local_port && x.remote_addr == y.remote_addr &&
           x.remote_port == y.remote_port;
  }
};

struct SocketIdentity {
  uint64_t cookie = 0;  // the socket's identity for its whole life
  uint64_t inode = 0;
  bool connected = false;  // has a peer address
  uid_t uid = 0;           // the user the socket belongs to (who made it)
};

// false when no socket matches (gone, or never ours to see): the flow is then not attached.
bool find_socket(const FlowKey& key, SocketIdentity* out);
// The socket the kernel hands a TCP segment or UDP datagram of this flow to when it comes in on
// interface `device` (the flow seen from this host: local = its destination): the kernel's own
// lookup, given the interface as delivery gives it (a socket bound to another device never
// takes it; with 0, none bound to a device does). kUnsure where the answer may not be the one
// delivery makes: the socket found is bound to a device, and on its port another user's socket
// is bound to a device too, or another socket could take the packet as well; and where the kernel
// gave no answer (a request that failed: only its ENOENT means none). A TCP socket without a file
// (TIME_WAIT, a connection request) is none: the kernel answers for it.
enum class Receiver { kNone, kFound, kUnsure };
Receiver find_receiving_socket(const FlowKey& key, uint32_t device, SocketIdentity* out);
// The calling thread keeps its sock_diag socket open from one request to the next (each costs
// about half as much then): only for a thread that stays in one network namespace for its life.
void diag_keep_socket_open();
// How many sock_diag requests the calling thread has made (for tests and benchmarks).
uint64_t diag_requests();
// The kernel answers ENOENT both for "no such socket" and for "no sock_diag handler for this
// protocol" (a kernel without TCP or UDP diag), where every lookup would read as "none": a TCP
// listener and a UDP socket of this process's own, made for the check, must be found by their
// cookies. 0, or an errno (EPROTONOSUPPORT when one was not found) and the reason in *why.
int diag_self_check(std::string* why);
// Test hooks: the calling thread's sock_diag requests fail while set (as a request the kernel
// never answered); requests about `protocol` (IPPROTO_TCP or _UDP; 0: none) name a protocol no
// handler knows, so that the kernel itself answers as one without that protocol's diag.
void diag_fail_requests_here(bool fail);
void diag_unhandled_protocol(uint8_t protocol);

// Which processes an owner lookup reads: those whose name is listed (compared as the filter
// compares names), and every process only when no list is given (`all`). A list holding "*"
// (`star`) takes a process of any other name too, alike whatever its name: its socket needs no
// owner, and the lookup still reads only the processes of the listed names.
struct OwnerScope {
  bool all = true;
  bool star = false;
  std::vector<std::string> names;
  static OwnerScope from_names(std::vector<std::string> listed);
  // Whether a process of that name is of the list (by name, "*" aside).
  bool admits(const std::string& process) const;
};
// The name a socket of a process outside the list's names is given when the list holds "*": it
// equals no listed name, so it matches exactly the rules and lists that name "*".
inline constexpr char kUnlistedName[] = "*";
// The process holding socket `inode` within `scope`, or 0. With `uid` given, only processes
// running as that user are looked at (the holder of a socket is, but for a descriptor passed on,
// the user who made it). Within a list, only the processes of its names are read: those known
// from earlier lookups first, then, when none holds the socket, the processes that are new (or
// ran another program) since the last look at /proc.
inline constexpr uid_t kAnyUid = static_cast<uid_t>(-1);
pid_t find_owner(uint64_t inode, const OwnerScope& scope = {}, uid_t uid = kAnyUid);
// How many processes the last look at /proc had their names read, and how many were known
// already (for tests and benchmarks).
struct ProcessIndexCounts {
  size_t read = 0, known = 0;
};
ProcessIndexCounts process_index_last_scan();
// Whether the process runs as `uid` (its real or effective user, from /proc/<pid>/status).
bool runs_as(pid_t pid, uid_t uid);
// The real and effective user of a NUL-terminated /proc/<pid>/status text; false without them.
bool status_uids(const char* status, uid_t* real, uid_t* effective);
// The name the filter matches: the executable's base name (not the 15-byte comm, so longer names
// match), less " (deleted)", cut to 31 bytes; comm when the executable can't be read.
std::string process_name(pid_t pid);
// The base name of argv[0] in `len` bytes of /proc/<pid>/cmdline ('/' and '\\' both separate
// folders), cut to 31 bytes; empty when there is none.
std::string argv0_name(const char* cmdline, size_t len);
// The name under which `scope` lists the process: the executable's base name, else argv[0]'s (a
// game started through a loader or a compatibility layer); empty when neither is listed.
std::string listed_name(pid_t pid, const OwnerScope& scope);
// Raw ICMP sockets have no id of their own: the one raw ICMP socket held by a process in scope,
// else the one whose holder's pid is the echo id (as ping programs choose it), else none.
bool find_raw_icmp_socket(uint16_t echo_id, const OwnerScope& scope, SocketIdentity* out,
                          pid_t* owner, uid_t uid = kAnyUid);
// Ping and raw ICMP sockets have no diag cookie: their inode, marked, stands in for one.
inline uint64_t icmp_cookie(uint64_t inode) { return inode | (1ull << 63); }
// The round-trip time of a TCP connection as the kernel keeps it (tcp_info).
struct TcpTimes {
  uint32_t srtt_us = 0;  // smoothed
};
// By the exact 4-tuple; false when the connection is gone.
bool tcp_times(const FlowKey& key, TcpTimes* out);
// One sock_diag answer (an inet_diag_msg and its attributes, `len` bytes): the INET_DIAG_INFO
// attribute's round-trip time. false for a short or malformed answer, or one without the attribute.
bool tcp_info_from_answer(const char* data, size_t len, TcpTimes* out);

// An AF_INET6 socket that takes IPv4 (not v6-only) is told with IPv4-mapped addresses
// (::ffff:a.b.c.d): those are read as the IPv4 address, "::" as 0 (any); an address of IPv6 alone
// as kNotIpv4, which no IPv4 packet carries.
inline constexpr uint32_t kNotIpv4 = 0xffffffffu;
// One socket as a sock_diag answer or destroy event describes it.
struct DiagSocket {
  FlowKey key{};  // seen from the socket: local = its own address
  uint64_t cookie = 0;
  uint64_t inode = 0;
  uid_t uid = 0;
  uint8_t state = 0;          // the kernel's TCP state numbers (UDP: 7 unconnected, 1 connected)
  uint8_t timer = 0;          // sock_diag's timer (3: a TIME_WAIT socket's)
  uint32_t expires_ms = 0;    // when that timer fires
  uint32_t bound_device = 0;  // the interface it is bound to (SO_BINDTODEVICE), 0: none
  bool has_info = false;      // a tcp_info came with it
  uint32_t srtt_us = 0;
  bool has_bytes = false;       // the info is recent enough to count bytes
  uint64_t bytes_sent = 0;      // data bytes, retransmissions not counted again
  uint64_t bytes_received = 0;  // data bytes and the peer's FIN (one sequence number)
  int error = 0;                // an error answer (cookie ~0): the kernel's errno, 0 unknown
};
// One answer (`len` bytes: an inet_diag_msg and its attributes). false when shorter than the
// message head or when an attribute runs past the end.
bool parse_diag_answer(const char* data, size_t len, uint8_t protocol, DiagSocket* out);
// Every socket message in one netlink datagram of `len` bytes, in order; returns false when the
// datagram ends the exchange (done or error) and true when more may follow.
bool parse_diag_datagram(const char* data, size_t len, uint8_t protocol,
                         const std::function<void(const DiagSocket&)>& take);
// What an exact lookup learnt: the socket, that there is none (the kernel's ENOENT), or nothing
// (the request failed), which a caller never takes for either.
enum class Lookup { kFound, kNone, kFailed };
// The state, times and byte counts of one TCP connection by its exact tuple, as the kernel finds
// it for a segment on interface `device` (0: a connection bound to a device is not found).
Lookup tcp_lookup(const FlowKey& key, DiagSocket* out, uint32_t device = 0);
// Every socket of `protocol` (TCP or UDP) now open that may carry IPv4 (AF_INET, and AF_INET6
// ones); false when the dump failed.
bool dump_sockets(uint8_t protocol, const std::function<void(const DiagSocket&)>& take);
// The same for the sockets whose local port is `port` alone, chosen by the kernel: the cost of a
// walk of its table, not of every socket's answer.
bool dump_sockets_on_port(uint8_t protocol, uint16_t port,
                          const std::function<void(const DiagSocket&)>& take);

// Sockets as they close, from sock_diag's destroy groups (TCP and UDP, of AF_INET and AF_INET6:
// the latter may have carried IPv4).
class DestroyEvents {
 public:
  DestroyEvents() = default;
  ~DestroyEvents();
  DestroyEvents(const DestroyEvents&) = delete;
  DestroyEvents& operator=(const DestroyEvents&) = delete;
  int open();  // 0 or an errno (the groups need CAP_NET_ADMIN)
  void close();
  int fd() const { return fd_; }
  // What one read found: every event waiting taken; `max_receives` taken and more may wait; the
  // kernel dropped some (an overrun, told at once: the caller then checks its sockets against a
  // dump, and reads on at its next wake-up).
  enum class Read { kDrained, kMore, kLost };
  // Reads waiting events without blocking, at most `max_receives` datagrams: a reader any user
  // can flood with events still gets back to its other duties.
  Read read(const std::function<void(const DiagSocket&)>& take, size_t max_receives);

 private:
  int fd_ = -1;
};

// Parsers of /proc/net tables, bounded and exposed for tests: the inode of the entry whose
// local port (the echo id for ping sockets) is `port`, or 0; its user in *uid when asked.
uint64_t proc_net_inode_for_port(const std::string& table, uint16_t port, uid_t* uid = nullptr);
// Every entry's inode whose local port is `port` (raw sockets: the protocol number), with its
// user.
std::vector<uint64_t> proc_net_inodes_for_port(const std::string& table, uint16_t port,
                                               std::vector<uid_t>* uids = nullptr);
// Every entry's inode.
std::vector<uint64_t> proc_net_inodes(const std::string& table);

}  // namespace platform::kern::linux_backend
