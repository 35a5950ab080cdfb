#include "Flows.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <linux/netfilter.h>

#include "Backend.h"
#include "Carried.h"
#include "Ipv4.h"
#include "LeftOut.h"
#include "Owners.h"
#include "QueueLoop.h"
#include "SetElements.h"
#include "SocketOpaque.h"
#include "platform/kern/kern.h"

namespace platform::kern {

namespace {

struct Registered {
  sflt_filter f;
  int type;
  int protocol;
};

// One lock for the filter table and the socket table: a socket is either entered before a filter
// leaves (and is then detached by it) or finds no filter.
std::mutex g_m;
std::vector<Registered> g_filters;
// Null: declined, until the socket's end: a socket declined on purpose (opened before its switch
// went on, another user's) is never taken later, so its entry is never dropped while it lives.
std::unordered_map<uint64_t, socket_opaque*> g_by_cookie;
// The declined ping and raw sockets among them: they have no destroy events to go by.
std::unordered_set<uint64_t> g_declined_icmp;

// The socket of each flow seen, so that a flow's later packets cost no kernel lookup. An entry
// goes with its socket's destroy event; a new socket on the very same addresses and ports before
// that event is read would be taken for the old one, which a closed port reused within that
// moment makes unlikely.
constexpr size_t kMaxFlows = 65536;
std::unordered_map<linux_backend::FlowKey, uint64_t, linux_backend::FlowKeyHash,
                   linux_backend::FlowKeyEq>
    g_by_flow;
std::unordered_map<uint64_t, std::vector<linux_backend::FlowKey>> g_flows_of;  // by cookie
std::unordered_map<uint64_t, uid_t> g_uid_of;  // by cookie, for the sockets of g_flows_of

// g_m held.
void remember_flow(const linux_backend::FlowKey& key, uint64_t cookie, uid_t uid) {
  if (g_by_flow.size() >= kMaxFlows) {
    g_by_flow.clear();
    g_flows_of.clear();
    g_uid_of.clear();
  }
  if (g_by_flow.emplace(key, cookie).second) g_flows_of[cookie].push_back(key);
  g_uid_of[cookie] = uid;
}

// g_m held.
void forget_flows(uint64_t cookie) {
  g_uid_of.erase(cookie);
  auto it = g_flows_of.find(cookie);
  if (it == g_flows_of.end()) return;
  for (const auto& k : it->second) g_by_flow.erase(k);
  g_flows_of.erase(it);
}

// Flows this queue thread noted whose verdicts (which put them in the kernel's set) are not yet
// sent: a socket's end read in between took them out of the notes before the kernel had them.
thread_local std::vector<linux_backend::FlowKey> t_noted;

// The flows noted in the left-out set (under g_m), and the packets of flows left out unnoted.
linux_backend::LeftOutFlows g_left_out(linux_backend::kLeftOutUserShare,
                                       linux_backend::kLeftOutSetSize);
std::atomic<uint64_t> g_unnoted{0};

void log_error(const char* what, int e, const std::string& detail = {}) {
  char line[200];
  std::snprintf(line, sizeof line, "tamseld %s failed: %d%s%s\n", what, e,
                detail.empty() ? "" : ": ", detail.c_str());
  kern_log_line(line);
}

// The set changes the monitor makes as it reads sockets' ends (their left-out flows, a carried
// connection's entry, their queries' entries), sent in one transaction once it has read what
// waits: reading the next end never waits on the kernel.
std::mutex g_batch_m;
linux_backend::SetElements g_batch(linux_backend::nft_table(), NFPROTO_IPV4);  // under g_batch_m

void commit_batch() {
  std::lock_guard g(g_batch_m);
  if (!g_batch.pending()) return;
  std::string error;
  if (int e = g_batch.commit_present(&error); e != 0)
    log_error("removing closed sockets' set entries", e, error);
}

// A user's filter: the connections it carries, and their entries in the kernel's set
// (kUserTcpSet), written on the queue thread as each is attached.
std::mutex g_carried_m;
linux_backend::CarriedConnections g_carried(linux_backend::kUserTcpSetSize);  // under g_carried_m
linux_backend::SetElements g_carried_writer(linux_backend::nft_table(),
                                            NFPROTO_IPV4);  // under g_carried_m
bool g_carried_full_logged = false;                         // under g_carried_m

// Before the connection's first segment goes on. A table or set that has no room leaves the
// connection out of it: its segments after its close then leave directly.
void carried_open(const linux_backend::FlowKey& key, uint64_t cookie) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(g_carried_m);
  const bool reopened =
      g_carried.state(key, now) == linux_backend::CarriedConnections::State::kClosed;
  if (!g_carried.open(key, cookie, now)) {
    if (!g_carried_full_logged) {
      g_carried_full_logged = true;
      kern_log_line(
          "tamseld carried connections at their bound: a closed one's last segments "
          "leave directly\n");
    }
    return;
  }
  uint8_t k[linux_backend::kUserTcpKeyLen];
  linux_backend::user_tcp_key(key, k);
  // An entry a closed connection left on the same fields has a timeout: replaced by one without.
  if (reopened) g_carried_writer.remove(linux_backend::kUserTcpSet, k, sizeof k);
  g_carried_writer.add(linux_backend::kUserTcpSet, k, sizeof k);
  std::string error;
  if (int e = g_carried_writer.commit_present(&error); e != 0) {
    log_error("noting a carried connection", e, error);
    linux_backend::FlowKey gone;
    g_carried.close(cookie, false, now, &gone);
  }
}

// A kernel TIME_WAIT socket (sock_diag's timer 3 is TIME_WAIT's alone).
bool time_wait(const linux_backend::DiagSocket& d) { return d.timer == 3; }

// The socket's end (monitor thread): a carried connection's entry goes, or, while a TIME_WAIT of
// its own keeps its fields (no other connection can have them then), stays as long as that does.
void carried_close(uint64_t cookie) {
  linux_backend::FlowKey key;
  {
    std::lock_guard g(g_carried_m);
    if (!g_carried.key_of(cookie, &key)) return;
  }
  linux_backend::DiagSocket d;
  const bool kept = linux_backend::tcp_lookup(key, &d) && time_wait(d) && d.expires_ms > 0;
  const uint64_t ms =
      kept ? std::min<uint64_t>(d.expires_ms, linux_backend::kUserTcpSeconds * 1000ull) : 0;
  {
    std::lock_guard g(g_carried_m);
    if (!g_carried.close(cookie, kept,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), &key))
      return;
  }
  uint8_t k[linux_backend::kUserTcpKeyLen];
  linux_backend::user_tcp_key(key, k);
  std::lock_guard g(g_batch_m);
  g_batch.remove(linux_backend::kUserTcpSet, k, sizeof k);
  if (kept) g_batch.add_for(linux_backend::kUserTcpSet, k, sizeof k, ms);
}

