// The pieces of the Linux back end that the daemon and the tests reach directly.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Owners.h"

struct nlmsghdr;

namespace platform::kern::linux_backend {

// Marks of the filter's own UDP sockets: the output chain lets them pass untouched.
inline constexpr uint32_t kServerSocketMark = 0x35500000;
inline constexpr uint32_t kServerSocketMarkMask = 0xffff0000;
// A flow of a socket the filters declined: set on its first packet by the output queue's verdict,
// which sends the packet once more through the output chain; there the chain notes its flow in
// the left-out set (kLeftOutSet), whose later packets then pass without queueing. A packet with
// this mark leaves the output chain at its first rules, noted or not: a packet the queue decided
// never enters it again.
inline constexpr uint32_t kLeftOutMark = 0x00800000;
// A query of the served user's that a user's filter let on: set by the output queue's verdict,
// which sends the query (as it now leaves, redirected or not) once more through the output chain;
// there the chain notes it in the askers' set (kAskersSet) and takes the mark off again.
inline constexpr uint32_t kAskedMark = 0x00400000;
inline constexpr uint16_t kOutputQueue = 3550;
inline constexpr uint16_t kInputQueue = 3551;
// The device answers are injected through; its packets skip connection tracking.
inline constexpr char kInjectDevice[] = "tamsel0";
// The left-out flows: keyed by address, protocol, port, address, port; each packet of the flow
// renews its entry, which goes after this long idle (its next packet is then decided again),
// with a new TCP connection on the same ports, or when its socket closes. No user has more than
// its share noted (LeftOut.h); a flow beyond it goes on unnoted, decided by the daemon each time.
inline constexpr char kLeftOutSet[] = "tamsel_left_out";
inline constexpr unsigned kLeftOutSetSize = 131072;
inline constexpr unsigned kLeftOutUserShare = kLeftOutSetSize / 8;
inline constexpr unsigned kLeftOutSeconds = 120;
// A user's filter queues only the answers to the queries of its user that the daemon let on: the
// chain notes each such query (its verdict carries kAskedMark) by its local address and port,
// the resolver it went to and its id, and queues only an answer from there, to there, with that
// id. An entry goes when the daemon reads its socket's end, or after this long; at most so many
// at once (a full set costs only its user's answers their restore).
inline constexpr char kAskersSet[] = "tamsel_dns_askers";
inline constexpr unsigned kAskersSetSize = 8192;
inline constexpr unsigned kAskersSeconds = 10;
// The set's key of a query, as the chain builds it (saddr . sport . daddr . DNS id, each field in
// a register of 4 bytes): 16 bytes.
inline constexpr size_t kAskerKeyLen = 16;
// A user's filter: the user's TCP connections the daemon carries, by their four fields (local
// address and port, remote address and port), written by the daemon as it attaches each one. A
// connection its program closed has no socket file left, so `meta skuid` no longer names its
// user; its last segments (data still unsent, a FIN sent again, the last ACKs) are found here
// instead and go where its earlier ones went. An entry stays while the connection is open; at
// its end, this long more when the connection's own TIME_WAIT (its socket cookie) keeps its
// ports, none else.
inline constexpr char kUserTcpSet[] = "tamsel_user_tcp";
inline constexpr unsigned kUserTcpSetSize = 65536;
inline constexpr unsigned kUserTcpSeconds = 120;
inline constexpr size_t kUserTcpKeyLen = 16;

// ---- The filter's table (chains.cpp), spoken to through libnftables in this process.
// Its name (family ip), and the two as nft commands name the table: "ip <name>".
const char* nft_table();
std::string nft_table_ref();
// Runs nft commands in one transaction: 0, or EIO with the tool's message in *error. *output gets
// what the commands list, with each rule's handle.
int nft_run(const std::string& commands, std::string* output = nullptr,
            std::string* error = nullptr);
// Drops the context (and its netlink socket).
void nft_close();
// Sends `len` bytes of netlink messages to nf_tables on a socket of its own and reads the answers
// to `seq` until the exchange ends, each message handed to `cb` (none: acknowledgements only).
// 0 or an errno.
int nft_exchange(const void* message, size_t len, uint32_t seq, int (*cb)(const nlmsghdr*, void*),
                 void* data);
// The commands that make our table: the output chain, the input chain and the sets, no hooks: those
// follow the master switch (chains_set_jumps). With `by_destination` the output chain queues TCP,
// UDP and echo requests only to the destinations in the sets below (queries to port 53 always), and
// lets traffic to any other destination go after one set lookup. `owner` is the user the filter
// serves (set_owner_uid): other than root, only answers to that user's queries are queued, the
// output chain noting where each query left from.
std::string chains_install_text(bool by_destination = false, uid_t owner = 0);
// The commands that add (or remove) the hooks into the output and input chains. Other than root,
// `owner`'s sockets alone enter the output chain: no other user's packet, nor a packet without a
// socket, ever waits on the daemon.
std::string chains_jumps_text(bool on, uid_t owner = 0);
// The handles of our accepting rules in a listing of iptables' filter INPUT chain.
std::vector<unsigned long> accept_rule_handles(const std::string& listing);
// The commands that remove our table and the accepting rules `input_listing` (the listing of
// iptables' filter INPUT chain, empty where there is none) shows.
std::string chains_removal_text(const std::string& input_listing);
// The command that puts our accepting rule at the top of iptables' filter INPUT chain.
std::string accept_rule_text();
// Loads our table (replacing a stale one, a killed filter's, in the same transaction). 0 or an
// errno (EIO when nftables refused it).
int chains_install();
// Removes ours (and stale ones); 0 when none is left.
int chains_remove();
// Adds (once) or removes the jumps into the output and input chains: nothing is queued while the
// master switch is off. 0 or an errno.
int chains_set_jumps(bool on);

// ---- Deciding by destination before the queue (Destinations.cpp).
// The host asks for it before the chains are installed; without it every new flow is queued, as
// the filter then has no way to tell which matter.
void set_queue_by_destination(bool on);
// Whether the installed chains decide by destination.
bool queue_by_destination();
// Readies the sets' bookkeeping for a table about to be loaded (its sets come empty with it).
void destination_sets_make();
void destination_sets_remove();

// What a white rule admits, in the terms the kernel's sets know: addresses `first`..`last` (host
// order), ports `port_from`..`port_to` and a protocol (IPPROTO_TCP, _UDP, _ICMP; anything else
// stands for every protocol).
struct DestinationRule {
  uint32_t first = 0, last = 0;
  uint16_t port_from = 0, port_to = 65535;
  uint16_t protocol = 0;
};
// Adds the rule's destinations to the sets (nothing when the chains don't decide by
// destination); what the sets cannot take makes every flow queued. The change is queued for the
// kernel, owed by the calling thread, which then either waits for it (destinations_sync) or
// hands it over (destinations_hand_over).
void destinations_add(const DestinationRule& rule);
// Empties the sets: the rule lists were cleared. Owed like an addition.
void destinations_clear();
// Returns once the changes this thread owes are in the kernel's sets or, while they are on their
// way (the writer thread sends them), the chain queues every flow: either way a flow started
// from now on is decided by the rules.
void destinations_sync();
// Returns once every change queued so far is in the sets and the chain decides by them again
// (before the filter's hooks come, say).
void destinations_settle();
// Whether every change queued so far is in the sets and the chain decides by them again.
bool destinations_settled();
// Hands the changes this thread owes to the writer thread, which writes to eventfd `fd` once
// they take effect (as after destinations_sync): their ticket (compare destinations_applied()),
// or 0 when nothing is owed.
uint64_t destinations_hand_over(int fd);
// Every change up to this ticket takes effect.
uint64_t destinations_applied();
// `fd` is about to close: no writer writes to it any more.
void destinations_forget(int fd);

// The sets: the rules' addresses, and boxes of addresses, protocol and ports.
inline constexpr char kDestinationAddresses[] = "tamsel_dst_any";
inline constexpr char kDestinationBoxes[] = "tamsel_dst";
// And the rules' ports, per protocol: a cheaper lookup than the boxes' (one field, no vector
// registers), which most traffic to a rule's address on another port leaves by.
inline constexpr char kDestinationTcpPorts[] = "tamsel_dst_tcp_ports";
inline constexpr char kDestinationUdpPorts[] = "tamsel_dst_udp_ports";
// Holds TCP, UDP and ICMP while the sets are behind the rules (changes queued, not yet sent):
// the chain then queues every flow, and the rules decide.
inline constexpr char kDestinationsChanging[] = "tamsel_dst_changing";
// Addresses `first`..`last`, one protocol (IPPROTO_TCP, _UDP, _ICMP), ports
// `port_from`..`port_to` (for ICMP, every value: echo requests match whatever their ports).
struct DestinationBox {
  uint32_t first, last;
  uint8_t protocol;
  uint16_t port_from, port_to;
  bool operator==(const DestinationBox&) const = default;
};
std::vector<DestinationBox> destination_boxes(const DestinationRule& rule);
// The boxes in the set, none overlapping another (the kernel refuses boxes that do).
class DestinationBoxes {
 public:
  struct Change {
    std::vector<DestinationBox> removed;
    std::optional<DestinationBox> added;  // none: the box was held already
  };
  // Adds `box`, merged with every box it overlaps into one that holds them all.
  Change add(const DestinationBox& box);
  void clear() {
    boxes_.clear();
    widest_.fill(0);
  }
  std::vector<DestinationBox> boxes() const;

