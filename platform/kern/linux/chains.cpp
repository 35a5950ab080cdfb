// The filter's rules: one nftables table of our own ("ip tamsel"), spoken to in process through
// libnftables (no tool is run), and one accepting rule in the input chain of iptables' filter
// table where there is one.
//
// Nothing here uses connection tracking: a table that matched or set a connection's mark would
// switch tracking on for every packet of the namespace, listed or not. A flow the queue left out
// is remembered instead in a set keyed by its five fields, added from the packet path (the
// packet the queue sends round once more with the left-out mark) and kept while the flow is
// busy; a new TCP connection always starts afresh. The output chain hooks where mangle does
// (after tracking, so that a redirected query's first tuple is tracked where a host firewall
// tracks at all), the input chain where raw does (before it, so that a restored answer matches
// that tuple). Hooks exist only while the master switch is on: with it off the table costs no
// packet anything.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// netinet/in.h before the kernel's headers: it tells them which definitions it made.
#include <netinet/in.h>
// clang-format off
#include <libmnl/libmnl.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <nftables/libnftables.h>
// clang-format on

#include "Backend.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

std::mutex g_nft_m;
nft_ctx* g_nft = nullptr;  // under g_nft_m

std::mutex g_jumps_m;
bool g_jumps_on = false;  // as far as we added them

void log_line(const std::string& text) { kern_log_line(("tamseld " + text + "\n").c_str()); }

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// A flow's five fields as the sets key them.
constexpr const char* kFlowKey = "ip saddr . meta l4proto . th sport . ip daddr . th dport";

// A TCP connection's four fields, as the user's carried connections are noted.
constexpr const char* kUserTcpType = "ipv4_addr . inet_service . ipv4_addr . inet_service";
constexpr const char* kUserTcpKey = "ip saddr . tcp sport . ip daddr . tcp dport";

// A query as the askers' set notes it, and its answer as the input chain looks it up: the local
// address and port, the resolver, the DNS id (the first two bytes after the UDP header).
constexpr const char* kAskerType = "ip saddr . udp sport . ip daddr . @th,64,16";
constexpr const char* kAskerOfQuery = "ip saddr . udp sport . ip daddr . @th,64,16";
constexpr const char* kAskerOfAnswer = "ip daddr . udp dport . ip saddr . @th,64,16";

// The chains that queue for the output and the input queue.
constexpr const char* kQueueChains[] = {"queue_out", "queue_in"};

// The comment that names our accepting rule in another table's chain.
constexpr const char* kAcceptComment = "tamsel: injected answers";

}  // namespace

const char* nft_table() { return "tamsel"; }

std::string nft_table_ref() { return std::string("ip ") + nft_table(); }

int nft_run(const std::string& commands, std::string* output, std::string* error) {
  std::lock_guard g(g_nft_m);
  if (!g_nft) {
    g_nft = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!g_nft) return ENOMEM;
    nft_ctx_buffer_output(g_nft);
    nft_ctx_buffer_error(g_nft);
  }
  nft_ctx_output_set_flags(g_nft, output ? NFT_CTX_OUTPUT_HANDLE : 0);
  const int rc = nft_run_cmd_from_buffer(g_nft, commands.c_str());
  if (output) *output = nft_ctx_get_output_buffer(g_nft);
  const char* err = nft_ctx_get_error_buffer(g_nft);
  if (error) *error = err ? err : "";
  return rc == 0 ? 0 : EIO;
}

void nft_close() {
  std::lock_guard g(g_nft_m);
  if (g_nft) nft_ctx_free(g_nft);
  g_nft = nullptr;
}