// The filter's session ended (its sockets detached): nothing is carried any more.
void carried_clear() {
  std::lock_guard g(g_carried_m);
  if (g_carried.size() == 0) return;
  g_carried.clear();
  g_carried_writer.flush(linux_backend::kUserTcpSet);
  std::string error;
  if (int e = g_carried_writer.commit(&error); e != 0)
    log_error("emptying the carried connections' set", e, error);
}

// A user's filter: a segment without a socket file on these fields is the carried connection's
// when the kernel's socket there is that connection's (its program gone), its TIME_WAIT, or none
// at all (the kernel answers for the fields). Any other socket there is not: the entry goes, so
// that no more of that socket's segments come.
bool carried_socketless(const linux_backend::FlowKey& key) {
  using State = linux_backend::CarriedConnections::State;
  uint64_t cookie = 0;
  {
    std::lock_guard g(g_carried_m);
    if (g_carried.state(key, std::chrono::steady_clock::now(), &cookie) == State::kNone)
      return false;
  }
  linux_backend::DiagSocket d;
  if (!linux_backend::tcp_lookup(key, &d) || d.cookie == cookie || time_wait(d)) return true;
  std::lock_guard g(g_carried_m);
  uint64_t now_cookie = 0;
  if (g_carried.state(key, std::chrono::steady_clock::now(), &now_cookie) != State::kNone &&
      now_cookie == cookie) {
    g_carried.forget(key);
    uint8_t k[linux_backend::kUserTcpKeyLen];
    linux_backend::user_tcp_key(key, k);
    g_carried_writer.remove(linux_backend::kUserTcpSet, k, sizeof k);
    std::string error;
    if (int e = g_carried_writer.commit_present(&error); e != 0)
      log_error("removing a carried connection's fields", e, error);
  }
  return false;
}

// The test hook: destroy events held back.
std::atomic<bool> g_hold_events{false};

// Every socket the filters were attached to while it lives. Sockets the filters declined are
// freed at once; a closed socket, detached, waits a while before it is freed: the core may still
// hold it for a detach of its own that it asked for just before (its reset copies its list).
std::vector<socket_opaque*> g_objects;
struct Closed {
  socket_opaque* so;
  std::chrono::steady_clock::time_point since;
};
std::vector<Closed> g_closed;
constexpr auto kClosedKept = std::chrono::seconds(60);
std::unordered_map<uint16_t, uint64_t> g_raw_ids;  // echo id -> cookie of an attached raw socket
std::vector<std::string> (*g_listed_names)() = nullptr;
bool (*g_protocol_on)(uint8_t) = nullptr;
// The one user whose sockets the filters may see; root: every user's.
std::atomic<uid_t> g_owner_uid{::geteuid()};
thread_local std::string t_procname;
std::atomic<bool> g_passed_settled{false};
std::atomic<bool> g_queries_ownerless{false};

// A query to a resolver from a socket not yet known: decided without its socket (see
// set_queries_need_no_owner).
bool ownerless_query(const linux_backend::FlowKey& key) {
  return g_queries_ownerless.load() && key.protocol == IPPROTO_UDP && key.remote_port == 53;
}

// Whether a socket of `uid` may be selected at all.
bool user_admitted(uid_t uid) {
  uid_t allowed = g_owner_uid.load();
  return allowed == 0 || uid == allowed;
}

bool protocol_on(uint8_t protocol) {
  decltype(g_protocol_on) source;
  {
    std::lock_guard g(g_m);
    source = g_protocol_on;
  }
  return !source || source(protocol);
}

linux_backend::OwnerScope current_scope() {
  decltype(g_listed_names) source;
  {
    std::lock_guard g(g_m);
    source = g_listed_names;
  }
  if (!source) return {};
  return linux_backend::OwnerScope::from_names(source());
}

// Raw ICMP sockets have no port to tell them apart: with "*" listed their holder is looked for
// among every process, as the one holding a single raw socket is the one meant.
linux_backend::OwnerScope raw_icmp_scope() {
  linux_backend::OwnerScope scope = current_scope();
  if (scope.star) scope.all = true;
  return scope;
}

// The name the filters are given for a socket whose owner was looked for: the listed name it
// was found under, else, with "*" listed, the name that stands for every other process (no
// process outside the list's names is read), else none (the socket is declined).
std::string name_for(pid_t owner, const linux_backend::OwnerScope& scope) {
  if (owner) {
    std::string name = linux_backend::listed_name(owner, scope);
    if (!name.empty()) return name;
  }
  return scope.star ? std::string(linux_backend::kUnlistedName) : std::string();
}

// g_m held. Bounded by the sockets open: each goes with its socket's end.
void remember_declined(uint64_t cookie) {
  if (g_by_cookie.count(cookie)) return;
  g_by_cookie[cookie] = nullptr;
  if (cookie >> 63) g_declined_icmp.insert(cookie);
}

bool filter_for(int type, int protocol, sflt_filter* out) {
  for (const auto& r : g_filters)
    if (r.type == type && r.protocol == protocol) {
      *out = r.f;
      return true;
    }
  return false;
}

// Callbacks mutex held by the caller.
void run_detach(socket_opaque* so) {
  if (!so->attached) return;
  so->attached = false;
  so->retired = true;
  if (so->filter.sf_detach) so->filter.sf_detach(so->filter_cookie, so);
}

// Runs `fn` as this socket's callbacks (their mutex held by `hold`), then a detach asked inside.
template <typename Fn>
void as_callbacks(socket_opaque* so, Fn fn) {
  so->in_callbacks.store(std::this_thread::get_id());
  fn();
  so->in_callbacks.store(std::thread::id{});
  if (so->detach_pending) {
    so->detach_pending = false;
    run_detach(so);
  }
}

bool still_attached(socket_opaque* so) { return so->attached && !so->detach_pending; }

// Hands a copy of `bytes` to data out or data in; the filter may keep the buffer.
void hand_data(socket_opaque* so, const sockaddr_in* addr, const uint8_t* bytes, size_t len,
               bool out) {
  auto cb = out ? so->filter.sf_data_out : so->filter.sf_data_in;
  if (!cb || !still_attached(so)) return;
  mbuf_t m = nullptr;
  if (mbuf_allocpacket(len, &m) != 0) return;
  if (len) std::memcpy(mbuf_data(m), bytes, len);
  if (cb(so->filter_cookie, so, addr, &m, 0) != EJUSTRETURN) mbuf_freem(m);
}

