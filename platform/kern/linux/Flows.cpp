#include "Flows.h"

#include <netinet/in.h>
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
#include "IngressGate.h"
#include "Ipv4.h"
#include "LeftOut.h"
#include "Monitor.h"
#include "Owners.h"
#include "PingTable.h"
#include "QueueLoop.h"
#include "ReadTogether.h"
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
// A test hook: every answer goes in unchecked by the daemon, so that a test sees the kernel's own
// check alone.
std::atomic<bool> g_skip_socket_check{false};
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

// The ping socket an echo request went out from. A user's filter has only that user's requests
// queued (the chain's rule on the socket's user): a recent reading showing the id theirs alone
// answers.
namespace {
Receiver find_echo_ping_socket(uint16_t echo_id, uint32_t local_addr, SocketIdentity* out) {
  const uid_t served = g_owner_uid.load();
  return served == 0 ? find_ping_socket(echo_id, local_addr, out)
                     : find_served_ping_socket(echo_id, local_addr, served, out);
}
}  // namespace

bool flows_known(const FlowKey& key) {
  {
    std::lock_guard g(g_m);
    if (g_filters.empty()) return true;  // nothing to look up for
    if (key.protocol != IPPROTO_ICMP) {
      if (ownerless_query(key)) return true;
      auto f = g_by_flow.find(key);
      return f != g_by_flow.end() && g_by_cookie.count(f->second);
    }
    // Echo requests: a ping socket is found at once (the queue's read shares one reading of
    // /proc/net/icmp), and so is an attached raw socket; only a raw socket's owner, a walk over
    // processes, is looked for off the queue's thread.
    sflt_filter unused;
    if (g_raw_ids.count(key.local_port) || !filter_for(SOCK_RAW, IPPROTO_ICMP, &unused))
      return true;
  }
  SocketIdentity id;
  return !protocol_on(IPPROTO_ICMP) ||
         find_echo_ping_socket(key.local_port, key.local_addr, &id) != Receiver::kNone;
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

namespace {

// What a packet at the output queue may mean for its flow, once its socket is known.
const OutputFate kUndecided{};
// Attached once, no longer: the filters decided its flows (they leave the queue once passed).
const OutputFate kDetached{false, true};
// The socket is not the filters' for the rest of its life: its flow leaves the queue, but for
// queries to resolvers, which the IPv4 filter looks at whoever sends them.
OutputFate declined_fate(const FlowKey& key) {
  return {!(key.protocol == IPPROTO_UDP && key.remote_port == 53), true};
}

bool filters_registered() {
  std::lock_guard g(g_m);
  return !g_filters.empty();
}

// The socket an outgoing packet came from, as found for its flow.
struct OutputSocket {
  SocketIdentity id;
  int type = 0;         // as the filters register: SOCK_STREAM, SOCK_DGRAM or SOCK_RAW
  pid_t owner = 0;      // a raw socket's holder, found with it
  bool cached = false;  // from the flow table: its decision is known
  bool looked = false;  // its owner was looked for already: `name`
  std::string name;
};

// An echo request's socket: a ping socket, else a raw one whose holder is looked for (off the
// queue's thread while the packet waited, or now). false: none the filters could take.
bool find_echo_socket(const Parsed& p, OutputSocket* s) {
  s->type = type_of(IPPROTO_ICMP);
  switch (find_echo_ping_socket(p.key.local_port, p.key.local_addr, &s->id)) {
    case Receiver::kFound:
      return true;
    case Receiver::kUnsure:
      // Ping sockets of more than one user on the id (or a table that could not be read): its
      // answers could reach any of them, so none is served.
      return false;
    case Receiver::kNone:
      break;
  }
  {
    std::lock_guard g(g_m);
    // An attached raw socket learns only its first destination: nothing more to find.
    if (g_raw_ids.count(p.key.local_port)) return false;
    sflt_filter unused;
    if (!filter_for(SOCK_RAW, IPPROTO_ICMP, &unused)) return false;
  }
  if (!protocol_on(IPPROTO_ICMP)) return false;
  s->type = SOCK_RAW;
  Resolution r;
  if (take_resolution(p.key, &r)) {
    if (!r.found) return false;
    s->id = r.id;
    s->looked = true;
    s->name = std::move(r.name);
    return true;
  }
  const uid_t any_user = g_owner_uid.load() == 0 ? kAnyUid : g_owner_uid.load();
  return find_raw_icmp_socket(p.key.local_port, raw_icmp_scope(), &s->id, &s->owner, any_user);
}

// A TCP or UDP flow's socket: a flow seen before costs no lookup; a new one's socket is looked up
// (off the queue's thread while the packet waited, or now) and remembered for the flow.
bool find_flow_socket(const Parsed& p, OutputSocket* s) {
  s->type = type_of(p.key.protocol);
  {
    std::lock_guard g(g_m);
    auto f = g_by_flow.find(p.key);
    if (f != g_by_flow.end() && g_by_cookie.count(f->second)) {
      s->id.cookie = f->second;
      s->cached = true;
      return true;
    }
  }
  if (ownerless_query(p.key)) return false;
  Resolution r;
  if (take_resolution(p.key, &r)) {
    if (!r.found) return false;
    s->id = r.id;
    if (r.looked) {
      s->looked = true;
      s->name = std::move(r.name);
    }
  } else if (!find_socket(p.key, &s->id)) {
    return false;
  }
  std::lock_guard g(g_m);
  remember_flow(p.key, s->id.cookie, s->id.uid);
  return true;
}

sockaddr_in remote_of(const FlowKey& key) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = key.remote_addr;
  to.sin_port = htons(key.remote_port);
  return to;
}

// What the filters are handed as data: a datagram's payload, an echo request whole.
struct Data {
  const uint8_t* bytes;
  size_t len;
};
Data data_of(const Parsed& p) {
  if (p.key.protocol == IPPROTO_UDP) return {p.l4 + 8, p.l4_len - 8};
  return {p.l4, p.l4_len};
}

// A socket the filters decided before (`so` null: declined). g_m held by `g`, released here. A
// known UDP socket's every datagram is data out (new destinations become new flows).
OutputFate decided_socket_fate(socket_opaque* so, std::unique_lock<std::mutex>& g,
                               const Parsed& p) {
  if (!so) return declined_fate(p.key);
  std::unique_lock hold(so->callbacks);
  g.unlock();
  if (p.key.protocol == IPPROTO_UDP) {
    const sockaddr_in to = remote_of(p.key);
    const Data data = data_of(p);
    as_callbacks(so, [&] { hand_data(so, &to, data.bytes, data.len, true); });
  }
  return still_attached(so) ? kUndecided : kDetached;
}

// A TCP connection is taken from its first segment only (one opened before the filters looked
// stays outside), and only the served user's sockets are.
bool may_take(const Parsed& p, const OutputSocket& s) {
  return (p.key.protocol != IPPROTO_TCP || p.syn) && user_admitted(s.id.uid);
}

// The name the filters are given for a new socket; empty: declined. With the protocol's switch
// off the filters decline any socket: no owner is looked for. A process gone meanwhile, or one
// the filter doesn't list, is a miss: the socket is then never attached.
std::string new_socket_name(const Parsed& p, const OutputSocket& s) {
  if (s.looked) return s.name;
  if (!protocol_on(p.key.protocol)) return {};
  if (s.type == SOCK_RAW) return s.owner ? listed_name(s.owner, raw_icmp_scope()) : std::string();
  OwnerScope scope = current_scope();
  return name_for(s.owner ? s.owner : find_owner(s.id.inode, scope, s.id.uid), scope);
}

socket_opaque* make_socket(const Parsed& p, const OutputSocket& s) {
  auto* so = new socket_opaque;
  so->filtered = true;
  so->protocol = p.key.protocol;
  so->socket_cookie = s.id.cookie;
  so->inode = s.id.inode;
  so->local.sin_family = AF_INET;
  so->local.sin_addr.s_addr = p.key.local_addr;
  so->local.sin_port = htons(p.key.local_port);
  so->remote = remote_of(p.key);
  return so;
}

// The filters' attach and first callbacks, as the process named `name` (proc_selfname): a TCP
// connection being made, a datagram socket bound (and connected) with its first datagram out,
// an echo request out. Whether the filter accepted the socket.
bool first_callbacks(socket_opaque* so, const Parsed& p, const OutputSocket& s,
                     const std::string& name) {
  const sockaddr_in to = remote_of(p.key);
  const Data data = data_of(p);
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
        if (s.id.connected && cb.sf_connect_out) cb.sf_connect_out(cookie, so, &to);
        if (still_attached(so) && cb.sf_notify) cb.sf_notify(cookie, so, sock_evt_bound, nullptr);
        hand_data(so, &to, data.bytes, data.len, true);
        break;
      default:
        hand_data(so, &to, data.bytes, data.len, true);
        break;
    }
  });
  t_procname.clear();
  return accepted;
}