std::string chains_install_text(bool by_destination, uid_t owner) {
  const std::string t = nft_table_ref();
  const std::string out = std::string(" goto ") + kQueueChains[0];
  const std::string in = std::string(" goto ") + kQueueChains[1];
  const std::string left = hex(kLeftOutMark);
  std::ostringstream s;
  s << "table " << t << " {\n";
  if (by_destination) {
    s << "  set " << kDestinationAddresses << " { type ipv4_addr; flags interval; auto-merge; }\n"
      << "  set " << kDestinationTcpPorts << " { type inet_service; flags interval; auto-merge; }\n"
      << "  set " << kDestinationUdpPorts << " { type inet_service; flags interval; auto-merge; }\n"
      << "  set " << kDestinationBoxes
      << " { type ipv4_addr . inet_proto . inet_service; flags interval; }\n"
      << "  set " << kDestinationsChanging << " { type inet_proto; }\n";
  }
  // The queueing chains: their one rule each is added by add_queue_rule().
  s << "  chain " << kQueueChains[0] << " {\n  }\n"
    << "  chain " << kQueueChains[1] << " {\n  }\n";
  s << "  set " << kLeftOutSet
    << " { type ipv4_addr . inet_proto . inet_service . ipv4_addr . inet_service; size "
    << kLeftOutSetSize << "; flags dynamic,timeout; timeout " << kLeftOutSeconds << "s; }\n";
  if (owner != 0) {
    s << "  set " << kAskersSet << " { typeof " << kAskerType << "; size " << kAskersSetSize
      << "; flags dynamic,timeout; timeout " << kAskersSeconds << "s; }\n";
    // Written by the daemon alone: an element without a timeout of its own stays until the
    // daemon removes it.
    s << "  set " << kUserTcpSet << " { type " << kUserTcpType << "; size " << kUserTcpSetSize
      << "; flags timeout; }\n";
  }
  s << "  chain out {\n";
  if (by_destination) {
    // Traffic to no rule's address leaves after one lookup; to a rule's address, but on a port
    // no rule of its protocol names, after a second; to none of the rules' boxes of address,
    // protocol and ports after a third. Queries to port 53 stay, whatever their destination.
    // Every packet the queue decided is to a rule's destination or port 53, so it stays too.
    // While the sets are behind the rules (kDestinationsChanging holds the protocols), none of
    // that: every flow is queued and decided by the rules themselves.
    const std::string settled = std::string("meta l4proto != @") + kDestinationsChanging + " ";
    s << "    " << settled << "ip daddr != @" << kDestinationAddresses << " th dport != 53 return\n"
      << "    " << settled << "udp dport != @" << kDestinationUdpPorts
      << " udp dport != 53 return\n"
      << "    " << settled << "tcp dport != @" << kDestinationTcpPorts
      << " tcp dport != 53 return\n"
      << "    " << settled << "ip daddr . meta l4proto . th dport != @" << kDestinationBoxes
      << " th dport != 53 return\n";
  }
  // A packet the output queue has decided comes back once with the left-out mark (a verdict with
  // a mark): the next rules note its flow, whose later packets then pass at once (queries to
  // resolvers excepted: the filter looks at every one), and send it out of the chain for good,
  // noted or not (the kernel's reset for a closed socket, say): it never enters the queue twice.
  s << "    meta mark & " << left << " == " << left << " meta l4proto { tcp, udp } update @"
    << kLeftOutSet << " { " << kFlowKey << " }\n"
    << "    meta mark & " << left << " == " << left << " meta mark set meta mark & "
    << hex(~kLeftOutMark) << " return\n"
    << "    meta mark & " << hex(kServerSocketMarkMask) << " == " << hex(kServerSocketMark)
    << " return\n";
  // A query of the served user's that the daemon let on comes back once with the asker mark, as
  // it leaves (redirected or not): the next rules note it, so that its answer (from there, to
  // where it left from, with its id) is queued and no other, and send it out of the chain. A
  // full set costs only its user's answers their restore.
  if (owner != 0) {
    const std::string asked = hex(kAskedMark);
    s << "    meta mark & " << asked << " == " << asked << " udp dport 53 update @" << kAskersSet
      << " { " << kAskerOfQuery << " }\n"
      << "    meta mark & " << asked << " == " << asked << " meta mark set meta mark & "
      << hex(~kAskedMark) << " return\n";
  }
  s << "    ip daddr 127.0.0.0/8 return\n"
    << "    udp dport 53 counter" << out << "\n";
  // A new connection is decided afresh, whatever an earlier one on the same ports left. A noted
  // flow's packet renews its entry (a lookup alone would not): a busy flow stays noted.
  s << "    tcp flags & (syn | ack) == syn delete @" << kLeftOutSet << " { " << kFlowKey << " }\n"
    << "    " << kFlowKey << " @" << kLeftOutSet << " update @" << kLeftOutSet << " { " << kFlowKey
    << " } counter return\n"
    << "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 255.255.255.255 } return\n";
  if (by_destination) {
    // Only what a white rule could admit (echo requests of ICMP; not what reached here as a
    // query to port 53 of another protocol): every other flow passes without waiting for the
    // filter, and its socket is never looked up.
    s << "    meta l4proto icmp icmp type != echo-request return\n"
      << "    meta l4proto @" << kDestinationsChanging << " counter" << out << "\n"
      << "    ip daddr . meta l4proto . th dport @" << kDestinationBoxes << " counter" << out
      << "\n";
  } else {
    s << "    meta l4proto { tcp, udp } counter" << out << "\n"
      << "    icmp type echo-request counter" << out << "\n";
  }
  s << "  }\n"
    << "  chain in {\n"
    << "    iifname \"" << kInjectDevice << "\" notrack\n";
  if (owner != 0) {
    // Answers we injected come only to the served user's flows; from elsewhere, only the answer
    // to a query of its user's the daemon let on: to where it left from, from the resolver it
    // went to, with its id (no other user's answer waits on the daemon).
    s << "    iifname \"" << kInjectDevice << "\" udp sport 53 counter" << in << "\n"
      << "    udp sport 53 " << kAskerOfAnswer << " @" << kAskersSet << " counter" << in << "\n";
  } else {
    s << "    udp sport 53" << in << "\n";
  }
  s << "  }\n"
    << "}\n";
  return s.str();
}