// Data the kernel counted but the filter never saw pass (TCP, whose callbacks count lengths):
// handed on as one buffer of that length that holds no bytes.
void hand_count(socket_opaque* so, const sockaddr_in* addr, uint64_t count, bool out) {
  auto cb = out ? so->filter.sf_data_out : so->filter.sf_data_in;
  if (!cb || !count || !still_attached(so)) return;
  mbuf_t m = nullptr;
  if (mbuf_alloc_count(static_cast<size_t>(count), &m) != 0) return;
  if (cb(so->filter_cookie, so, addr, &m, 0) != EJUSTRETURN) mbuf_freem(m);
}

struct Parsed {
  linux_backend::FlowKey key{};
  const uint8_t* l4 = nullptr;
  size_t l4_len = 0;
  bool syn = false;
};

bool parse(const uint8_t* p, size_t n, Parsed* out) {
  linux_backend::Ipv4Header h;
  if (!linux_backend::ipv4_parse(p, n, &h) || h.later_fragment) return false;
  out->l4 = h.l4;
  out->l4_len = h.l4_len;
  auto& k = out->key;
  k.protocol = h.protocol;
  k.local_addr = h.src;
  k.remote_addr = h.dst;
  switch (h.protocol) {
    case IPPROTO_TCP:
      if (!h.has_tcp_flags) return false;
      out->syn = h.syn();
      [[fallthrough]];
    case IPPROTO_UDP:
      if (!h.has_ports) return false;
      k.local_port = h.sport;
      k.remote_port = h.dport;
      return true;
    case IPPROTO_ICMP:
      if (!h.has_icmp || h.icmp_type != 8) return false;  // echo requests only
      k.local_port = h.icmp_id;
      return true;
    default:
      return false;
  }
}

int type_of(uint8_t protocol) { return protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM; }

}  // namespace