// Attaches the filters to a new socket and hands them its first packet.
OutputFate attach(const Parsed& p, const OutputSocket& s, const std::string& name) {
  socket_opaque* so = make_socket(p, s);
  std::unique_lock g(g_m);
  if (!filter_for(s.type, p.key.protocol, &so->filter) || g_by_cookie.count(s.id.cookie)) {
    delete so;
    return kUndecided;
  }
  std::unique_lock hold(so->callbacks);
  g_by_cookie[s.id.cookie] = so;
  g_objects.push_back(so);
  g.unlock();
  const bool accepted = first_callbacks(so, p, s, name);
  // Still attached after its first callbacks: a TCP connection the core admitted (else it
  // detached it at once), which it carries from now on.
  const bool kept = so->attached;
  hold.unlock();
  g.lock();
  // The last filter may have left meanwhile and freed every socket (only this thread adds any).
  auto pos = std::find(g_objects.begin(), g_objects.end(), so);
  if (pos == g_objects.end()) return kUndecided;
  if (!accepted) {
    // Never the core's: nothing else holds it once it leaves the tables.
    auto at = g_by_cookie.find(s.id.cookie);
    if (at != g_by_cookie.end() && at->second == so) {
      at->second = nullptr;
      if (s.id.cookie >> 63) g_declined_icmp.insert(s.id.cookie);
    }
    g_objects.erase(pos);
    { std::lock_guard last(so->callbacks); }  // a caller that found it before has finished
    g.unlock();
    delete so;
    return declined_fate(p.key);
  }
  if (s.type == SOCK_RAW) g_raw_ids[p.key.local_port] = s.id.cookie;
  g.unlock();
  if (!kept) return kDetached;
  if (p.key.protocol == IPPROTO_TCP) {
    // A user's filter notes the connection in the kernel's set of those it carries before its
    // first segment goes on: its segments after its program closes it come back by it.
    if (g_owner_uid.load() != 0) carried_open(p.key, s.id.cookie);
    // A connection being made: the monitor follows its handshake closely from now on.
    monitor_check_now();
  }
  return kUndecided;
}

}  // namespace