std::string chains_jumps_text(bool on, uid_t owner) {
  const std::string t = nft_table_ref();
  if (!on) {
    // Every hook there is, however it came to be there.
    return "add chain " + t + " output\ndelete chain " + t + " output\nadd chain " + t +
           " prerouting\ndelete chain " + t + " prerouting\n";
  }
  // A user's filter: its user's sockets alone (another user's socket leaves at the second rule;
  // a packet without a socket file matches neither), and the segments of the connections the
  // daemon carries for its user that their programs closed (no new connection of anyone on the
  // same fields: those begin with a SYN, from a socket with a file). goto: a packet runs `out`
  // once.
  std::string out = "add rule " + t + " output jump out\n";
  if (owner != 0) {
    const std::string uid = std::to_string(owner);
    out = "add rule " + t + " output meta skuid " + uid + " goto out\nadd rule " + t +
          " output meta skuid != " + uid + " return\nadd rule " + t +
          " output tcp flags & (syn | ack) != syn " + kUserTcpKey + " @" + kUserTcpSet +
          " goto out\n";
  }
  return "add chain " + t +
         " output { type filter hook output priority mangle; policy accept; }\n" + out +
         "add chain " + t +
         " prerouting { type filter hook prerouting priority raw; policy accept; }\n"
         "add rule " +
         t + " prerouting jump in\n";
}

std::vector<unsigned long> accept_rule_handles(const std::string& listing) {
  std::vector<unsigned long> handles;
  std::istringstream in(listing);
  std::string line;
  const std::string comment = std::string("comment \"") + kAcceptComment + "\"";
  while (std::getline(in, line)) {
    if (line.find(comment) == std::string::npos) continue;
    const std::string mark = "# handle ";
    size_t at = line.rfind(mark);
    if (at == std::string::npos) continue;
    const char* digits = line.c_str() + at + mark.size();
    char* end = nullptr;
    errno = 0;
    unsigned long h = std::strtoul(digits, &end, 10);
    if (end == digits || errno != 0 || (*end != '\0' && *end != ' ')) continue;
    handles.push_back(h);
  }
  return handles;
}