namespace linux_backend {

namespace {

// What a lookup off the queue's thread found for a flow, until its first packet is decided.
struct Resolution {
  bool found = false;  // a socket
  SocketIdentity id;
  bool looked = false;  // its owner was looked for: `name` is what the filters are given
  std::string name;
};
constexpr size_t kMaxResolutions = 4096;
std::unordered_map<FlowKey, Resolution, FlowKeyHash, FlowKeyEq> g_resolutions;  // under g_m

bool take_resolution(const FlowKey& key, Resolution* out) {
  std::lock_guard g(g_m);
  auto it = g_resolutions.find(key);
  if (it == g_resolutions.end()) return false;
  *out = std::move(it->second);
  g_resolutions.erase(it);
  return true;
}

}  // namespace

bool flows_flow_key(const uint8_t* packet, size_t len, FlowKey* key) {
  Parsed p;
  if (!parse(packet, len, &p)) return false;
  *key = p.key;
  return true;
}

bool flows_known(const FlowKey& key) {
  {
    std::lock_guard g(g_m);
    if (g_filters.empty()) return true;  // nothing to look up for
    if (key.protocol != IPPROTO_ICMP) {
      if (ownerless_query(key)) return true;
      auto f = g_by_flow.find(key);
      return f != g_by_flow.end() && g_by_cookie.count(f->second);
    }
    // Echo requests: a ping socket is found at once (/proc/net/icmp is short), and so is an
    // attached raw socket; only a raw socket's owner, a walk over processes, is looked for off
    // the queue's thread.
    sflt_filter unused;
    if (g_raw_ids.count(key.local_port) || !filter_for(SOCK_RAW, IPPROTO_ICMP, &unused))
      return true;
  }
  SocketIdentity id;
  return !protocol_on(IPPROTO_ICMP) || find_ping_socket(key.local_port, &id);
}

void flows_resolve(const uint8_t* packet, size_t len) {
  Parsed p;
  if (!parse(packet, len, &p)) return;
  Resolution r;
  if (p.key.protocol == IPPROTO_ICMP) {
    const uid_t any_user = g_owner_uid.load() == 0 ? kAnyUid : g_owner_uid.load();
    OwnerScope scope = raw_icmp_scope();
    pid_t owner = 0;
    r.found = find_raw_icmp_socket(p.key.local_port, scope, &r.id, &owner, any_user);
    if (r.found && owner) r.name = listed_name(owner, scope);
    r.looked = true;
    std::lock_guard g(g_m);
    if (g_resolutions.size() >= kMaxResolutions) g_resolutions.clear();
    g_resolutions[p.key] = std::move(r);
    return;
  }
  r.found = find_socket(p.key, &r.id);
  bool look = false;
  if (r.found) {
    std::lock_guard g(g_m);
    sflt_filter f{};
    // Only a socket the filters may still take: new to them, a new connection, the served
    // user's.
    look = !g_by_cookie.count(r.id.cookie) &&
           filter_for(type_of(p.key.protocol), p.key.protocol, &f) &&
           (p.key.protocol != IPPROTO_TCP || p.syn) && user_admitted(r.id.uid);
  }
  if (look && protocol_on(p.key.protocol)) {
    OwnerScope scope = current_scope();
    r.name = name_for(find_owner(r.id.inode, scope, r.id.uid), scope);
    r.looked = true;
  }
  std::lock_guard g(g_m);
  if (g_resolutions.size() >= kMaxResolutions) g_resolutions.clear();
  g_resolutions[p.key] = std::move(r);
}

bool flows_settled_outside(const uint8_t* packet, size_t len) {
  if (!g_passed_settled.load()) return false;
  Parsed p;
  if (!parse(packet, len, &p)) return false;
  if (p.key.protocol != IPPROTO_TCP && p.key.protocol != IPPROTO_UDP) return false;
  if (p.key.protocol == IPPROTO_UDP && p.key.remote_port == 53) return false;
  {
    std::lock_guard g(g_m);
    if (g_filters.empty()) return false;
  }
  return protocol_on(p.key.protocol);
}

OutputFate flows_on_output(const uint8_t* packet, size_t len) {
  const OutputFate unknown{};
  Parsed p;
  if (!parse(packet, len, &p)) return unknown;
  {
    std::lock_guard g(g_m);
    if (g_filters.empty()) return unknown;
  }
  // Queries to resolvers are looked at by the IPv4 filter whoever sends them: never left out.
  // Else the flow's socket is not the filters' for the rest of its life.
  const bool not_ours = !(p.key.protocol == IPPROTO_UDP && p.key.remote_port == 53);
  const OutputFate declined{not_ours, true};
  // Attached once, no longer: the filters decided its flows (they leave the queue once passed).
  const OutputFate detached{false, true};
  const uid_t any_user = g_owner_uid.load() == 0 ? kAnyUid : g_owner_uid.load();
  SocketIdentity id;
  pid_t owner = 0;
  bool cached = false;  // the socket came from the flow table: its decision is known
  bool looked = false;  // its owner was looked for already: `looked_name`
  std::string looked_name;
  int type = type_of(p.key.protocol);
  if (p.key.protocol == IPPROTO_ICMP) {
    if (!find_ping_socket(p.key.local_port, &id)) {
      {
        std::lock_guard g(g_m);
        // An attached raw socket learns only its first destination: nothing more to find.
        if (g_raw_ids.count(p.key.local_port)) return unknown;
        sflt_filter unused;
        if (!filter_for(SOCK_RAW, IPPROTO_ICMP, &unused)) return unknown;
      }
      if (!protocol_on(IPPROTO_ICMP)) return unknown;
      // Its owner looked for off the queue's thread while the packet waited, or now.
      Resolution r;
      if (take_resolution(p.key, &r)) {
        if (!r.found) return unknown;
        id = r.id;
        looked = true;
        looked_name = std::move(r.name);
      } else if (!find_raw_icmp_socket(p.key.local_port, raw_icmp_scope(), &id, &owner, any_user)) {
        return unknown;
      }
      type = SOCK_RAW;
    }
  } else {
    {
      // A flow already seen, of a socket whose fate is known: no lookup.
      std::lock_guard g(g_m);
      auto f = g_by_flow.find(p.key);
      if (f != g_by_flow.end() && g_by_cookie.count(f->second)) {
        id.cookie = f->second;
        cached = true;
      }
    }
    if (!cached) {
      if (ownerless_query(p.key)) return unknown;
      // Looked up off the queue's thread while the packet waited, or now.
      Resolution r;
      if (take_resolution(p.key, &r)) {
        if (!r.found) return unknown;
        id = r.id;
        if (r.looked) {
          looked = true;
          looked_name = std::move(r.name);
        }
      } else if (!find_socket(p.key, &id)) {
        return unknown;
      }
      std::lock_guard g(g_m);
      remember_flow(p.key, id.cookie, id.uid);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = p.key.remote_addr;
  to.sin_port = htons(p.key.remote_port);
  const uint8_t* payload = p.key.protocol == IPPROTO_UDP ? p.l4 + 8 : p.l4;
  size_t payload_len = p.key.protocol == IPPROTO_UDP ? p.l4_len - 8 : p.l4_len;

  std::unique_lock g(g_m);
  auto it = g_by_cookie.find(id.cookie);
  if (it != g_by_cookie.end()) {
    socket_opaque* so = it->second;
    if (!so) return declined;
    std::unique_lock hold(so->callbacks);
    g.unlock();
    if (p.key.protocol != IPPROTO_UDP) return still_attached(so) ? unknown : detached;
    // A known UDP socket: every datagram is data out (new destinations become new flows).
    as_callbacks(so, [&] { hand_data(so, &to, payload, payload_len, true); });
    return still_attached(so) ? unknown : detached;
  }
  if (cached) return unknown;  // forgotten meanwhile: the socket is gone
  sflt_filter f{};
  if (!filter_for(type, p.key.protocol, &f)) return unknown;
  if ((p.key.protocol == IPPROTO_TCP && !p.syn) || !user_admitted(id.uid)) {
    // Opened before the filter looked, or another user's: it stays outside.
    remember_declined(id.cookie);
    return declined;
  }
  g.unlock();
  // With the protocol's switch off the filters decline any socket: no owner is looked for.
  // The owner, without the lock: /proc walks are slow. A process gone meanwhile, or one the
  // filter doesn't list, is a miss: the socket is then never attached.
  std::string name;
  if (looked) {
    name = looked_name;
  } else if (protocol_on(p.key.protocol)) {
    if (type == SOCK_RAW) {
      if (owner) name = listed_name(owner, raw_icmp_scope());
    } else {
      linux_backend::OwnerScope scope = current_scope();
      name = name_for(owner ? owner : find_owner(id.inode, scope, id.uid), scope);
    }
  }
  if (name.empty()) {
    g.lock();
    remember_declined(id.cookie);
    return declined;
  }

  auto* so = new socket_opaque;
  so->filtered = true;
  so->protocol = p.key.protocol;
  so->socket_cookie = id.cookie;
  so->inode = id.inode;
  so->local.sin_family = AF_INET;
  so->local.sin_addr.s_addr = p.key.local_addr;
  so->local.sin_port = htons(p.key.local_port);
  so->remote.sin_family = AF_INET;
  so->remote.sin_addr.s_addr = p.key.remote_addr;
  so->remote.sin_port = htons(p.key.remote_port);
  g.lock();
  if (!filter_for(type, p.key.protocol, &so->filter) || g_by_cookie.count(id.cookie)) {
    delete so;
    return unknown;
  }
  std::unique_lock hold(so->callbacks);
  g_by_cookie[id.cookie] = so;
  g_objects.push_back(so);
  g.unlock();
  t_procname = name;
  bool accepted = false;
  as_callbacks(so, [&] {
    void* cookie = nullptr;
    if (!so->filter.sf_attach || so->filter.sf_attach(&cookie, so) != 0) return;
    accepted = true;
    so->attached = true;
    so->retired = false;
    so->filter_cookie = cookie;
    const sflt_filter& cb = so->filter;
    switch (so->protocol) {
      case IPPROTO_TCP:
        if (cb.sf_connect_out) cb.sf_connect_out(cookie, so, &to);
        if (still_attached(so) && cb.sf_notify)
          cb.sf_notify(cookie, so, sock_evt_connecting, nullptr);
        break;
      case IPPROTO_UDP:
        if (id.connected && cb.sf_connect_out) cb.sf_connect_out(cookie, so, &to);
        if (still_attached(so) && cb.sf_notify) cb.sf_notify(cookie, so, sock_evt_bound, nullptr);
        hand_data(so, &to, payload, payload_len, true);
        break;
      default:
        hand_data(so, &to, payload, payload_len, true);
        break;
    }
  });
  t_procname.clear();
  // Still attached after its first callbacks: a TCP connection the core admitted (else it
  // detached it at once), which it carries from now on.
  const bool kept = so->attached;
  hold.unlock();
  g.lock();
  // The last filter may have left meanwhile and freed every socket (only this thread adds any).
  auto pos = std::find(g_objects.begin(), g_objects.end(), so);
  if (pos == g_objects.end()) return unknown;
  if (!accepted) {
    // Never the core's: nothing else holds it once it leaves the tables.
    auto at = g_by_cookie.find(id.cookie);
    if (at != g_by_cookie.end() && at->second == so) {
      at->second = nullptr;
      if (id.cookie >> 63) g_declined_icmp.insert(id.cookie);
    }
    g_objects.erase(pos);
    { std::lock_guard last(so->callbacks); }  // a caller that found it before has finished
    g.unlock();
    delete so;
    return declined;
  }
  if (type == SOCK_RAW) g_raw_ids[p.key.local_port] = id.cookie;
  g.unlock();
  if (!kept) return detached;
  if (p.key.protocol == IPPROTO_TCP) {
    // A user's filter notes the connection in the kernel's set of those it carries before its
    // first segment goes on: its segments after its program closes it come back by it.
    if (g_owner_uid.load() != 0) carried_open(p.key, id.cookie);
    // A connection being made: the monitor follows its handshake closely from now on.
    monitor_check_now();
  }
  return unknown;
}

void flows_on_injected(const uint8_t* packet, size_t len) {
  Parsed p;
  if (!parse(packet, len, &p) || p.key.protocol != IPPROTO_UDP) return;
  // Inbound: the destination is ours.
  FlowKey key{IPPROTO_UDP, p.key.remote_addr, p.key.remote_port, p.key.local_addr,
              p.key.local_port};
  SocketIdentity id;
  {
    // The flow the answer belongs to went out through the queue: its socket is known.
    std::lock_guard g(g_m);
    auto f = g_by_flow.find(key);
    if (f != g_by_flow.end()) id.cookie = f->second;
  }
  if (!id.cookie && !find_socket(key, &id)) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = p.key.local_addr;
  from.sin_port = htons(p.key.local_port);
  std::unique_lock g(g_m);
  auto it = g_by_cookie.find(id.cookie);
  if (it == g_by_cookie.end() || !it->second) return;
  socket_opaque* so = it->second;
  std::unique_lock hold(so->callbacks);
  g.unlock();
  as_callbacks(so, [&] { hand_data(so, &from, p.l4 + 8, p.l4_len - 8, false); });
}

bool receiving_flow(const uint8_t* p, size_t n, FlowKey* key) {
  Ipv4Header h;
  if (!ipv4_parse(p, n, &h) || h.later_fragment) return false;
  key->protocol = h.protocol;
  key->remote_addr = h.src;
  key->local_addr = h.dst;
  switch (h.protocol) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
      if (!h.has_ports) return false;
      key->remote_port = h.sport;
      key->local_port = h.dport;
      return true;
    case IPPROTO_ICMP:
      break;
    default:
      return false;
  }
  if (!h.has_icmp) return false;
  if (h.icmp_type == 0) {
    key->remote_port = 0;
    key->local_port = h.icmp_id;
    return true;
  }
  // An error: the packet it quotes went out from here.
  Ipv4Header q;
  if (!ipv4_parse(h.l4 + 8, h.l4_len - 8, &q, Ipv4Extent::kQuoted) || q.later_fragment)
    return false;
  key->protocol = q.protocol;
  key->local_addr = q.src;
  key->remote_addr = q.dst;
  switch (q.protocol) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
      if (!q.has_ports) return false;
      key->local_port = q.sport;
      key->remote_port = q.dport;
      return true;
    case IPPROTO_ICMP:
      if (!q.has_icmp || q.icmp_type != 8) return false;
      key->remote_port = 0;
      key->local_port = q.icmp_id;
      return true;
    default:
      return false;
  }
}

bool flows_inject_allowed(const uint8_t* packet, size_t len) {
  const uid_t served = g_owner_uid.load();
  if (served == 0) return true;  // root's filter serves every user
  FlowKey key{};
  if (!receiving_flow(packet, len, &key)) return false;
  uint64_t attached = 0;
  {
    // An attached socket is the served user's, alive until its destroy event is read: a TCP
    // connection's fields are its own until then (a segment for them reaches no other socket).
    // A datagram's port may be another socket's as soon as the attached one closed, which the
    // monitor may read only later: the kernel is asked below which socket takes it.
    std::lock_guard g(g_m);
    if (auto f = g_by_flow.find(key); f != g_by_flow.end()) {
      auto so = g_by_cookie.find(f->second);
      auto u = g_uid_of.find(f->second);
      if (so != g_by_cookie.end() && so->second && u != g_uid_of.end() && u->second == served) {
        if (key.protocol != IPPROTO_UDP) return true;
        attached = f->second;
      }
    }
  }
  SocketIdentity id;
  if (key.protocol == IPPROTO_ICMP) {
    // No ping socket: a raw one, which sees every ICMP message whatever is injected.
    return !find_ping_socket(key.local_port, &id) || id.uid == served;
  }
  // Which socket the kernel would hand it to, asked now: another user's may hold the ports of a
  // flow the served user closed a moment ago.
  if (find_socket(key, &id)) return id.cookie == attached || id.uid == served;
  // Nobody's: a closed connection's late segment is answered by the kernel (a reset, or its
  // TIME_WAIT, which holds no user's data); a datagram has no one to go to.
  return key.protocol == IPPROTO_TCP;
}

Served flows_packet_served(const uint8_t* packet, size_t len) {
  const uid_t served = g_owner_uid.load();
  if (served == 0) return Served::kServed;
  const PacketSocket socket = current_packet_socket();
  switch (socket.kind) {
    case PacketSocket::Kind::kUntold:
      return Served::kServed;
    case PacketSocket::Kind::kUser:
      return socket.uid == served ? Served::kServed : Served::kOtherUser;
    case PacketSocket::Kind::kNone:
      break;
  }
  Ipv4Header h;
  if (!ipv4_parse(packet, len, &h) || h.protocol != IPPROTO_TCP || !h.has_ports)
    return Served::kNever;
  return carried_socketless({IPPROTO_TCP, h.src, h.sport, h.dst, h.dport}) ? Served::kServed
                                                                           : Served::kNever;
}

bool flows_note_left_out(const uint8_t* packet, size_t len) {
  Parsed p;
  if (!parse(packet, len, &p)) return true;
  if (p.key.protocol != IPPROTO_TCP && p.key.protocol != IPPROTO_UDP) return true;
  {
    std::lock_guard g(g_m);
    uint64_t cookie = 0;
    uid_t uid = LeftOutFlows::kNoSocket;
    if (auto f = g_by_flow.find(p.key); f != g_by_flow.end()) {
      cookie = f->second;
      if (auto u = g_uid_of.find(cookie); u != g_uid_of.end()) uid = u->second;
    }
    // Only a flow whose socket is known and alive: a socket's end takes its flows out of the set,
    // and a flow noted without one (its socket gone before its packet was decided) would stay
    // for as long as anything sends on its ports, a new socket's packets included.
    if (cookie != 0 && g_by_cookie.count(cookie) &&
        g_left_out.note(p.key, cookie, uid, std::chrono::steady_clock::now())) {
      t_noted.push_back(p.key);
      return true;
    }
  }
  g_unnoted.fetch_add(1);
  return false;
}

void flows_left_out_sent() {
  if (t_noted.empty()) return;
  std::vector<FlowKey> gone;
  {
    std::lock_guard g(g_m);
    for (const FlowKey& key : t_noted)
      if (!g_left_out.holds(key)) gone.push_back(key);
  }
  t_noted.clear();
  if (int e = left_out_delete(gone); e != 0) {
    char line[120];
    std::snprintf(line, sizeof line, "tamseld removing a closed socket's flows failed: %d\n", e);
    kern_log_line(line);
  }
}

LeftOutCounts left_out_counts() {
  LeftOutCounts c;
  c.unnoted = g_unnoted.load();
  std::lock_guard g(g_m);
  c.noted = g_left_out.size();
  return c;
}

void set_left_out_limits(size_t per_user, size_t total) {
  std::lock_guard g(g_m);
  g_left_out.set_limits(per_user, total);
}

}  // namespace linux_backend