 private:
  using Map = std::multimap<std::pair<uint8_t, uint32_t>, DestinationBox>;  // by protocol, first
  template <typename Each>
  void each_near(const DestinationBox& box, Each&& each);
  Map boxes_;
  std::array<uint32_t, 256> widest_{};  // per protocol: the largest last - first held
};
// Ranges of one field (addresses, ports), none meeting or touching another, as a one-field
// interval set holds them (the kernel refuses ranges that overlap).
class DestinationRanges {
 public:
  struct Change {
    std::vector<std::pair<uint32_t, uint32_t>> removed;
    std::optional<std::pair<uint32_t, uint32_t>> added;  // none: held already
  };
  // Adds `first`..`last`, merged with every range it meets or touches.
  Change add(uint32_t first, uint32_t last);
  void clear() { ranges_.clear(); }
  const std::map<uint32_t, uint32_t>& ranges() const { return ranges_; }

 private:
  std::map<uint32_t, uint32_t> ranges_;  // first -> last
};
class SetElements;
// Queues on `els` what makes the sets follow `changes` (the boxes' addresses and ports noted in
// `addresses` and the ports per protocol); false when nothing changes.
bool queue_destination_changes(const std::vector<DestinationBoxes::Change>& changes,
                               DestinationRanges& addresses, DestinationRanges& tcp_ports,
                               DestinationRanges& udp_ports, SetElements& els);

// The daemon's run folder: while the filter runs it notes there what it changed in the system
// (the reverse-path setting), so that a start after a crash still puts it back.
void set_run_dir(const std::string& dir);
// Puts back what a killed filter noted there it had changed; false when that fails.
bool restore_noted_settings();

// Joins the thread of the kernel UDP sockets once none is open (EBUSY while some are): the
// host's last step after the filter stopped.
int sockets_shutdown();

// Sockets are seen first when they send, not when they are made: the host says which process
// names the filter lists, so that owners are looked for among those processes only (all of
// them when the list holds "*"). Without a source every process is looked at.
void set_listed_names_source(std::vector<std::string> (*source)());
// The host's filters decide each flow of a socket they took on its first packet (and never ask
// again): a TCP or UDP flow whose packet the IPv4 filter let pass unchanged then leaves the
// queue like a declined socket's (queries to port 53 aside). Off by default: every packet of a
// taken socket is queued.
void set_passed_flows_settled(bool on);
// The host's filters decide queries to port 53 by the packet alone: a query of a socket not yet
// attached is handed on without looking for its socket or owner (a socket is then taken, if at
// all, when it first sends elsewhere). Off by default.
void set_queries_need_no_owner(bool on);
// Whether the filters take sockets of a protocol (IPPROTO_TCP, _UDP, _ICMP) now: with its switch
// off a new socket is declined without looking for its owner. Without a source: always.
void set_protocol_switch_source(bool (*source)(uint8_t protocol));
// The user whose sockets the filters may select (the client's); root: every user's. A socket of
// any other user is declined before its owner is looked for. Default: the daemon's own user.
void set_owner_uid(uid_t uid);
uid_t owner_uid();
// For a user's filter (not root's), whether a query to port 53 (`answer` false) or an answer from
// port 53 (`answer` true) is the served user's: dns_query_served() or dns_answer_served(). Root's
// filter: always. Anything else: true.
// `device`: the interface the packet leaves by (a query) or came in on (an answer), as the queue
// tells it.
bool dns_packet_served(const uint8_t* packet, size_t len, bool answer, uint32_t device = 0);
struct FlowKey;
// A UDP datagram's local and remote ends as seen from this host (`answer`: it came in); false
// unless it is a first fragment (or whole) of a UDP datagram with port 53 on the remote side.
bool dns_key(const uint8_t* packet, size_t len, bool answer, FlowKey* key);
// A query of the served user's socket, as a user's filter notes it once it lets it on.
struct DnsQuery {
  FlowKey key{};  // where it left from, the resolver it asked
  bool has_id = false;
  uint16_t id = 0;
  uint64_t cookie = 0;  // the socket that sent it
};
// A user's filter: whether a query to port 53 is of the served user's socket (the socket the
// kernel would hand its answer to, coming back on the device `device` the query leaves by: see
// find_receiving_socket; none, or unsure: not the user's); what to note of it in *query (has_id
// false: nothing). Root's filter, and anything but a query: true, nothing to note.
bool dns_query_served(const uint8_t* packet, size_t len, DnsQuery* query, uint32_t device = 0);
// A user's filter let the query on: `sent` is the packet as it leaves (redirected or not), null
// when it went through an entrance. Noted until its socket's end (dns_socket_closed) or a while;
// true when the chain should note it too (its verdict then carries kAskedMark).
bool dns_query_let_on(const DnsQuery& query, const uint8_t* sent, size_t sent_len);
// A user's filter: whether an answer from port 53 answers a query of the served user's that the
// daemon let on (to where it left from, from the resolver it went to or through an entrance,
// with its id) and goes to the very socket that asked: the kernel's lookup, given the device
// `device` it came in on, finds that socket and is sure of it (find_receiving_socket). Every
// other answer goes on untouched: nothing of it is restored, learned or reported. Root's filter,
// and anything but an answer: true.
bool dns_answer_served(const uint8_t* packet, size_t len, uint32_t device = 0);
class SetElements;
// A socket ended: what was noted of its queries goes, and their entries in the askers' set are
// queued for removal on `batch` (when given).
void dns_socket_closed(uint64_t cookie, SetElements* batch);
// Every noted query goes (the filter's session ended).
void dns_forget_queries();
// The askers' set's key of a query (kAskerKeyLen bytes): its local address (network order) and
// port, the resolver it went to (network order), its id.
void asker_key(uint32_t local_addr, uint16_t local_port, uint32_t resolver, uint16_t id,
               uint8_t* out);
// Marks every TCP, UDP and/or ICMP (ping and raw) socket open now as declined, as if made while a
// switch was off: called when a switch turns on, before it does.
void decline_existing_sockets(bool tcp, bool udp, bool icmp = false);
// Controls registered from now on listen under a private name until publish_controls(): the
// host calls that once its start is complete, so that a client never finds a half-started
// filter. 0 or the errno of the first control that could not be published.
void defer_control_publishing();
int publish_controls();

// The queue and socket threads hold the records they send while they handle a batch of packets
// and write them after it, so that a record never delays a packet: the control that sends the
// records gives the calls (linux.h's record_batch_begin/_end/_wait). Without them, records go at
// once. With the wait, records linger a moment past the batch for the next ones to join them:
// the thread bounds its sleep by record_batch_wait_ms().
using RecordBatchHook = void (*)();
// The time the held records may still wait, in ms (-1: none); with `true`, written now.
using RecordBatchWait = int (*)(bool flush);
void set_record_batch_hooks(RecordBatchHook begin, RecordBatchHook end,
                            RecordBatchWait wait = nullptr);
// A packet thread's wait before its next round: what record_batch_wait gives, -1 without it.
int record_batch_wait_ms();
// Writes what this thread still holds (at its end).
void record_batch_flush();
// Holds this thread's records from its making to its end.
class RecordBatchScope {
 public:
  RecordBatchScope();
  ~RecordBatchScope();
  RecordBatchScope(const RecordBatchScope&) = delete;
  RecordBatchScope& operator=(const RecordBatchScope&) = delete;