namespace {

// The deletions of our accepting rules that `input_listing` shows.
std::string accept_rule_deletions(const std::string& input_listing) {
  std::string text;
  for (unsigned long h : accept_rule_handles(input_listing))
    text += "delete rule ip filter INPUT handle " + std::to_string(h) + "\n";
  return text;
}

}  // namespace

std::string chains_removal_text(const std::string& input_listing) {
  const std::string t = nft_table_ref();
  return "add table " + t + "\ndelete table " + t + "\n" + accept_rule_deletions(input_listing);
}

std::string accept_rule_text() {
  return std::string("insert rule ip filter INPUT iifname \"") + kInjectDevice +
         "\" counter accept comment \"" + kAcceptComment + "\"\n";
}

int nft_exchange(const void* message, size_t len, uint32_t seq, int (*cb)(const nlmsghdr*, void*),
                 void* data) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  int e = 0;
  if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    e = errno ? errno : EIO;
  } else if (mnl_socket_sendto(nl, message, len) < 0) {
    e = errno ? errno : EIO;
  } else {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    const unsigned port = mnl_socket_get_portid(nl);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        e = n < 0 ? errno : EIO;
        break;
      }
      int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, port, cb, data);
      if (r < 0) {
        e = errno ? errno : EIO;
        break;
      }
      if (r == MNL_CB_STOP) break;
    }
  }
  if (nl) mnl_socket_close(nl);
  return e;
}

namespace {

// The queueing rules: a kernel without nftables' own queue statement still has the queue target
// of iptables, which nftables runs as a compatible expression (as iptables itself does on
// nftables); nft's language cannot name it, so its rule is built here. 0 or an errno.
int add_queue_rule(const char* chain, uint16_t queue) {
  nftnl_rule* rule = nftnl_rule_alloc();
  nftnl_expr* target = nftnl_expr_alloc("target");
  if (!rule || !target) {
    if (rule) nftnl_rule_free(rule);
    if (target) nftnl_expr_free(target);
    return ENOMEM;
  }
  nftnl_rule_set_u32(rule, NFTNL_RULE_FAMILY, NFPROTO_IPV4);
  nftnl_rule_set_str(rule, NFTNL_RULE_TABLE, nft_table());
  nftnl_rule_set_str(rule, NFTNL_RULE_CHAIN, chain);
  // The target's options as the kernel's compatibility layer reads them: padded to 8 bytes.
  struct {
    xt_NFQ_info_v3 info;
    uint16_t pad;
  } options{};
  static_assert(sizeof options == 8);
  options.info.queuenum = queue;
  options.info.queues_total = 1;
  options.info.flags = NFQ_FLAG_BYPASS;
  void* copy = std::malloc(sizeof options);  // the expression owns its copy
  if (!copy) {
    nftnl_rule_free(rule);
    nftnl_expr_free(target);
    return ENOMEM;
  }
  std::memcpy(copy, &options, sizeof options);
  nftnl_expr_set_str(target, NFTNL_EXPR_TG_NAME, "NFQUEUE");
  nftnl_expr_set_u32(target, NFTNL_EXPR_TG_REV, 3);
  nftnl_expr_set(target, NFTNL_EXPR_TG_INFO, copy, sizeof options);
  nftnl_rule_add_expr(rule, target);

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  uint32_t seq = static_cast<uint32_t>(::time(nullptr));
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buf.data(), buf.size());
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
  mnl_nlmsg_batch_next(batch);
  const uint32_t rule_seq = seq;
  nlmsghdr* nlh = nftnl_rule_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)),
                                             NFT_MSG_NEWRULE, NFPROTO_IPV4,
                                             NLM_F_APPEND | NLM_F_CREATE | NLM_F_ACK, seq++);
  nftnl_rule_nlmsg_build_payload(nlh, rule);
  nftnl_rule_free(rule);
  mnl_nlmsg_batch_next(batch);
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
  mnl_nlmsg_batch_next(batch);

  // The rule's acknowledgement (or its error); the batch's own messages ask for none.
  int e = nft_exchange(mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch), rule_seq, nullptr,
                       nullptr);
  mnl_nlmsg_batch_stop(batch);
  return e;
}