namespace {

// ---- The socket monitor: one thread that reads destroy events as they come and, once a second,
// the kernel's state of every attached TCP connection (Linux tells no socket filter of these).

constexpr auto kMonitorPeriod = std::chrono::seconds(1);
constexpr auto kHandshakePeriod = std::chrono::milliseconds(10);

struct Monitor {
  std::thread thread;
  int wake_fd = -1;
  int check_fd = -1;  // a check asked for now
  linux_backend::DestroyEvents events;
  bool resync = false;  // events were lost: compare with a dump at the next tick
};
std::mutex g_monitor_m;  // starts and stops; never taken with g_m held
Monitor* g_monitor = nullptr;

bool is_closing_state(uint8_t st) {
  switch (st) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_TIME_WAIT:
    case TCP_CLOSE:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// The connection got past its handshake at some time: a state only an established connection
// reaches, or a round-trip sample (a failed connect has none).
bool was_established(const linux_backend::DiagSocket& d) {
  return d.state == TCP_ESTABLISHED || (is_closing_state(d.state) && d.state != TCP_CLOSE) ||
         (d.has_info && d.srtt_us > 0);
}

// Inside the socket's callbacks: what changed since the last look. `d` null: the connection is
// gone from the kernel's tables.
void tell_tcp(socket_opaque* so, const linux_backend::DiagSocket* d) {
  const sflt_filter& cb = so->filter;
  if (d && d->has_info && d->srtt_us) so->last_srtt_us = d->srtt_us;
  if (d && d->has_bytes) {
    // The peer's FIN takes one sequence number of the received count.
    bool fin_in = d->state == TCP_CLOSE_WAIT || d->state == TCP_LAST_ACK ||
                  d->state == TCP_CLOSING || d->state == TCP_TIME_WAIT || d->state == TCP_CLOSE;
    uint64_t in = d->bytes_received - (fin_in && d->bytes_received ? 1 : 0);
    if (d->bytes_sent > so->bytes_out_told) {
      hand_count(so, &so->remote, d->bytes_sent - so->bytes_out_told, true);
      so->bytes_out_told = d->bytes_sent;
    }
    if (in > so->bytes_in_told) {
      hand_count(so, &so->remote, in - so->bytes_in_told, false);
      so->bytes_in_told = in;
    }
  }
  bool closing = !d || is_closing_state(d->state);
  if (!so->connected_told && d &&
      (d->state == TCP_ESTABLISHED || (closing && was_established(*d)))) {
    so->connected_told = true;
    if (still_attached(so) && cb.sf_notify)
      cb.sf_notify(so->filter_cookie, so, sock_evt_connected, nullptr);
  }
  if (closing && !so->closing_told) {
    so->closing_told = true;
    if (still_attached(so) && cb.sf_notify)
      cb.sf_notify(so->filter_cookie, so, sock_evt_closing, nullptr);
  }
}

// The socket is gone: its flows leave the left-out set (a new socket on the same ports is
// decided afresh), then its last news (TCP) and detach; its cached decision goes too.
void forget(uint64_t cookie, const linux_backend::DiagSocket* last) {
  // What the kernel's sets hold of it goes with the monitor's next transaction.
  if (g_owner_uid.load() != 0) {
    carried_close(cookie);
    std::lock_guard b(g_batch_m);
    linux_backend::dns_socket_closed(cookie, &g_batch);
  }
  std::unique_lock g(g_m);
  std::vector<linux_backend::FlowKey> noted = g_left_out.forget_socket(cookie);
  if (!noted.empty()) {
    std::lock_guard b(g_batch_m);
    linux_backend::left_out_queue_deletions(noted, &g_batch);
  }
  forget_flows(cookie);
  g_declined_icmp.erase(cookie);
  auto it = g_by_cookie.find(cookie);
  if (it == g_by_cookie.end()) return;
  socket_opaque* so = it->second;
  g_by_cookie.erase(it);
  if (!so) return;
  if (so->protocol == IPPROTO_ICMP)
    std::erase_if(g_raw_ids, [&](auto& e) { return e.second == cookie; });
  std::unique_lock hold(so->callbacks);
  g.unlock();
  if (so->attached && so->protocol == IPPROTO_TCP) as_callbacks(so, [&] { tell_tcp(so, last); });
  run_detach(so);
  so->retired = true;
  hold.unlock();
  // Only this thread frees sockets while filters are registered: `so` is still here.
  g.lock();
  auto pos = std::find(g_objects.begin(), g_objects.end(), so);
  if (pos == g_objects.end()) return;
  g_objects.erase(pos);
  g_closed.push_back({so, std::chrono::steady_clock::now()});
}

// Frees the closed sockets kept long enough.
void free_closed() {
  std::vector<socket_opaque*> gone;
  {
    std::lock_guard g(g_m);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(g_closed, [&](const Closed& c) {
      if (now - c.since < kClosedKept) return false;
      gone.push_back(c.so);
      return true;
    });
  }
  for (socket_opaque* so : gone) {
    { std::lock_guard last(so->callbacks); }  // a late detach of the core's has finished
    delete so;
  }
}

std::vector<socket_opaque*> monitored(uint8_t protocol) {
  std::lock_guard g(g_m);
  std::vector<socket_opaque*> out;
  for (socket_opaque* so : g_objects)
    if (so->protocol == protocol && !so->retired) out.push_back(so);
  return out;
}

// Looks at every attached TCP connection, or only at those still in their handshake; true when
// some handshake is still going on afterwards.
bool check_tcp(bool handshakes_only) {
  bool pending = false;
  for (socket_opaque* so : monitored(IPPROTO_TCP)) {
    if (handshakes_only) {
      std::lock_guard hold(so->callbacks);
      if (so->connected_told || so->closing_told) continue;
    }
    linux_backend::FlowKey key{IPPROTO_TCP, so->local.sin_addr.s_addr, ntohs(so->local.sin_port),
                               so->remote.sin_addr.s_addr, ntohs(so->remote.sin_port)};
    linux_backend::DiagSocket d;
    // A tuple now held by another socket is this one gone.
    bool found = linux_backend::tcp_lookup(key, &d) && d.cookie == so->socket_cookie;
    if (!found) {
      forget(so->socket_cookie, nullptr);
      continue;
    }
    std::lock_guard hold(so->callbacks);
    if (!so->attached) {
      so->retired = true;
      continue;
    }
    as_callbacks(so, [&] { tell_tcp(so, &d); });
    pending = pending || (so->attached && !so->connected_told && !so->closing_told);
  }
  return pending;
}

// Ping and raw sockets have no destroy events: gone from /proc/net is gone, attached or declined.
void check_icmp() {
  auto sockets = monitored(IPPROTO_ICMP);
  std::vector<uint64_t> declined;
  {
    std::lock_guard g(g_m);
    declined.assign(g_declined_icmp.begin(), g_declined_icmp.end());
  }
  if (sockets.empty() && declined.empty()) return;
  std::vector<uint64_t> open = linux_backend::icmp_socket_inodes();
  std::unordered_set<uint64_t> alive(open.begin(), open.end());
  for (socket_opaque* so : sockets)
    if (!alive.count(so->inode)) forget(so->socket_cookie, nullptr);
  for (uint64_t cookie : declined)
    if (!alive.count(cookie & ~(1ull << 63))) forget(cookie, nullptr);
}

// While some user's flows were refused a place in the left-out set: the flows that went idle
// there (which the daemon is not told of) are found by listing it, at most every few seconds.
void list_left_out(bool asked) {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last{};  // the monitor's thread only
  {
    std::lock_guard g(g_m);
    if (!g_left_out.pressed()) return;
  }
  const auto now = Clock::now();
  if (!asked && last != Clock::time_point{} && now - last < std::chrono::seconds(5)) return;
  last = now;
  std::vector<linux_backend::FlowKey> listed;
  if (!linux_backend::left_out_list(&listed)) return;
  std::unordered_set<linux_backend::FlowKey, linux_backend::FlowKeyHash, linux_backend::FlowKeyEq>
      held(listed.begin(), listed.end());
  std::lock_guard g(g_m);
  // A flow noted just before the listing may not have reached the set yet: its verdict goes at
  // the end of its batch.
  g_left_out.keep_listed([&](const linux_backend::FlowKey& k) { return held.count(k) != 0; },
                         now - std::chrono::seconds(1));
}

// After lost events: every cached socket that no dump shows any more is gone.
void resync() {
  std::unordered_set<uint64_t> alive;
  bool ok = true;
  for (uint8_t proto : {IPPROTO_TCP, IPPROTO_UDP})
    ok = linux_backend::dump_sockets(
             proto, [&](const linux_backend::DiagSocket& d) { alive.insert(d.cookie); }) &&
         ok;
  if (!ok) return;
  std::vector<uint64_t> gone;
  {
    std::lock_guard g(g_m);
    for (auto& [cookie, so] : g_by_cookie)
      if (!(cookie >> 63) && !alive.count(cookie)) gone.push_back(cookie);
  }
  for (uint64_t c : gone) forget(c, nullptr);
}

void monitor_loop(Monitor* m) {
  using Clock = std::chrono::steady_clock;
  linux_backend::diag_keep_socket_open();
  auto next = Clock::now() + kMonitorPeriod;
  // A closer look at connections being made, while there are any.
  bool following = false;
  Clock::time_point handshakes{};
  for (;;) {
    auto now = Clock::now();
    auto until = following ? std::min(next, handshakes) : next;
    int wait_ms =
        until > now
            ? static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
                  1
            : 0;
    // The events' descriptor last: -1 when they are unavailable (or held back), which poll skips.
    const int events_fd = g_hold_events.load() ? -1 : m->events.fd();
    pollfd p[3] = {{m->wake_fd, POLLIN, 0}, {m->check_fd, POLLIN, 0}, {events_fd, POLLIN, 0}};
    int n = ::poll(p, 3, wait_ms);
    if (n < 0 && errno != EINTR) return;
    if (p[0].revents & POLLIN) return;
    if ((p[2].revents & (POLLIN | POLLERR)) && !g_hold_events.load()) {
      // Every end waiting is read first, each costing no more than the tables' upkeep; what the
      // kernel's sets held of those sockets goes after, in one transaction.
      if (!m->events.read([](const linux_backend::DiagSocket& d) { forget(d.cookie, &d); }))
        m->resync = true;
      commit_batch();
    }
    bool asked = false;
    if (p[1].revents & POLLIN) {
      uint64_t count;
      asked = ::read(m->check_fd, &count, sizeof count) == sizeof count;
    }
    now = Clock::now();
    bool pending;
    if (now >= next || asked) {
      next = std::max(next + kMonitorPeriod, now);
      pending = check_tcp(false);
      check_icmp();
      free_closed();
      list_left_out(asked);
      // Lost events, or none to read at all: a dump tells which sockets are gone.
      if (m->resync || m->events.fd() < 0) {
        m->resync = false;
        resync();
      }
      commit_batch();
    } else if (following && now >= handshakes) {
      pending = check_tcp(true);
      commit_batch();
    } else {
      continue;
    }
    // "Connected" reports the time the handshake took: it is looked for more often.
    following = pending;
    handshakes = now + kHandshakePeriod;
  }
}

void monitor_start() {
  std::lock_guard g(g_monitor_m);
  if (g_monitor) return;
  auto* m = new Monitor;
  m->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  m->check_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (int e = m->events.open(); e != 0) {
    // Without the events UDP sockets are found gone only by a dump at each tick.
    char line[120];
    std::snprintf(line, sizeof line, "tamseld socket destroy events unavailable: %d\n", e);
    kern_log_line(line);
  }
  m->thread = std::thread(monitor_loop, m);
  g_monitor = m;
}

// Joins the monitor: no callback of it runs after this returns.
void monitor_stop() {
  Monitor* m;
  {
    std::lock_guard g(g_monitor_m);
    m = g_monitor;
    g_monitor = nullptr;
  }
  if (!m) return;
  uint64_t one = 1;
  if (::write(m->wake_fd, &one, sizeof one) < 0) {
  }
  m->thread.join();
  ::close(m->wake_fd);
  ::close(m->check_fd);
  delete m;
}

}  // namespace

namespace linux_backend {

void set_listed_names_source(std::vector<std::string> (*source)()) {
  std::lock_guard g(g_m);
  g_listed_names = source;
}

void set_protocol_switch_source(bool (*source)(uint8_t protocol)) {
  std::lock_guard g(g_m);
  g_protocol_on = source;
}

void set_owner_uid(uid_t uid) { g_owner_uid.store(uid); }

uid_t owner_uid() { return g_owner_uid.load(); }

void set_passed_flows_settled(bool on) { g_passed_settled.store(on); }

void set_queries_need_no_owner(bool on) { g_queries_ownerless.store(on); }

void monitor_hold_destroy_events(bool hold) {
  g_hold_events.store(hold);
  monitor_check_now();  // the monitor polls again at once, with the events or without
}

void monitor_check_now() {
  std::lock_guard g(g_monitor_m);
  uint64_t one = 1;
  if (g_monitor && ::write(g_monitor->check_fd, &one, sizeof one) < 0) {
  }
}

void decline_existing_sockets(bool tcp, bool udp, bool icmp) {
  std::vector<uint64_t> cookies;
  auto take = [&](const DiagSocket& d) { cookies.push_back(d.cookie); };
  if (tcp) dump_sockets(IPPROTO_TCP, take);
  if (udp) dump_sockets(IPPROTO_UDP, take);
  if (icmp)
    for (uint64_t inode : icmp_socket_inodes()) cookies.push_back(icmp_cookie(inode));
  std::lock_guard g(g_m);
  for (uint64_t c : cookies) remember_declined(c);
}

}  // namespace linux_backend

errno_t sflt_register(const sflt_filter* filter, int, int type, int protocol) {
  {
    std::lock_guard g(g_m);
    for (auto& r : g_filters)
      if (r.f.sf_handle == filter->sf_handle) return EEXIST;
    g_filters.push_back({*filter, type, protocol});
  }
  monitor_start();
  return 0;
}

errno_t sflt_unregister(sflt_handle handle) {
  sflt_filter found{};
  bool last = false;
  {
    std::lock_guard g(g_m);
    auto it = g_filters.begin();
    while (it != g_filters.end() && it->f.sf_handle != handle) ++it;
    if (it == g_filters.end()) return ENOENT;
    found = it->f;
    g_filters.erase(it);
    // Waits for each socket's callbacks in flight, then detaches it.
    for (socket_opaque* so : g_objects) {
      std::lock_guard hold(so->callbacks);
      if (so->filter.sf_handle == handle) run_detach(so);
    }
    last = g_filters.empty();
  }
  if (last) {
    // Nothing can reach a socket any more once the monitor is joined: no filter, so no
    // callback and no detach.
    monitor_stop();
    std::lock_guard g(g_m);
    if (g_filters.empty()) {
      for (socket_opaque* so : g_objects) delete so;
      g_objects.clear();
      g_by_cookie.clear();
      g_declined_icmp.clear();
      g_by_flow.clear();
      g_flows_of.clear();
      g_uid_of.clear();
      g_left_out.clear();
      linux_backend::g_resolutions.clear();
      for (const Closed& c : g_closed) delete c.so;
      g_closed.clear();
      g_raw_ids.clear();
    }
  }
  if (last) {
    // Nothing is carried nor redirected for the user any more: what the kernel's sets hold of
    // its connections and queries goes (the monitor that would have read their ends is gone).
    carried_clear();
    linux_backend::dns_forget_queries();
    commit_batch();
  }
  if (found.sf_unregistered) found.sf_unregistered(handle);
  return 0;
}

errno_t sflt_detach(socket_t so, sflt_handle handle) {
  if (!so || !so->filtered) return EINVAL;
  if (so->in_callbacks.load() == std::this_thread::get_id()) {
    // Inside this socket's own callback: after it returns.
    if (!so->attached || so->filter.sf_handle != handle) return ENOENT;
    so->detach_pending = true;
    return 0;
  }
  std::lock_guard hold(so->callbacks);
  if (!so->attached || so->filter.sf_handle != handle) return ENOENT;
  run_detach(so);
  return 0;
}

void proc_selfname(char* buf, int size) {
  if (size <= 0) return;
  size_t n = std::min(t_procname.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buf, t_procname.data(), n);
  buf[n] = 0;
}

errno_t sock_getsockname(socket_t so, sockaddr_in* out) {
  if (!so || !so->filtered) return EINVAL;
  *out = so->local;
  return 0;
}

errno_t sock_tcp_info(socket_t so, tcp_conn_info* out) {
  if (!so || !so->filtered || !out) return EINVAL;
  if (so->protocol != IPPROTO_TCP) return EOPNOTSUPP;
  linux_backend::FlowKey key{IPPROTO_TCP, so->local.sin_addr.s_addr, ntohs(so->local.sin_port),
                             so->remote.sin_addr.s_addr, ntohs(so->remote.sin_port)};
  linux_backend::TcpTimes t;
  if (!linux_backend::tcp_times(key, &t)) {
    // Gone from the kernel's tables: the last time seen stands for it.
    t.srtt_us = so->last_srtt_us;
    if (!t.srtt_us) return ENOTCONN;
  }
  // Linux keeps no separate last sample; its smoothed time stands for both.
  out->srtt_ms = t.srtt_us / 1000;
  out->rtt_ms = out->srtt_ms;
  return 0;
}

}  // namespace platform::kern