OutputFate flows_on_output(const uint8_t* packet, size_t len) {
  Parsed p;
  if (!parse(packet, len, &p) || !filters_registered()) return kUndecided;
  OutputSocket s;
  const bool found =
      p.key.protocol == IPPROTO_ICMP ? find_echo_socket(p, &s) : find_flow_socket(p, &s);
  if (!found) return kUndecided;
  std::unique_lock g(g_m);
  if (auto it = g_by_cookie.find(s.id.cookie); it != g_by_cookie.end())
    return decided_socket_fate(it->second, g, p);
  if (s.cached) return kUndecided;  // forgotten meanwhile: the socket is gone
  sflt_filter unused;
  if (!filter_for(s.type, p.key.protocol, &unused)) return kUndecided;
  if (!may_take(p, s)) {
    remember_declined(s.id.cookie);
    return declined_fate(p.key);
  }
  g.unlock();
  // The owner, without the lock: /proc walks are slow.
  const std::string name = new_socket_name(p, s);
  if (name.empty()) {
    g.lock();
    remember_declined(s.id.cookie);
    return declined_fate(p.key);
  }
  return attach(p, s, name);
}

void flows_on_injected(const uint8_t* packet, size_t len, uint64_t receiver) {
  Parsed p;
  if (!receiver || !parse(packet, len, &p) || p.key.protocol != IPPROTO_UDP) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = p.key.local_addr;
  from.sin_port = htons(p.key.local_port);
  std::unique_lock g(g_m);
  auto it = g_by_cookie.find(receiver);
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

namespace {
// The socket the filter attached for a flow: any user's for root's filter (`served` 0), else
// only the served user's; 0 when none.
bool is_echo_reply(const uint8_t* packet, size_t len) {
  Ipv4Header h;
  return ipv4_parse(packet, len, &h) && h.protocol == IPPROTO_ICMP && h.has_icmp &&
         h.icmp_type == 0;
}

uint64_t attached_socket(const FlowKey& key, uid_t served) {
  std::lock_guard g(g_m);
  auto f = g_by_flow.find(key);
  if (f == g_by_flow.end()) return 0;
  if (served == 0) return f->second;
  auto so = g_by_cookie.find(f->second);
  auto u = g_uid_of.find(f->second);
  return so != g_by_cookie.end() && so->second && u != g_uid_of.end() && u->second == served
             ? f->second
             : 0;
}
}  // namespace

bool flows_inject_allowed(const uint8_t* packet, size_t len, uint32_t device, uint64_t* receiver) {
  uint64_t ignored = 0;
  if (!receiver) receiver = &ignored;
  *receiver = 0;
  const uid_t served = g_owner_uid.load();
  FlowKey key{};
  // Root's filter serves every user.
  if (!receiving_flow(packet, len, &key)) return served == 0;
  const uint8_t protocol = packet[9];  // the answer's own, not the one an ICMP error quotes
  if (served == 0) {
    // Only a datagram's socket is told of it.
    if (protocol == IPPROTO_UDP) *receiver = attached_socket(key, 0);
    return true;
  }
  // A TCP segment or an echo reply (not an ICMP error, which the stack hands to its socket
  // without the socket's receive path) meets the kernel's own check at delivery while the gate is
  // attached: no lookup of the daemon's need stand before it (an echo reply's would read the ping
  // table, whose cost grows with every user's ping sockets). A datagram's lookup stays, as a
  // first line.
  if ((protocol == IPPROTO_TCP || is_echo_reply(packet, len)) && ingress_gate_active()) return true;
  // The socket the filter attached for the flow, if the served user's: the kernel may name it
  // below. Whether it still holds the fields is the kernel's word alone, asked for every answer
  // (a connection's end is read late, or never, when any user floods the destroy events).
  const uint64_t attached = attached_socket(key, served);
  *receiver = attached;
  if (g_skip_socket_check.load(std::memory_order_relaxed)) return true;
  // Answers read together share a check among the few writes of a flow that follow it back to
  // back (see ReadTogether.h).
  bool allowed = false;
  if (linux_backend::read_together_known(key, attached, &allowed, receiver)) return allowed;
  SocketIdentity id;
  if (key.protocol == IPPROTO_ICMP) {
    // No ping socket: a raw one, which sees every ICMP message whatever is injected. Ping
    // sockets of more than one user on the id, any of which delivery may choose (one bound to
    // a device is passed over for the next), or a table that could not be read: nothing goes in.
    switch (find_ping_socket(key.local_port, key.local_addr, &id)) {
      case Receiver::kNone:
        allowed = true;
        break;
      case Receiver::kFound:
        allowed = id.uid == served;
        break;
      case Receiver::kUnsure:
        allowed = false;
        break;
    }
  } else {
    // Which socket the kernel would hand it to on the device, asked now: another user's may hold
    // the fields of a flow the served user closed a moment ago.
    switch (find_receiving_socket(key, device, &id)) {
      case Receiver::kFound:
        allowed = id.cookie == attached || id.uid == served;
        if (allowed) *receiver = id.cookie;
        break;
      case Receiver::kUnsure:
        // Delivery may not be the kernel's answer, or there was no answer (a lookup that failed).
        allowed = false;
        break;
      case Receiver::kNone:
        // The kernel's word that nobody's socket takes it: a closed connection's late segment is
        // answered by the kernel (a reset, or its TIME_WAIT, which holds no user's data); a
        // datagram has no one to go to.
        allowed = key.protocol == IPPROTO_TCP;
        break;
    }
  }
  linux_backend::read_together_note(key, attached, allowed, *receiver);
  return allowed;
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
  return linux_backend::carried_socketless({IPPROTO_TCP, h.src, h.sport, h.dst, h.dport},
                                           socket.device)
             ? Served::kServed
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

namespace linux_backend {

// ---- The socket tables as the monitor reads and ends them.

namespace {
// Whether an ended socket may be one a check found for an answer: the served user's (the event
// tells its user), or one whose user is not known here. Root's filter: every socket.
bool may_be_served(uint64_t cookie, const DiagSocket* last) {
  const uid_t served = g_owner_uid.load();
  if (served == 0) return true;
  if (last) return last->uid == served;
  std::lock_guard g(g_m);
  auto u = g_uid_of.find(cookie);
  return u == g_uid_of.end() || u->second == served;
}
}  // namespace

void socket_ended(uint64_t cookie, const DiagSocket* last) {
  // A check an answer shares no longer holds: the socket it found may be this one. Another
  // user's sockets' ends leave it as it is: such a check never found theirs.
  if (may_be_served(cookie, last)) read_together_socket_ended();
  // What the kernel's sets hold of it goes with the monitor's next transaction.
  if (g_owner_uid.load() != 0) {
    EndBatch batch = end_batch();
    carried_close(cookie, &batch.removals, &batch.additions);
    dns_socket_closed(cookie, &batch.removals);
  }
  std::unique_lock g(g_m);
  std::vector<FlowKey> noted = g_left_out.forget_socket(cookie);
  if (!noted.empty()) left_out_queue_deletions(noted, &end_batch().removals);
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
  if (so->attached && so->protocol == IPPROTO_TCP)
    as_callbacks(so, [&] { monitor_tell_tcp(so, last); });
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

void free_closed_sockets() {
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

std::vector<socket_opaque*> attached_sockets(uint8_t protocol) {
  std::lock_guard g(g_m);
  std::vector<socket_opaque*> out;
  for (socket_opaque* so : g_objects)
    if (so->protocol == protocol && !so->retired) out.push_back(so);
  return out;
}

std::vector<uint64_t> declined_icmp_sockets() {
  std::lock_guard g(g_m);
  return {g_declined_icmp.begin(), g_declined_icmp.end()};
}

std::vector<uint64_t> known_diag_sockets() {
  std::lock_guard g(g_m);
  std::vector<uint64_t> out;
  for (auto& [cookie, so] : g_by_cookie)
    if (!(cookie >> 63)) out.push_back(cookie);
  return out;
}

bool left_out_pressed() {
  std::lock_guard g(g_m);
  return g_left_out.pressed();
}

void left_out_keep_listed(const std::vector<FlowKey>& listed,
                          std::chrono::steady_clock::time_point noted_before) {
  std::unordered_set<FlowKey, FlowKeyHash, FlowKeyEq> held(listed.begin(), listed.end());
  std::lock_guard g(g_m);
  g_left_out.keep_listed([&](const FlowKey& k) { return held.count(k) != 0; }, noted_before);
}

void set_listed_names_source(std::vector<std::string> (*source)()) {
  std::lock_guard g(g_m);
  g_listed_names = source;
}

void set_protocol_switch_source(bool (*source)(uint8_t protocol)) {
  std::lock_guard g(g_m);
  g_protocol_on = source;
}

void set_owner_uid(uid_t uid) { g_owner_uid.store(uid); }

void flows_skip_socket_check(bool skip) { g_skip_socket_check.store(skip); }

uid_t owner_uid() { return g_owner_uid.load(); }

void set_passed_flows_settled(bool on) { g_passed_settled.store(on); }

void set_queries_need_no_owner(bool on) { g_queries_ownerless.store(on); }

void decline_existing_sockets(bool tcp, bool udp, bool icmp) {
  std::vector<uint64_t> cookies;
  auto take = [&](const DiagSocket& d) { cookies.push_back(d.cookie); };
  if (tcp) dump_sockets(IPPROTO_TCP, take);
  if (udp) dump_sockets(IPPROTO_UDP, take);
  std::vector<uint64_t> icmp_inodes;
  if (icmp && icmp_socket_inodes(&icmp_inodes))
    for (uint64_t inode : icmp_inodes) cookies.push_back(icmp_cookie(inode));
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
  // No filter without the monitor: nothing else reads its sockets' ends.
  if (errno_t e = linux_backend::monitor_start(); e != 0) {
    std::lock_guard g(g_m);
    std::erase_if(g_filters, [&](const auto& r) { return r.f.sf_handle == filter->sf_handle; });
    return e;
  }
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
    linux_backend::monitor_stop();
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
    // The closed connections' entries queued again for their TIME_WAIT go first: sent after the
    // flush, they would bring entries back past the session.
    linux_backend::end_batch_drop_additions();
    linux_backend::carried_clear();
    linux_backend::dns_forget_queries();
    linux_backend::end_batch_commit();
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