// The input chain of iptables' filter table with its rules' handles; false when there is none
// (a host without such a firewall: nothing of ours is needed there).
bool list_input_chain(std::string* listing) {
  std::string error;
  return nft_run("list chain ip filter INPUT", listing, &error) == 0;
}

// A host firewall that drops what it does not know: injected answers are untracked, so our rule
// at the top of its input chain lets them in. `listing` is that chain's, holding no rule of ours.
void add_accept_rule(const std::string& listing) {
  if (nft_run(accept_rule_text()) != 0)
    log_line("adding the accepting rule for " + std::string(kInjectDevice) + " failed");
  if (listing.find("policy drop") != std::string::npos)
    log_line("INPUT drops by default: answers on " + std::string(kInjectDevice) +
             " are accepted by our rule there; a firewall of another table must accept them too");
}

// The same where there is such a chain and no rule of ours in it. A chain made later is seen at
// the next switch on.
void ensure_accept_rule() {
  std::string listing;
  if (list_input_chain(&listing) && accept_rule_handles(listing).empty()) add_accept_rule(listing);
}

}  // namespace

int chains_remove() {
  std::string listing;
  list_input_chain(&listing);
  int e = nft_run(chains_removal_text(listing));
  if (e != 0) {
    log_line("removing the filter's table failed");
    return e;
  }
  destination_sets_remove();
  std::lock_guard g(g_jumps_m);
  g_jumps_on = false;
  return 0;
}

int chains_install() {
  std::string listing;
  const bool input_chain = list_input_chain(&listing);
  destination_sets_make();
  // Whatever a killed filter left (its table, its accepting rule) goes in the same transaction as
  // the new table comes. Only then: a removal makes the kernel wait for its release at the next
  // queueing rule added.
  std::string text;
  std::string ignored;
  if (nft_run("list table " + nft_table_ref(), &ignored, &ignored) == 0) {
    log_line("replacing a stale table");
    text = "delete table " + nft_table_ref() + "\n";
  }
  if (const std::string stale = accept_rule_deletions(listing); !stale.empty()) {
    log_line("removing a stale accepting rule");
    text += stale;
  }
  text += chains_install_text(queue_by_destination(), owner_uid());
  std::string error;
  int e = nft_run(text, nullptr, &error);
  if (e != 0) log_line("loading the filter's table failed: " + error);
  if (e == 0 && ((e = add_queue_rule(kQueueChains[0], kOutputQueue)) != 0 ||
                 (e = add_queue_rule(kQueueChains[1], kInputQueue)) != 0))
    log_line("adding the queueing rules failed: " + std::string(std::strerror(e)));
  if (e == 0 && input_chain) add_accept_rule(listing);
  std::lock_guard g(g_jumps_m);
  g_jumps_on = false;
  return e;
}

int chains_set_jumps(bool on) {
  std::lock_guard g(g_jumps_m);
  if (on == g_jumps_on) return 0;
  if (on) ensure_accept_rule();
  int e = nft_run(chains_jumps_text(on, owner_uid()));
  if (e != 0) {
    log_line(std::string(on ? "adding" : "removing") + " the filter's hooks failed");
    return e;
  }
  g_jumps_on = on;
  return 0;
}

}  // namespace platform::kern::linux_backend