 private:
  RecordBatchHook end_;
};

// Packets of queued flows the filter dropped rather than let through unfiltered: those beyond a
// flow's bound while its socket was looked up (`waiting`), and those the kernel could not queue
// because the queue or its socket was full (`queue_full`, from /proc/net/netfilter).
struct QueueDrops {
  uint64_t waiting = 0;
  uint64_t queue_full = 0;
};
QueueDrops queue_drops();
// The kernel's drops of queues `first`..`last` in the text of /proc/net/netfilter/nfnetlink_queue
// (queue number, peer, total, copy mode, copy range, dropped, dropped for the user, ...); lines
// that don't parse count nothing.
uint64_t nfqueue_drops(const std::string& table, uint16_t first, uint16_t last);

// Called on the socket monitor's thread when it stops on its own (a poll or descriptor error),
// with the reason: from then on no socket's end is read, and the host ends the filter's service.
using MonitorStoppedHook = void (*)(const char* why);
void set_monitor_stopped_hook(MonitorStoppedHook hook);

// Called with each control option's number before the filter sets it (control thread).
using OptionHook = void (*)(int option);
void set_option_hook(OptionHook hook);
// Called with each option's number once the filter has set it, before the client is answered.
void set_option_done_hook(OptionHook hook);
// Called after a client's session ended and the filter reset (control thread).
using DisconnectHook = void (*)();
void set_disconnect_hook(DisconnectHook hook);

}  // namespace platform::kern::linux_backend
