// The Linux IPv4 filter, injection and kernel sockets in a network namespace of the test's own:
// real chains, queues, TUN device and marked sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Backend.h"
#include "Carried.h"
#include "Flows.h"
#include "IngressGate.h"
#include "LeftOut.h"
#include "Monitor.h"
#include "Owners.h"
#include "PingTable.h"
#include "ReadTogether.h"
#include "SetElements.h"
#include "platform/kctl/Client.h"
#include "platform/kctl/wire.h"
#include "platform/kern/kern.h"
#include "platform/kern/linux.h"

namespace platform::kern {
namespace {

using Bytes = std::vector<uint8_t>;
namespace lb = linux_backend;

constexpr char kLocal[] = "192.0.2.1";  // our address in the namespace

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string file_text(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

sockaddr_in sin(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int udp_bound(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = sin(kLocal, port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};  // only a safety net if a packet is lost; every wait below expects one
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_to(int fd, uint16_t port, const std::string& text) {
  auto a = sin(kLocal, port);
  ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(text.size()));
}

std::string receive(int fd, sockaddr_in* from = nullptr, int flags = 0) {
  char buf[2048];
  sockaddr_in f{};
  socklen_t fl = sizeof f;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, flags, reinterpret_cast<sockaddr*>(&f), &fl);
  if (from) *from = f;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

uint16_t csum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet around `l4` (its header checksum set), and the 16-bit checksum of `l4` written at
// `csum_at` when one is given (ICMP's covers the message alone).
Bytes ip_packet(const char* src, const char* dst, uint8_t protocol, Bytes l4, int csum_at = -1) {
  if (csum_at >= 0) {
    uint16_t c = csum(l4.data(), l4.size());
    l4[csum_at] = static_cast<uint8_t>(c >> 8);
    l4[csum_at + 1] = static_cast<uint8_t>(c);
  }
  Bytes b(20);
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>((20 + l4.size()) >> 8);
  b[3] = static_cast<uint8_t>(20 + l4.size());
  b[8] = 64;
  b[9] = protocol;
  ::inet_pton(AF_INET, src, &b[12]);
  ::inet_pton(AF_INET, dst, &b[16]);
  uint16_t c = csum(b.data(), 20);
  b[10] = static_cast<uint8_t>(c >> 8);
  b[11] = static_cast<uint8_t>(c);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// A UDP/IPv4 packet with a valid header checksum and no UDP checksum.
Bytes udp_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                 const std::string& payload) {
  Bytes l4(8 + payload.size());
  l4[0] = static_cast<uint8_t>(sport >> 8);
  l4[1] = static_cast<uint8_t>(sport);
  l4[2] = static_cast<uint8_t>(dport >> 8);
  l4[3] = static_cast<uint8_t>(dport);
  l4[4] = static_cast<uint8_t>(l4.size() >> 8);
  l4[5] = static_cast<uint8_t>(l4.size());
  std::memcpy(&l4[8], payload.data(), payload.size());
  return ip_packet(src, dst, IPPROTO_UDP, std::move(l4));
}

uint16_t dport_of(const uint8_t* p, size_t n) {
  size_t hl = (p[0] & 0x0f) * 4u;
  return n >= hl + 4 ? static_cast<uint16_t>((p[hl + 2] << 8) | p[hl + 3]) : 0;
}

// The filter under test: records what it sees, rewrites port 9001, takes port 9002.
struct Recorder {
  std::mutex m;
  std::vector<uint16_t> out_ports;
  std::vector<std::pair<int, uint8_t>> in_offsets;  // (offset, protocol) of answers
  std::atomic<bool> detached{false};
};
Recorder* g_rec = nullptr;

errno_t rec_output(void*, mbuf_t* data) {
  uint8_t* p = mbuf_data(*data);
  size_t n = mbuf_len(*data);
  uint16_t port = dport_of(p, n);
  {
    std::lock_guard g(g_rec->m);
    g_rec->out_ports.push_back(port);
  }
  if (port == 9001 && n >= 29) {
    size_t hl = (p[0] & 0x0f) * 4u;
    p[hl + 8] = 'X';  // first payload byte; checksum cleared, valid for UDP
    p[hl + 6] = p[hl + 7] = 0;
    mbuf_set_modified(*data);
  }
  if (port == 9002) {
    mbuf_freem(*data);
    return EJUSTRETURN;
  }
  return 0;
}

errno_t rec_input(void*, mbuf_t*, int offset, uint8_t protocol) {
  std::lock_guard g(g_rec->m);
  g_rec->in_offsets.emplace_back(offset, protocol);
  return 0;
}

void rec_detach(void*) { g_rec->detached = true; }

class LinuxBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process: the back end's sockets and threads stay in the namespace made first, so a
    // repeated run (--gtest_repeat) goes on in it.
    static bool made = false;
    if (made) return;
    made = true;
    if (::geteuid() != 0) {
      skip_ = "needs root: it creates a network namespace, a TUN device and netfilter queues";
      return;
    }
    // This thread (gtest's only one) and every thread and tool it starts live in the new
    // namespace; it goes away with the process.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip_ = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                    "ip link set v0 up && ip link set v1 up && ip addr add 192.0.2.1/24 dev v0 && "
                    "ip route add default via 192.0.2.254 && "
                    "sysctl -qw net.ipv4.conf.all.rp_filter=1 && "
                    "sysctl -qw net.ipv4.ping_group_range='0 0'") != 0)
      skip_ = "setting up the namespace failed (ip, sysctl)";
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  // What a case may set of the back end's process-wide state goes back to its start however the
  // case ended (a failed ASSERT returns at once): the next case starts as the first did.
  void TearDown() override {
    lb::set_owner_uid(0);
    lb::read_together_end();
    lb::read_together_set_clock(nullptr);
    ::setfsuid(0);
    g_rec = nullptr;
  }
  static std::string skip_;
};
std::string LinuxBackend::skip_;

// The recording IPv4 filter added, for a filter serving `served` (0: root's, every user; its
// chains are made for that user), and taken away at the scope's end, whatever the end.
struct AddedFilter {
  explicit AddedFilter(uid_t served) {
    g_rec = &rec;
    lb::set_owner_uid(served);
    ipf_filter f{nullptr, "test", rec_input, rec_output, rec_detach};
    added = ipf_addv4(&f, &ref);
  }
  ~AddedFilter() {
    if (added == 0) {
      EXPECT_EQ(ipf_remove(ref), 0);
    }
    g_rec = nullptr;
  }
  Recorder rec;
  ipfilter_t ref = nullptr;
  errno_t added = 0;
};

TEST_F(LinuxBackend, ChainsInstallOnceAndLeaveNothing) {
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const std::string accept = "comment \"tamsel: injected answers\"";
  for (bool firewall : {false, true}) {
    SCOPED_TRACE(firewall ? "under a host firewall" : "no host firewall");
    // A host firewall of iptables' own that drops what it does not know.
    if (firewall) {
      ASSERT_EQ(std::system("iptables -P INPUT DROP"), 0);
    }
    ASSERT_EQ(lb::chains_install(), 0);
    ASSERT_EQ(lb::chains_set_jumps(true), 0);
    ASSERT_EQ(lb::chains_install(), 0);  // a second start finds a stale table and replaces it
    std::string rules = output_of("nft list ruleset 2>/dev/null");
    // Our table, but no hook into it until the switch is on; the accepting rule where a host
    // firewall's input chain is, once.
    EXPECT_EQ(count(rules, "table ip tamsel {"), 1u) << rules;
    EXPECT_EQ(count(rules, "hook output priority mangle"), 0u) << rules;
    EXPECT_EQ(count(rules, accept), firewall ? 1u : 0u) << rules;
    for (bool on : {true, true, false, false, true}) ASSERT_EQ(lb::chains_set_jumps(on), 0);
    rules = output_of("nft list table ip tamsel 2>/dev/null");
    EXPECT_EQ(count(rules, "jump out"), 1u) << rules;
    EXPECT_EQ(count(rules, "jump in"), 1u) << rules;
    ASSERT_EQ(lb::chains_set_jumps(false), 0);
    rules = output_of("nft list table ip tamsel 2>/dev/null");
    EXPECT_EQ(count(rules, "hook"), 0u) << rules;
    ASSERT_EQ(lb::chains_set_jumps(true), 0);
    ASSERT_EQ(lb::chains_remove(), 0);
    rules = output_of("nft list ruleset 2>/dev/null");
    EXPECT_EQ(rules.find("tamsel"), std::string::npos) << rules;
    EXPECT_EQ(lb::chains_remove(), 0);  // nothing left to remove is no failure
    if (firewall) {
      // As before the row: no host firewall's table at all (the test's own namespace).
      ASSERT_EQ(std::system("iptables -P INPUT ACCEPT && iptables -F INPUT && "
                            "{ nft delete table ip filter 2>/dev/null || true; }"),
                0);
    }
  }
}

// The elements of a set as nft lists them, sorted, joined by ", " ("" for none).
std::string elements(const std::string& table, const std::string& set) {
  std::string text = output_of("nft list set " + table + " " + set + " 2>&1");
  const size_t at = text.find("elements = { ");
  if (at == std::string::npos) return "";
  text = text.substr(at + 13, text.find(" }", at) - at - 13);
  std::vector<std::string> items;
  std::string item;
  for (char c : text + ",") {
    if (c == ',') {
      items.push_back(item);
      item.clear();
    } else if (!std::isspace(static_cast<unsigned char>(c)) ||
               (!item.empty() && item.back() != ' ')) {
      item += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;  // long lists wrap
    }
  }
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& i : items) joined += (joined.empty() ? "" : ", ") + i;
  return joined;
}

// A filter loaded for an ordinary user: only that user's sockets enter the output chain (a
// root socket's query is never counted there), the chain notes no query of its own accord, and
// the daemon's own check by socket takes only that user's queries, and only the answers to the
// queries it let on (where each left from, where it went, its id) into the socket that asked;
// what it noted of a socket's queries goes with the socket's end, the kernel's entries too.
TEST_F(LinuxBackend, UserFilterTakesOnlyItsUsersQueriesAndAnswers) {
  constexpr uid_t kUser = 4231;
  lb::set_owner_uid(kUser);
  ASSERT_EQ(lb::chains_install(), 0);
  ASSERT_EQ(lb::chains_set_jumps(true), 0);
  const std::string table = output_of("nft list table ip tamsel 2>/dev/null");
  EXPECT_NE(table.find("meta skuid " + std::to_string(kUser) + " goto out"), std::string::npos)
      << table;
  auto queries_queued = [] {
    return output_of(
        "nft list chain ip tamsel out | grep 'udp dport 53 counter' | "
        "sed -E 's/.*packets ([0-9]+) .*/\\1/'");
  };
  const char* local = kLocal;
  const char* resolver = "192.0.2.53";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, resolver, &to.sin_addr);

  // Root's socket: not the user's, never in the chain; the daemon would not take its query.
  int mine = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mine, 0);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(mine, "q", 1, 0), 1);
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(mine, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const uint16_t root_port = ntohs(at.sin_port);
  EXPECT_EQ(queries_queued(), "0\n");

  // The user's socket, held by a child running as the user until the pipe closes.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) _exit(1);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, "q", 1, 0) != 1)
      _exit(1);
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    uint16_t port = ntohs(a.sin_port);
    if (::write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  uint16_t user_port = 0;
  ASSERT_EQ(::read(ready[0], &user_port, sizeof user_port), static_cast<ssize_t>(sizeof user_port));
  ::close(ready[0]);
  EXPECT_EQ(queries_queued(), "1\n");
  // Nothing decided it (no queue is bound here): nothing noted.
  EXPECT_EQ(elements("ip tamsel", "tamsel_dns_askers"), "");

  const uint16_t nobody_port = 9 + user_port % 2 + root_port % 2;  // held by no socket
  // DNS heads: an id and the rest of the 12 bytes.
  const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string other_id("\x56\x78\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const std::string later("\x56\x78\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const char* redirected_to = "192.0.2.54";
  // The user's query, let on redirected to another resolver; and a later one with another id,
  // let on to the resolver asked.
  lb::set_owner_uid(kUser);
  lb::DnsQuery q;
  const Bytes asked = udp_packet(local, user_port, resolver, 53, query);
  ASSERT_TRUE(lb::dns_query_served(asked.data(), asked.size(), &q));
  EXPECT_TRUE(q.has_id);
  EXPECT_EQ(q.id, 0x1234);
  EXPECT_NE(q.cookie, 0u);
  const Bytes sent = udp_packet(local, user_port, redirected_to, 53, query);
  EXPECT_TRUE(lb::dns_query_let_on(q, sent.data(), sent.size()));
  const Bytes asked_later = udp_packet(local, user_port, resolver, 53, later);
  lb::DnsQuery q2;
  ASSERT_TRUE(lb::dns_query_served(asked_later.data(), asked_later.size(), &q2));
  EXPECT_TRUE(lb::dns_query_let_on(q2, asked_later.data(), asked_later.size()));
  struct Case {
    const char* what;
    uid_t served;
    Bytes packet;
    bool answer, taken;
  };
  const std::string unasked("\x9a\xbc\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  const Case cases[] = {
      {"the user's query", kUser, udp_packet(local, user_port, resolver, 53, query), false, true},
      {"the answer to it from where it was redirected", kUser,
       udp_packet(redirected_to, 53, local, user_port, query), true, true},
      {"an answer from there with another id", kUser,
       udp_packet(redirected_to, 53, local, user_port, unasked), true, false},
      {"an answer with its id from the resolver asked, where it did not go", kUser,
       udp_packet(resolver, 53, local, user_port, query), true, false},
      {"the answer to the later query, from the resolver it went to", kUser,
       udp_packet(resolver, 53, local, user_port, later), true, true},
      {"an answer from the resolver the socket is connected to, to no query", kUser,
       udp_packet(resolver, 53, local, user_port, unasked), true, false},
      {"root's query", kUser, udp_packet(local, root_port, resolver, 53, ""), false, false},
      {"an answer to root's port", kUser, udp_packet(resolver, 53, local, root_port, query), true,
       false},
      {"an answer to a port no socket holds", kUser,
       udp_packet(resolver, 53, local, nobody_port, query), true, false},
      {"root's filter: root's query", 0, udp_packet(local, root_port, resolver, 53, ""), false,
       true},
      {"root's filter: an answer to root's port", 0, udp_packet(resolver, 53, local, root_port, ""),
       true, true},
      {"not a query (port 54)", kUser, udp_packet(local, root_port, resolver, 54, ""), false, true},
      {"a short packet", kUser, Bytes(12, 0x45), false, true},
  };
  for (const auto& c : cases) {
    lb::set_owner_uid(c.served);
    EXPECT_EQ(lb::dns_packet_served(c.packet.data(), c.packet.size(), c.answer), c.taken) << c.what;
  }
  // The socket's end: its queries are forgotten, and their entries leave the kernel's set (one
  // of them is there, as the chain notes it: the other, gone already, is no failure).
  lb::set_owner_uid(kUser);
  ASSERT_EQ(std::system(("nft add element ip tamsel tamsel_dns_askers '{ 192.0.2.1 . " +
                         std::to_string(user_port) + " . 192.0.2.54 . 0x1234 }'")
                            .c_str()),
            0);
  ASSERT_NE(elements("ip tamsel", "tamsel_dns_askers"), "");
  lb::SetElements batch(lb::nft_table(), NFPROTO_IPV4);
  lb::dns_socket_closed(q.cookie, &batch);
  EXPECT_EQ(batch.pending(), 2u);
  EXPECT_EQ(batch.commit_present(), 0);
  EXPECT_EQ(elements("ip tamsel", "tamsel_dns_askers"), "");
  EXPECT_FALSE(lb::dns_packet_served(cases[1].packet.data(), cases[1].packet.size(), true));
  EXPECT_FALSE(lb::dns_packet_served(cases[4].packet.data(), cases[4].packet.size(), true));
  // The carried connections' set as the daemon writes it, read by the chain's fields.
  uint8_t key[lb::kUserTcpKeyLen];
  lb::user_tcp_key({IPPROTO_TCP, inet_addr(local), 40000, inet_addr("203.0.113.10"), 8080}, key);
  batch.add(lb::kUserTcpSet, key, sizeof key);
  ASSERT_EQ(batch.commit(), 0);
  EXPECT_EQ(elements("ip tamsel", "tamsel_user_tcp"), "192.0.2.1 . 40000 . 203.0.113.10 . 8080");
  batch.remove(lb::kUserTcpSet, key, sizeof key);
  batch.add_for(lb::kUserTcpSet, key, sizeof key, 60000);
  ASSERT_EQ(batch.commit(), 0);
  EXPECT_NE(elements("ip tamsel", "tamsel_user_tcp").find(" 8080 timeout 1m"), std::string::npos)
      << elements("ip tamsel", "tamsel_user_tcp");
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ::close(mine);
  lb::set_owner_uid(0);
  ASSERT_EQ(lb::chains_remove(), 0);
}

// Element changes reach the kernel in order, as one transaction, whatever kind the set is: a
// range's start and end of a one-field interval set (open at the top where it reaches it), a box
// of a concatenated one, a plain element; a refused change takes none of its transaction with it,
// and the next transaction goes on.
TEST_F(LinuxBackend, SetElementsChangeTheKernelInOrder) {
  const std::string t = "ip setels_test";
  ASSERT_EQ(std::system(("nft 'add table " + t + "; add set " + t +
                         " r { type ipv4_addr; flags interval; }; add set " + t +
                         " p { type inet_service; flags interval; }; add set " + t +
                         " b { type ipv4_addr . inet_proto . inet_service; flags interval; }; "
                         "add set " +
                         t + " h { type ipv4_addr; }'")
                            .c_str()),
            0);
  lb::SetElements els("setels_test", NFPROTO_IPV4);
  auto addr = [](const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return static_cast<uint64_t>(ntohl(a.s_addr));
  };
  auto box = [](const char* first, const char* last, uint8_t protocol, uint16_t port_from,
                uint16_t port_to) {
    std::pair<std::array<uint8_t, 12>, std::array<uint8_t, 12>> k{};
    ::inet_pton(AF_INET, first, k.first.data());
    ::inet_pton(AF_INET, last, k.second.data());
    k.first[4] = k.second[4] = protocol;
    const uint16_t f = htons(port_from), l = htons(port_to);
    std::memcpy(k.first.data() + 8, &f, 2);
    std::memcpy(k.second.data() + 8, &l, 2);
    return k;
  };
  std::string error;
  // Ranges, single values, the top; a plain element; boxes.
  els.add_range("r", addr("10.0.0.1"), addr("10.0.0.5"), 4);
  els.add_range("r", addr("10.0.0.9"), addr("10.0.0.9"), 4);
  els.add_range("r", addr("200.0.0.0"), addr("255.255.255.255"), 4);
  els.add_range("p", 7000, 7010, 2);
  els.add_range("p", 60000, 65535, 2);
  const uint8_t h1[4] = {10, 1, 1, 1};
  els.add("h", h1, 4);
  auto b1 = box("10.0.0.1", "10.0.0.3", IPPROTO_UDP, 7000, 7010);
  auto b2 = box("10.0.0.9", "10.0.0.9", IPPROTO_TCP, 80, 80);
  els.add("b", b1.first.data(), 12, b1.second.data());
  els.add("b", b2.first.data(), 12, b2.second.data());
  EXPECT_EQ(els.pending(), 11u);  // the ranges open at the top have no end
  ASSERT_EQ(els.commit(&error), 0) << error;
  EXPECT_EQ(els.pending(), 0u);
  EXPECT_EQ(elements(t, "r"), "10.0.0.1-10.0.0.5, 10.0.0.9, 200.0.0.0-255.255.255.255");
  EXPECT_EQ(elements(t, "p"), "60000-65535, 7000-7010");
  EXPECT_EQ(elements(t, "h"), "10.1.1.1");
  EXPECT_EQ(elements(t, "b"), "10.0.0.1-10.0.0.3 . udp . 7000-7010, 10.0.0.9 . tcp . 80");

  // In order within one transaction: a range replaced by a wider one (as a merge does), an
  // element added and deleted again, a box replaced.
  els.remove_range("r", addr("10.0.0.1"), addr("10.0.0.5"), 4);
  els.add_range("r", addr("10.0.0.1"), addr("10.0.0.7"), 4);
  els.remove_range("r", addr("200.0.0.0"), addr("255.255.255.255"), 4);
  els.add_range("r", addr("50.0.0.1"), addr("50.0.0.1"), 4);
  els.remove_range("r", addr("50.0.0.1"), addr("50.0.0.1"), 4);
  els.remove("h", h1, 4);
  auto b3 = box("10.0.0.1", "10.0.0.9", IPPROTO_UDP, 7000, 7020);
  els.remove("b", b1.first.data(), 12, b1.second.data());
  els.add("b", b3.first.data(), 12, b3.second.data());
  ASSERT_EQ(els.commit(&error), 0) << error;
  EXPECT_EQ(elements(t, "r"), "10.0.0.1-10.0.0.7, 10.0.0.9");
  EXPECT_EQ(elements(t, "h"), "");
  EXPECT_EQ(elements(t, "b"), "10.0.0.1-10.0.0.9 . udp . 7000-7020, 10.0.0.9 . tcp . 80");

  // A flush, then what comes after it in the same transaction stays.
  els.flush("r");
  els.add_range("r", addr("10.0.0.9"), addr("10.0.0.9"), 4);
  els.flush("p");
  ASSERT_EQ(els.commit(&error), 0) << error;
  EXPECT_EQ(elements(t, "r"), "10.0.0.9");
  EXPECT_EQ(elements(t, "p"), "");

  // Refused: a set that does not exist, a box that overlaps another in part. Nothing of the
  // transaction took effect, and the error names what was refused.
  struct Refused {
    const char* what;
    std::function<void()> change;
    const char* named;
  };
  auto b4 = box("10.0.0.5", "10.0.0.20", IPPROTO_UDP, 7000, 7000);
  const Refused refused[] = {
      {"no such set", [&] { els.add_range("nosuch", 1, 2, 4); }, "nosuch"},
      {"overlapping box", [&] { els.add("b", b4.first.data(), 12, b4.second.data()); }, "b"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    els.add_range("r", addr("10.0.0.30"), addr("10.0.0.31"), 4);
    r.change();
    els.add_range("p", 1, 1, 2);
    EXPECT_NE(els.commit(&error), 0);
    EXPECT_NE(error.find(r.named), std::string::npos) << error;
    EXPECT_EQ(elements(t, "r"), "10.0.0.9");
    EXPECT_EQ(elements(t, "p"), "");
    // The next transaction is sent as any other.
    els.add_range("p", 53, 53, 2);
    ASSERT_EQ(els.commit(&error), 0) << error;
    EXPECT_EQ(elements(t, "p"), "53");
    els.remove_range("p", 53, 53, 2);
    ASSERT_EQ(els.commit(&error), 0) << error;
  }
  EXPECT_EQ(els.commit(&error), 0);  // nothing pending: nothing sent

  // Sent apart: a refused change is left out and named, the rest takes effect; a removal of an
  // element not there is no refusal.
  const uint8_t h2[4] = {10, 1, 1, 2};
  els.add("h", h1, 4);
  ASSERT_EQ(els.commit(&error), 0) << error;
  els.remove("h", h1, 4);
  els.remove("h", h2, 4);
  els.add("nosuch", h1, 4);
  els.add("b", b4.first.data(), 12, b4.second.data());
  els.add("h", h2, 4);
  std::vector<std::string> apart;
  EXPECT_NE(els.commit_apart(&apart), 0);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_NE(apart[0].find("nosuch"), std::string::npos) << apart[0];
  EXPECT_NE(apart[1].find("to b"), std::string::npos) << apart[1];
  EXPECT_EQ(elements(t, "h"), "10.1.1.2");
  EXPECT_EQ(els.pending(), 0u);
  std::system(("nft delete table " + t).c_str());
}

// The filter's destination sets follow the rules through the writer: once a control thread has
// synced, or a packet thread's descriptor was told, its changes take effect (the chain queues
// every flow until the writer has them in the sets); the sets merge what meets; a clear empties
// them; a change the kernel refuses makes every flow queued.
TEST_F(LinuxBackend, DestinationSetsFollowTheRules) {
  const std::string t = lb::nft_table_ref();
  lb::set_queue_by_destination(true);
  ASSERT_EQ(lb::chains_install(), 0);
  ASSERT_TRUE(lb::queue_by_destination());
  auto rule = [](uint32_t first, uint32_t last, uint16_t from, uint16_t to, uint16_t protocol) {
    lb::DestinationRule r;
    r.first = first;
    r.last = last;
    r.port_from = from;
    r.port_to = to;
    r.protocol = protocol;
    return r;
  };
  constexpr uint32_t k50 = 0xc6336432;  // 198.51.100.50
  // The writer thread's work is done (a deadline as a safety net).
  auto settles = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lb::destinations_settled()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  lb::destinations_add(rule(k50, k50, 7000, 7000, IPPROTO_UDP));
  lb::destinations_add(rule(k50 + 1, k50 + 1, 7001, 7001, IPPROTO_UDP));
  lb::destinations_add(rule(k50, k50, 80, 80, IPPROTO_TCP));
  // Once synced, every flow is queued until the writer has sent the changes; then the chain
  // decides by the sets again.
  lb::destinations_sync();
  // (Listed first: the writer may finish between the two looks, never before the first.)
  const std::string changing = elements(t, lb::kDestinationsChanging);
  EXPECT_TRUE(changing == "icmp, tcp, udp" || lb::destinations_settled()) << changing;
  ASSERT_TRUE(settles());
  EXPECT_EQ(elements(t, lb::kDestinationsChanging), "");
  EXPECT_EQ(elements(t, lb::kDestinationAddresses), "198.51.100.50/31");
  EXPECT_EQ(elements(t, lb::kDestinationUdpPorts), "7000-7001");
  EXPECT_EQ(elements(t, lb::kDestinationTcpPorts), "80");
  EXPECT_EQ(elements(t, lb::kDestinationBoxes),
            "198.51.100.50 . tcp . 80, 198.51.100.50 . udp . 7000, 198.51.100.51 . udp . 7001");

  // From another thread, handed over: the writer tells the descriptor once the change is in.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t ticket = 0;
  std::thread([&] {
    lb::destinations_add(rule(k50, k50 + 1, 7000, 7005, IPPROTO_UDP));  // meets both boxes
    ticket = lb::destinations_hand_over(fd);
  }).join();
  ASSERT_NE(ticket, 0u);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_GE(lb::destinations_applied(), ticket);
  const std::string handed = elements(t, lb::kDestinationsChanging);
  EXPECT_TRUE(handed == "icmp, tcp, udp" || lb::destinations_settled()) << handed;
  ASSERT_TRUE(settles());
  EXPECT_EQ(elements(t, lb::kDestinationUdpPorts), "7000-7005");
  EXPECT_EQ(elements(t, lb::kDestinationBoxes),
            "198.51.100.50 . tcp . 80, 198.51.100.50/31 . udp . 7000-7005");
  EXPECT_EQ(lb::destinations_hand_over(fd), 0u);  // nothing owed
  lb::destinations_forget(fd);
  ::close(fd);

  lb::destinations_clear();
  lb::destinations_sync();
  ASSERT_TRUE(settles());
  for (const char* set : {lb::kDestinationAddresses, lb::kDestinationUdpPorts,
                          lb::kDestinationTcpPorts, lb::kDestinationBoxes})
    EXPECT_EQ(elements(t, set), "") << set;

  // A box put there behind the filter's back, which the next one overlaps in part: the kernel
  // refuses the transaction, and every flow is queued from then on.
  ASSERT_EQ(std::system(("nft add element " + t + " " + lb::kDestinationBoxes +
                         " '{ 198.51.100.60-198.51.100.70 . udp . 9000 }'")
                            .c_str()),
            0);
  lb::destinations_add(rule(k50 + 15, k50 + 25, 9000, 9000, IPPROTO_UDP));
  lb::destinations_sync();
  ASSERT_TRUE(settles());
  EXPECT_EQ(elements(t, lb::kDestinationAddresses), "0.0.0.0/0");
  EXPECT_EQ(elements(t, lb::kDestinationBoxes),
            "0.0.0.0/0 . icmp . 0-65535, 0.0.0.0/0 . tcp . 0-65535, 0.0.0.0/0 . udp . 0-65535");
  lb::destinations_add(rule(k50, k50, 7000, 7000, IPPROTO_UDP));  // nothing more to queue
  lb::destinations_settle();
  EXPECT_TRUE(lb::destinations_settled());
  EXPECT_EQ(elements(t, lb::kDestinationUdpPorts), "0-65535");

  ASSERT_EQ(lb::chains_remove(), 0);
  lb::set_queue_by_destination(false);
}

// A rule the sets refuse makes every flow queued; when even that fails, the sets still take the
// rules that come after (they are not taken for holding everything already).
TEST_F(LinuxBackend, DestinationSetsTakeRulesAfterAFailedFallback) {
  lb::set_queue_by_destination(true);
  ASSERT_EQ(lb::chains_install(), 0);
  // The boxes' set goes (the chain's rules first, which name it): every change of it fails.
  ASSERT_EQ(lb::nft_run("flush chain ip tamsel out\ndelete set ip tamsel tamsel_dst\n"), 0);
  lb::DestinationRule first;
  first.first = first.last = 0xc6336407;  // 198.51.100.7
  first.port_from = first.port_to = 7000;
  first.protocol = IPPROTO_UDP;
  lb::destinations_add(first);
  lb::destinations_settle();
  ASSERT_EQ(lb::nft_run("add set ip tamsel tamsel_dst { type ipv4_addr . inet_proto . "
                        "inet_service; flags interval; }\n"),
            0);
  lb::DestinationRule second = first;
  second.first = second.last = 0xc6336408;
  lb::destinations_add(second);
  lb::destinations_settle();
  const std::string boxes = output_of("nft list set ip tamsel tamsel_dst 2>/dev/null");
  EXPECT_NE(boxes.find("198.51.100.8 . udp . 7000"), std::string::npos) << boxes;
  EXPECT_EQ(boxes.find("0.0.0.0-255.255.255.255"), std::string::npos) << boxes;
  EXPECT_EQ(lb::chains_remove(), 0);
  lb::set_queue_by_destination(false);
  lb::nft_close();  // as the filter's removal does: the next filter starts with a context of its
                    // own
}

TEST_F(LinuxBackend, FilterSeesRewritesAndTakesPacketsThenLeavesNoTrace) {
  Recorder rec;
  g_rec = &rec;
  ipf_filter f{nullptr, "test", rec_input, rec_output, rec_detach};
  ipfilter_t ref = nullptr;
  ASSERT_EQ(ipf_addv4(&f, &ref), 0);
  ASSERT_EQ(lb::chains_set_jumps(true), 0);  // as the master switch does
  ipfilter_t second = nullptr;
  EXPECT_EQ(ipf_addv4(&f, &second), EEXIST);
  EXPECT_NE(::if_nametoindex(lb::kInjectDevice), 0u);
  // Only the device is loosened: "all" keeps its strict value.
  EXPECT_EQ(file_text("/proc/sys/net/ipv4/conf/all/rp_filter"), "1\n");
  EXPECT_EQ(
      file_text(
          (std::string("/proc/sys/net/ipv4/conf/") + lb::kInjectDevice + "/rp_filter").c_str()),
      "2\n");
  const std::string link = output_of(std::string("ip -o link show ") + lb::kInjectDevice);
  EXPECT_NE(link.find(" mtu 65535 "), std::string::npos) << link;

  int plain = udp_bound(9000), rewritten = udp_bound(9001), taken = udp_bound(9002);
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  send_to(sender, 9001, "hello");
  send_to(sender, 9002, "gone");
  send_to(sender, 9000, "marker");
  EXPECT_EQ(receive(rewritten), "Xello");
  // One queue, in order: once the marker is through, the taken packet had its verdict.
  EXPECT_EQ(receive(plain), "marker");
  EXPECT_EQ(receive(taken, nullptr, MSG_DONTWAIT), "");

  // Our own marked sockets pass the output chain unseen.
  socket_t so = nullptr;
  ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, nullptr, &so), 0);
  auto to = sin(kLocal, 9000);
  ASSERT_EQ(sock_connect(so, &to, 0), 0);
  size_t sent = 0;
  ASSERT_EQ(sock_send(so, "frame", 5, &sent), 0);
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(receive(plain), "frame");
  {
    std::lock_guard g(rec.m);
    EXPECT_EQ(rec.out_ports, (std::vector<uint16_t>{9001, 9002, 9000}));
  }
  sock_close(so);

  // An answer handed to the input path arrives from the asked server, through the input queue.
  int asker = udp_bound(9003);
  Bytes answer = udp_packet("198.51.100.53", 53, kLocal, 9003, "answer");
  mbuf_t m = nullptr;
  ASSERT_EQ(mbuf_allocpacket(answer.size(), &m), 0);
  std::memcpy(mbuf_data(m), answer.data(), answer.size());
  ASSERT_EQ(ipf_inject_input(m, ref), 0);
  sockaddr_in from{};
  EXPECT_EQ(receive(asker, &from), "answer");
  EXPECT_EQ(from.sin_addr.s_addr, sin("198.51.100.53", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 53);
  {
    std::lock_guard g(rec.m);
    ASSERT_EQ(rec.in_offsets.size(), 1u);
    EXPECT_EQ(rec.in_offsets[0], std::make_pair(20, static_cast<uint8_t>(IPPROTO_UDP)));
  }

  ASSERT_EQ(ipf_remove(ref), 0);
  EXPECT_TRUE(rec.detached);
  EXPECT_EQ(output_of("nft list ruleset 2>/dev/null").find("tamsel"), std::string::npos);
  EXPECT_EQ(::if_nametoindex(lb::kInjectDevice), 0u);
  EXPECT_EQ(file_text("/proc/sys/net/ipv4/conf/all/rp_filter"), "1\n");
  std::string queues = file_text("/proc/net/netfilter/nfnetlink_queue");
  EXPECT_EQ(queues.find(" 3550 "), std::string::npos) << queues;
  EXPECT_EQ(queues.find(" 3551 "), std::string::npos) << queues;
  // Without the filter, an injection has no device.
  ASSERT_EQ(mbuf_allocpacket(answer.size(), &m), 0);
  EXPECT_EQ(ipf_inject_input(m, nullptr), ENODEV);
  for (int fd : {plain, rewritten, taken, sender, asker}) ::close(fd);
  g_rec = nullptr;
}

// Packets sent faster than the queue is read arrive several per read, and their verdicts leave
// together: each still finds its own packet, in order, a rewrite among them included.
TEST_F(LinuxBackend, BurstsKeepEachVerdictInOrder) {
  Recorder rec;
  g_rec = &rec;
  ipf_filter f{nullptr, "test", rec_input, rec_output, rec_detach};
  ipfilter_t ref = nullptr;
  ASSERT_EQ(ipf_addv4(&f, &ref), 0);
  ASSERT_EQ(lb::chains_set_jumps(true), 0);
  int plain = udp_bound(9000), rewritten = udp_bound(9001), taken = udp_bound(9002);
  for (int fd : {plain, rewritten}) {
    int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  constexpr int kPackets = 900;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kPackets; ++i) {
    uint16_t port = i % 7 == 3 ? 9001 : i % 5 == 1 ? 9002 : 9000;
    ports.push_back(port);
    send_to(sender, port, "p" + std::to_string(i));
  }
  send_to(sender, 9000, "end");
  ports.push_back(9000);
  for (int i = 0; i < kPackets; ++i) {
    if (ports[i] == 9000) {
      ASSERT_EQ(receive(plain), "p" + std::to_string(i));
    } else if (ports[i] == 9001) {
      ASSERT_EQ(receive(rewritten), "X" + std::to_string(i));
    }
  }
  EXPECT_EQ(receive(plain), "end");
  EXPECT_EQ(receive(taken, nullptr, MSG_DONTWAIT), "");
  {
    std::lock_guard g(rec.m);
    EXPECT_EQ(rec.out_ports, ports);
  }
  ASSERT_EQ(ipf_remove(ref), 0);
  for (int fd : {plain, rewritten, taken, sender}) ::close(fd);
  g_rec = nullptr;
}

// Socket filters rebuilt from traffic: what a filter sees for this process's own sockets.
struct SfltLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::atomic<bool> detach_on_connect{false};  // set by the test, read by the queue thread
  int unregistered = 0;
  std::vector<errno_t> tcp_info;  // what sock_tcp_info answered at each connect out
};
SfltLog* g_sflt = nullptr;

void note(const std::string& e) {
  std::lock_guard g(g_sflt->m);
  g_sflt->events.push_back(e);
  g_sflt->cv.notify_all();
}
std::string port_text(const sockaddr_in* a) { return a ? std::to_string(ntohs(a->sin_port)) : "-"; }
errno_t sf_attach(void** cookie, socket_t so) {
  char name[32];
  proc_selfname(name, sizeof name);
  sockaddr_in local{};
  sock_getsockname(so, &local);
  note(std::string("attach ") + name + (local.sin_port ? " bound" : " unbound"));
  *cookie = g_sflt;
  return 0;
}
void sf_detach(void*, socket_t) { note("detach"); }
void sf_notify(void*, socket_t, sflt_event ev, void*) { note("notify " + std::to_string(ev)); }
errno_t sf_data_out(void*, socket_t, const sockaddr_in* to, mbuf_t* data, int) {
  note(
      "out " + port_text(to) + " " +
      std::string(reinterpret_cast<char*>(mbuf_data(*data)), std::min<size_t>(mbuf_len(*data), 8)));
  return 0;
}
errno_t sf_data_in(void*, socket_t, const sockaddr_in* from, mbuf_t* data, int) {
  note("in " + port_text(from) + " " + std::to_string(mbuf_len(*data)));
  return 0;
}
errno_t sf_connect_out(void*, socket_t so, const sockaddr_in* to) {
  tcp_conn_info info{};
  errno_t r = sock_tcp_info(so, &info);
  {
    std::lock_guard g(g_sflt->m);
    g_sflt->tcp_info.push_back(r);
  }
  note("connect " + port_text(to));
  if (g_sflt->detach_on_connect) {
    EXPECT_EQ(sflt_detach(so, 7), 0);
  }
  return 0;
}
void sf_unregistered(sflt_handle) { ++g_sflt->unregistered; }

TEST_F(LinuxBackend, SocketFiltersFollowTheFlowsOfTheirProcess) {
  Recorder rec;
  g_rec = &rec;
  SfltLog log;
  g_sflt = &log;
  const sflt_filter tcp{7,         SFLT_GLOBAL, "t",         sf_unregistered, sf_attach, sf_detach,
                        sf_notify, sf_data_in,  sf_data_out, sf_connect_out,  nullptr};
  sflt_filter udp = tcp, ping = tcp;
  udp.sf_handle = 8;
  ping.sf_handle = 9;
  ping.sf_notify = nullptr;
  ASSERT_EQ(sflt_register(&tcp, PF_INET, SOCK_STREAM, IPPROTO_TCP), 0);
  ASSERT_EQ(sflt_register(&udp, PF_INET, SOCK_DGRAM, IPPROTO_UDP), 0);
  ASSERT_EQ(sflt_register(&ping, PF_INET, SOCK_DGRAM, IPPROTO_ICMP), 0);
  EXPECT_EQ(sflt_register(&udp, PF_INET, SOCK_DGRAM, IPPROTO_UDP), EEXIST);

  // A TCP connection made before the queues run: its later segments never attach it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto la = sin(kLocal, 9200);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  int early_peer = ::accept(listener, nullptr, nullptr);
  timeval wait_tv{5, 0};
  ::setsockopt(early_peer, SOL_SOCKET, SO_RCVTIMEO, &wait_tv, sizeof wait_tv);

  ipf_filter f{nullptr, "test", rec_input, rec_output, rec_detach};
  ipfilter_t ref = nullptr;
  ASSERT_EQ(ipf_addv4(&f, &ref), 0);
  ASSERT_EQ(lb::chains_set_jumps(true), 0);  // as the master switch does
  // A send returns before its packet's verdict: wait for the queue thread's callbacks.
  auto take = [&](size_t expected = 0) {
    std::unique_lock g(log.m);
    log.cv.wait_for(g, std::chrono::seconds(5), [&] { return log.events.size() >= expected; });
    auto e = log.events;
    log.events.clear();
    return e;
  };
  using V = std::vector<std::string>;
  const std::string me = "attach kern_linux_test bound";

  // Connected UDP: attach, connect out, bound, data out; then data out per datagram.
  int sink = udp_bound(9300);
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto ua = sin(kLocal, 9300);
  ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  ASSERT_EQ(::send(u, "first", 5, 0), 5);
  EXPECT_EQ(receive(sink), "first");
  ASSERT_EQ(::send(u, "second", 6, 0), 6);
  EXPECT_EQ(receive(sink), "second");
  EXPECT_EQ(take(), (V{me, "connect 9300", "notify 10", "out 9300 first", "out 9300 second"}));

  // Unconnected UDP: no connect out; an answer injected to it is data in.
  int v = udp_bound(9301);
  auto resolver = sin("198.51.100.53", 53);
  ASSERT_EQ(::sendto(v, "query", 5, 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver), 5);
  Bytes answer = udp_packet("198.51.100.53", 53, kLocal, 9301, "back");
  mbuf_t m = nullptr;
  ASSERT_EQ(mbuf_allocpacket(answer.size(), &m), 0);
  std::memcpy(mbuf_data(m), answer.data(), answer.size());
  EXPECT_EQ(take(3), (V{me, "notify 10", "out 53 query"}));
  ASSERT_EQ(ipf_inject_input(m, ref), 0);
  EXPECT_EQ(receive(v), "back");
  EXPECT_EQ(take(1), (V{"in 53 4"}));

  // TCP: a SYN attaches; a detach asked inside connect out runs after it, and no notify follows.
  log.detach_on_connect = true;
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(t, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  int t_peer = ::accept(listener, nullptr, nullptr);
  ASSERT_EQ(::send(early, "old", 3, 0), 3);
  char buf[8];
  ASSERT_EQ(::recv(early_peer, buf, sizeof buf, 0), 3);
  EXPECT_EQ(take(3), (V{me, "connect 9200", "detach"}));
  // The kernel's own connection times for the TCP socket; a UDP socket has none.
  EXPECT_EQ(log.tcp_info, (std::vector<errno_t>{EOPNOTSUPP, 0}));

  // A ping socket: attached by its echo id, the ICMP header handed as data out.
  int ping_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(ping_fd, 0) << std::strerror(errno);
  uint8_t echo[16] = {8, 0, 0, 0, 0, 0, 0, 1, 'p', 'i', 'n', 'g'};
  auto pa = sin(kLocal, 0);
  ASSERT_EQ(::sendto(ping_fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&pa), sizeof pa),
            16);
  {
    auto e = take(2);
    EXPECT_EQ(e.size(), 2u);
    if (e.size() == 2) {
      EXPECT_EQ(e[0], me);
      EXPECT_EQ(e[1].substr(0, 6), "out 0 ");
    }
  }

  // Leaving: every attached socket is detached once, then each filter's unregistered runs.
  EXPECT_EQ(sflt_unregister(8), 0);
  EXPECT_EQ(take(), (V{"detach", "detach"}));  // both UDP sockets
  EXPECT_EQ(sflt_unregister(7), 0);            // its socket was detached already
  EXPECT_EQ(sflt_unregister(9), 0);
  EXPECT_EQ(take(), (V{"detach"}));
  EXPECT_EQ(log.unregistered, 3);
  EXPECT_EQ(sflt_unregister(9), ENOENT);
  // Without filters nothing attaches.
  ASSERT_EQ(::send(u, "third", 5, 0), 5);
  EXPECT_EQ(receive(sink), "third");
  EXPECT_TRUE(take().empty());

  ASSERT_EQ(ipf_remove(ref), 0);
  for (int fd : {listener, early, early_peer, sink, u, v, t, t_peer, ping_fd}) ::close(fd);
  g_sflt = nullptr;
  g_rec = nullptr;
}

// What the socket monitor and the kernel's destroy events tell the filters: events in order,
// bytes counted apart (the monitor hands counts, not data).
struct Tally {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  uint64_t out = 0, in = 0;
  std::vector<errno_t> connected_info;  // sock_tcp_info at each connected
};
Tally* g_tally = nullptr;

void tally(const std::string& e) {
  std::lock_guard g(g_tally->m);
  g_tally->events.push_back(e);
  g_tally->cv.notify_all();
}
errno_t ta_attach(void** cookie, socket_t) {
  *cookie = g_tally;
  tally("attach");
  return 0;
}
void ta_detach(void*, socket_t) { tally("detach"); }
void ta_notify(void*, socket_t so, sflt_event ev, void*) {
  if (ev == sock_evt_connected) {
    tcp_conn_info info{};
    errno_t r = sock_tcp_info(so, &info);
    std::lock_guard g(g_tally->m);
    g_tally->connected_info.push_back(r == 0 && info.srtt_ms < 1000 ? 0 : r);
  }
  tally("notify " + std::to_string(ev));
}
errno_t ta_count(bool out, mbuf_t* data) {
  std::lock_guard g(g_tally->m);
  (out ? g_tally->out : g_tally->in) += mbuf_len(*data);
  g_tally->cv.notify_all();
  return 0;
}
errno_t ta_out(void*, socket_t, const sockaddr_in*, mbuf_t* d, int) { return ta_count(true, d); }
errno_t ta_in(void*, socket_t, const sockaddr_in*, mbuf_t* d, int) { return ta_count(false, d); }
errno_t ta_connect(void*, socket_t, const sockaddr_in*) {
  tally("connect");
  return 0;
}

class Monitored : public LinuxBackend {
 protected:
  void SetUp() override {
    LinuxBackend::SetUp();
    if (IsSkipped()) return;
    g_tally = &tally_;
    g_rec = &rec_;
    const sflt_filter base{0,         SFLT_GLOBAL, "m",    nullptr,    ta_attach, ta_detach,
                           ta_notify, ta_in,       ta_out, ta_connect, nullptr};
    sflt_filter tcp = base, udp = base, raw = base;
    tcp.sf_handle = 21;
    udp.sf_handle = 22;
    raw.sf_handle = 23;
    ASSERT_EQ(sflt_register(&tcp, PF_INET, SOCK_STREAM, IPPROTO_TCP), 0);
    ASSERT_EQ(sflt_register(&udp, PF_INET, SOCK_DGRAM, IPPROTO_UDP), 0);
    ASSERT_EQ(sflt_register(&raw, PF_INET, SOCK_RAW, IPPROTO_ICMP), 0);
    ipf_filter f{nullptr, "test", rec_input, rec_output, rec_detach};
    ASSERT_EQ(ipf_addv4(&f, &ref_), 0);
    ASSERT_EQ(lb::chains_set_jumps(true), 0);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    lb::set_listed_names_source(nullptr);
    if (ref_) {
      EXPECT_EQ(ipf_remove(ref_), 0);
    }
    for (sflt_handle h : {21u, 22u, 23u}) sflt_unregister(h);
    for (int fd : fds_) ::close(fd);
    g_tally = nullptr;
    LinuxBackend::TearDown();
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // Waits until `n` events arrived (or a safety time passed), and takes them.
  std::vector<std::string> take(size_t n) {
    std::unique_lock g(tally_.m);
    tally_.cv.wait_for(g, std::chrono::seconds(5), [&] { return tally_.events.size() >= n; });
    auto e = tally_.events;
    tally_.events.clear();
    return e;
  }
  std::vector<std::string> take_now() {
    std::lock_guard g(tally_.m);
    auto e = tally_.events;
    tally_.events.clear();
    return e;
  }
  bool wait_bytes(uint64_t out, uint64_t in) {
    std::unique_lock g(tally_.m);
    return tally_.cv.wait_for(g, std::chrono::seconds(5),
                              [&] { return tally_.out == out && tally_.in == in; });
  }
  // A connected UDP socket that sends one datagram to `sink_port` (received there first, so its
  // packet has had its verdict).
  int udp_send(int sink, uint16_t sink_port, int fd = -1) {
    if (fd < 0) fd = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto a = sin(kLocal, sink_port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, "d", 1, 0), 1);
    EXPECT_EQ(receive(sink), "d");
    return fd;
  }

  Tally tally_;
  Recorder rec_;
  ipfilter_t ref_ = nullptr;
  std::vector<int> fds_;
};

using V = std::vector<std::string>;

TEST_F(Monitored, TcpConnectedBytesAndClosingFromTheKernel) {
  int listener = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto la = sin(kLocal, 9400);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  int s = keep(::accept(listener, nullptr, nullptr));
  lb::monitor_check_now();  // established by now: the check finds it so
  EXPECT_EQ(take(4), (V{"attach", "connect", "notify 1", "notify 2"}));
  EXPECT_EQ(tally_.connected_info, (std::vector<errno_t>{0}));

  // Data of either direction, counted by the kernel, reaches the filter at the next check.
  std::string out(1000, 'o'), back(300, 'b');
  ASSERT_EQ(::send(c, out.data(), out.size(), 0), 1000);
  std::string got;
  char buf[2048];
  while (got.size() < 1000) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(::send(s, back.data(), back.size(), 0), 300);
  size_t read_back = 0;
  while (read_back < 300) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    read_back += static_cast<size_t>(n);
  }
  lb::monitor_check_now();
  EXPECT_TRUE(wait_bytes(1000, 300)) << tally_.out << " " << tally_.in;
  lb::monitor_check_now();  // a second look adds nothing
  // Closed by us: closing once, then the kernel's destroy event detaches; counts stay exact.
  ::close(c);
  ASSERT_EQ(::recv(s, buf, sizeof buf, 0), 0);
  EXPECT_EQ(take(2), (V{"notify 9", "detach"}));
  lb::monitor_check_now();
  EXPECT_TRUE(wait_bytes(1000, 300)) << tally_.out << " " << tally_.in;
  EXPECT_TRUE(take_now().empty());
}

// A connection the filter attached for the served user is no word on whose socket its next
// segment reaches: reset, its end unknown to the monitor (its events held back, its own lookups
// failing), its port taken by another user's listener, a segment for its fields is refused; the
// kernel is asked each time.
class MonitoredForUser : public Monitored {
 protected:
  static constexpr uid_t kServed = 4351;
  // The chains made for the served user: only its sockets' packets enter the output chain.
  void SetUp() override {
    lb::set_owner_uid(kServed);
    Monitored::SetUp();
  }
};

TEST_F(MonitoredForUser, AttachedConnectionsSegmentsAreTheKernelsToPlace) {
  constexpr uid_t kOther = 4352;
  constexpr uint16_t kServerPort = 9450, kClientPort = 9451;
  int listener = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto la = sin(kLocal, kServerPort);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The served user's process (the filter looks for a socket's owner among its user's
  // processes): connects, then on a word from the pipe resets the connection (no TIME_WAIT keeps
  // the port) and ends.
  int word[2];
  ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(word[1]);
    if (::setgid(kServed) != 0 || ::setuid(kServed) != 0) ::_exit(1);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto ca = sin(kLocal, kClientPort);
    if (::bind(c, reinterpret_cast<sockaddr*>(&ca), sizeof ca) != 0 ||
        ::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0)
      ::_exit(2);
    char b;
    if (::read(word[0], &b, 1) != 1) ::_exit(3);
    linger reset{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
    ::_exit(0);
  }
  ::close(word[0]);
  ASSERT_GT(pid, 0);
  // However the case ends, the process is told and waited for, and the events released.
  struct Child {
    pid_t pid;
    int word;
    int status = -1;
    int end() {
      if (word >= 0) {
        (void)!::write(word, "x", 1);
        ::close(word);
        word = -1;
        ::waitpid(pid, &status, 0);
      }
      return status;
    }
    ~Child() {
      end();
      lb::monitor_fail_lookups(false);
      lb::monitor_hold_destroy_events(false);
    }
  } child{pid, word[1]};
  keep(::accept(listener, nullptr, nullptr));
  lb::monitor_check_now();
  EXPECT_EQ(take(4), (V{"attach", "connect", "notify 1", "notify 2"}));
  // The monitor learns nothing of its end: no event read, its own look fails.
  lb::monitor_hold_destroy_events(true);
  lb::monitor_fail_lookups(true);
  ASSERT_EQ(child.end(), 0);
  auto ca = sin(kLocal, kClientPort);
  ::setfsuid(kOther);
  int other = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ::setfsuid(0);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&ca), sizeof ca), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 4), 0);
  Bytes t(20, 0);
  t[0] = kServerPort >> 8;
  t[1] = kServerPort & 0xff;
  t[2] = kClientPort >> 8;
  t[3] = kClientPort & 0xff;
  t[12] = 5 << 4;
  t[13] = 0x02;
  t[14] = t[15] = 0xff;
  Bytes packet = ip_packet(kLocal, kLocal, IPPROTO_TCP, t);
  mbuf_t m = nullptr;
  ASSERT_EQ(mbuf_allocpacket(packet.size(), &m), 0);
  std::memcpy(mbuf_data(m), packet.data(), packet.size());
  EXPECT_EQ(ipf_inject_input(m, ref_), EACCES);
  EXPECT_LT(::accept(other, nullptr, nullptr), 0);
}

// The monitor reads a bounded number of ends at a wake-up, so that its look at the attached
// connections runs on time however fast any user ends sockets: a thousand ends waiting at once
// (its events held back meanwhile) are all read, never more than 256 at a wake-up.
TEST_F(Monitored, AWakeUpReadsABoundedNumberOfEnds) {
  lb::monitor_hold_destroy_events(true);
  struct Release {
    ~Release() { lb::monitor_hold_destroy_events(false); }
  } release;
  constexpr uint64_t kEnds = 1000;
  const uint64_t before = lb::monitor_reads().ends;
  for (uint64_t i = 0; i < kEnds; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  lb::monitor_hold_destroy_events(false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lb::monitor_reads().ends - before < kEnds && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const lb::MonitorReads reads = lb::monitor_reads();
  EXPECT_GE(reads.ends - before, kEnds);
  EXPECT_GT(reads.most_in_a_wake, 0u);
  EXPECT_LE(reads.most_in_a_wake, 256u);
}

// What the host is told when the monitor stops on its own.
std::atomic<int> g_monitor_stops{0};
std::string g_monitor_stop_why;  // written before the count
void note_monitor_stop(const char* why) {
  g_monitor_stop_why = why;
  g_monitor_stops.fetch_add(1);
}

// A monitor that stops on its own tells its host once, and no further filter starts on it.
TEST_F(Monitored, MonitorStoppedOnItsOwnIsToldAndStartsNoFilter) {
  g_monitor_stops = 0;
  lb::set_monitor_stopped_hook(note_monitor_stop);
  struct Unhook {
    ~Unhook() { lb::set_monitor_stopped_hook(nullptr); }
  } unhook;
  lb::monitor_fail_poll();
  EXPECT_EQ(g_monitor_stops.load(), 1);
  EXPECT_EQ(g_monitor_stop_why.rfind("poll: ", 0), 0u) << g_monitor_stop_why;
  sflt_filter late{};
  late.sf_handle = 24;
  late.sf_flags = SFLT_GLOBAL;
  late.sf_name = "late";
  EXPECT_EQ(sflt_register(&late, PF_INET, SOCK_DGRAM, IPPROTO_UDP), EIO);
  lb::monitor_check_now();
  EXPECT_EQ(g_monitor_stops.load(), 1);
}

TEST_F(Monitored, RefusedConnectionClosesWithoutConnected) {
  int c = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto nobody = sin(kLocal, 9401);  // nothing listens: the kernel answers with a reset
  EXPECT_NE(::connect(c, reinterpret_cast<sockaddr*>(&nobody), sizeof nobody), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // The refused socket leaves the kernel's tables without ever being destroyed while open: the
  // monitor finds it gone.
  lb::monitor_check_now();
  EXPECT_EQ(take(5), (V{"attach", "connect", "notify 1", "notify 9", "detach"}));
}

TEST_F(Monitored, UdpCloseDetachesAndEarlierSocketsStayOutside) {
  int sink = keep(udp_bound(9410));
  int before = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = sin(kLocal, 0);
  ASSERT_EQ(::bind(before, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A switch turns on: sockets open now are declined, sockets made afterwards attach.
  lb::decline_existing_sockets(false, true);
  udp_send(sink, 9410, before);
  EXPECT_TRUE(take_now().empty());
  int after = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  udp_send(sink, 9410, after);
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
  {
    std::lock_guard g(tally_.m);
    EXPECT_EQ(tally_.out, 1u);
  }
  sockaddr_in used{};
  socklen_t ul = sizeof used;
  ASSERT_EQ(::getsockname(after, reinterpret_cast<sockaddr*>(&used), &ul), 0);
  ::close(after);  // the kernel's destroy event
  EXPECT_EQ(take(1), (V{"detach"}));
  // A new socket on the very same addresses and ports is a socket of its own.
  int reused = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(reused, reinterpret_cast<sockaddr*>(&used), sizeof used), 0);
  udp_send(sink, 9410, reused);
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
}

// After lost events the monitor dumps every socket and ends the known ones the dump does not
// show: a connection attached while the dump ran is not in it, yet alive, and stays attached.
TEST_F(Monitored, AConnectionAttachedDuringAResyncStaysAttached) {
  static std::remove_pointer_t<decltype(this)>* self;
  static int sink, late;
  static std::atomic<bool> hooked;
  self = this;
  sink = keep(udp_bound(9420));
  late = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  hooked = false;
  // Between the dump and the comparison: a new connection, attached at once.
  lb::monitor_set_resync_hook([] {
    lb::monitor_set_resync_hook(nullptr);
    self->udp_send(sink, 9420, late);
    hooked = true;
  });
  lb::monitor_lose_destroy_events();
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
  // Once the monitor has come round again, the resync's comparison is behind it.
  lb::monitor_lose_destroy_events();
  lb::monitor_set_resync_hook(nullptr);
  EXPECT_TRUE(hooked.load());
  EXPECT_TRUE(take_now().empty());
  // Still attached: its own end detaches it now.
  fds_.pop_back();
  ::close(late);
  EXPECT_EQ(take(1), (V{"detach"}));
}

TEST_F(Monitored, OwnersAreLookedForAmongListedNames) {
  int sink = keep(udp_bound(9420));
  struct Case {
    const char* what;
    std::vector<std::string> (*names)();
    bool attached;
  };
  const Case cases[] = {
      {"another name", [] { return std::vector<std::string>{"tslother"}; }, false},
      {"nothing listed", [] { return std::vector<std::string>{}; }, false},
      {"ours, in other case",
       [] {
         return std::vector<std::string>{"x", "KERN_LINUX_TEST"};
       },
       true},
      {"every process",
       [] {
         return std::vector<std::string>{"tslother", "*"};
       },
       true},
  };
  for (const auto& c : cases) {
    lb::set_listed_names_source(c.names);
    udp_send(sink, 9420);
    EXPECT_EQ(take_now(), c.attached ? (V{"attach", "connect", "notify 10"}) : V{}) << c.what;
  }
}

// Packets to `port` the IPv4 filter saw.
size_t seen_to(Recorder& rec, uint16_t port) {
  std::lock_guard g(rec.m);
  return static_cast<size_t>(std::count(rec.out_ports.begin(), rec.out_ports.end(), port));
}

// Packets to UDP `port` the output chain queued since count_queued(port): a counting rule of the
// test's ahead of queue_out's queueing rule. (The IPv4 filter sees only those of sockets the
// filters did not decline.)
void count_queued(uint16_t port) {
  ASSERT_EQ(std::system(("nft insert rule ip tamsel queue_out udp dport " + std::to_string(port) +
                         " counter")
                            .c_str()),
            0);
}
size_t queued_to(uint16_t port) {
  const std::string chain = output_of("nft list chain ip tamsel queue_out 2>/dev/null");
  const std::string rule = "udp dport " + std::to_string(port) + " counter packets ";
  const size_t at = chain.find(rule);
  return at == std::string::npos ? 0 : std::strtoul(chain.c_str() + at + rule.size(), nullptr, 10);
}

// A flow of a socket the filters declined is queued once: the chain notes the flow and its later
// packets pass, and the IPv4 filter never sees it (whatever flow it carries on the same ports).
// Another user's socket is declined without a lookup; a socket the filters took stays queued,
// each of its packets seen by the IPv4 filter.
TEST_F(Monitored, DeclinedFlowsLeaveTheQueue) {
  int sink = keep(udp_bound(9430));
  count_queued(9430);
  struct Case {
    const char* what;
    std::vector<std::string> (*names)();
    uid_t served;
    size_t queued, seen;
  };
  const Case cases[] = {
      {"not listed", [] { return std::vector<std::string>{"tslother"}; }, 0, 1, 0},
      {"another user's", [] { return std::vector<std::string>{"*"}; }, 4321, 1, 0},
      {"taken", [] { return std::vector<std::string>{"*"}; }, 0, 3, 3},
  };
  for (const auto& c : cases) {
    lb::set_listed_names_source(c.names);
    lb::set_owner_uid(c.served);
    {
      std::lock_guard g(rec_.m);
      rec_.out_ports.clear();
    }
    const size_t queued = queued_to(9430);
    int fd = udp_send(sink, 9430);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::send(fd, "d", 1, 0), 1);
      EXPECT_EQ(receive(sink), "d");
    }
    EXPECT_EQ(queued_to(9430) - queued, c.queued) << c.what;
    EXPECT_EQ(seen_to(rec_, 9430), c.seen) << c.what;
    take(c.seen == 3 ? 3 : 0);
  }
  lb::set_owner_uid(0);
  // The later packets passed as a noted flow (four of them at least), and none of this switched
  // connection tracking on: the namespace tracked nothing.
  const std::string chain = output_of("nft list chain ip tamsel out 2>/dev/null");
  const std::string noted =
      "@tamsel_left_out update @tamsel_left_out { ip saddr . meta l4proto . "
      "th sport . ip daddr . th dport } counter packets ";
  const size_t at = chain.find(noted);
  ASSERT_NE(at, std::string::npos) << chain;
  EXPECT_GE(std::atoi(chain.c_str() + at + noted.size()), 4) << chain;
  const std::string tracked = file_text("/proc/sys/net/netfilter/nf_conntrack_count");
  EXPECT_TRUE(tracked.empty() || tracked == "0\n") << tracked;
}

// The time left to the left-out set's entry for our flow from `sport` to `dport`, in ms (-1:
// none), from nft's listing ("expires 1m59s996ms").
long left_out_expiry_ms(uint16_t sport, uint16_t dport) {
  const std::string set = output_of("nft list set ip tamsel tamsel_left_out 2>/dev/null");
  const std::string flow = std::string(kLocal) + " . udp . " + std::to_string(sport) + " . " +
                           kLocal + " . " + std::to_string(dport);
  size_t at = set.find(flow);
  if (at == std::string::npos) return -1;
  at = set.find("expires ", at);
  if (at == std::string::npos) return -1;
  const char* p = set.c_str() + at + std::strlen("expires ");
  long ms = 0;
  while (*p >= '0' && *p <= '9') {
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    if (std::strncmp(end, "ms", 2) == 0) {
      ms += n;
      end += 2;
    } else if (*end == 'd' || *end == 'h' || *end == 'm' || *end == 's') {
      ms += n * (*end == 'd' ? 86400000 : *end == 'h' ? 3600000 : *end == 'm' ? 60000 : 1000);
      ++end;
    } else {
      return -1;
    }
    p = end;
  }
  return ms;
}

template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The set changes of sockets' ends as the monitor sends them: removals and additions apart, each
// change on its own merits. An addition the kernel refuses (a set full, or gone) keeps no
// removal from taking effect, nor any other addition; a removal of an entry gone already (its
// timeout ran out) is no failure.
TEST_F(Monitored, SocketsEndsRemovalsNeverDependOnAnAddition) {
  auto key = [](uint16_t port) {
    std::array<uint8_t, lb::kLeftOutKeyLen> k{};
    lb::left_out_key({IPPROTO_UDP, inet_addr(kLocal), port, inet_addr("203.0.113.10"), 8080},
                     k.data());
    return k;
  };
  const auto first = key(40001), second = key(40002), gone = key(40003), added = key(40004);
  lb::SetElements writer(lb::nft_table(), NFPROTO_IPV4);
  writer.add(lb::kLeftOutSet, first.data(), first.size());
  writer.add(lb::kLeftOutSet, second.data(), second.size());
  ASSERT_EQ(writer.commit(), 0);
  {
    lb::EndBatch batch = lb::end_batch();
    batch.removals.remove(lb::kLeftOutSet, first.data(), first.size());
    batch.removals.remove(lb::kLeftOutSet, gone.data(), gone.size());
    batch.removals.remove(lb::kLeftOutSet, second.data(), second.size());
    batch.additions.add_for("tamsel_no_such_set", added.data(), added.size(), 60000);
    batch.additions.add_for(lb::kLeftOutSet, added.data(), added.size(), 60000);
  }
  lb::end_batch_commit();
  const std::string held = elements("ip tamsel", "tamsel_left_out");
  EXPECT_EQ(held.rfind("192.0.2.1 . udp . 40004 . 203.0.113.10 . 8080 timeout 1m", 0), 0u) << held;
  EXPECT_EQ(held.find(','), std::string::npos) << held;
  lb::EndBatch batch = lb::end_batch();
  EXPECT_EQ(batch.removals.pending(), 0u);
  EXPECT_EQ(batch.additions.pending(), 0u);
}

// A left-out flow's entry lives while the flow sends: each packet renews it (a lookup alone would
// not). The socket's end takes the entry away, so a new socket on the very same addresses and
// ports is decided afresh, not passed as the old one's flow.
TEST_F(Monitored, LeftOutFlowsRenewAndLeaveWithTheirSocket) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  int sink = keep(udp_bound(9450));
  count_queued(9450);
  lb::set_listed_names_source([] { return std::vector<std::string>{"tslother"}; });
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto local = sin(kLocal, 9451);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const auto noted_at = Clock::now();
  udp_send(sink, 9450, fd);
  ASSERT_GT(left_out_expiry_ms(9451, 9450), 0)
      << output_of("nft list set ip tamsel tamsel_left_out");
  // Time passes (what the entry's expiry is measured against), then the flow sends once more.
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_EQ(::send(fd, "d", 1, 0), 1);
  EXPECT_EQ(receive(sink), "d");
  const long left = left_out_expiry_ms(9451, 9450);
  const long since_noted = duration_cast<milliseconds>(Clock::now() - noted_at).count();
  // Not renewed, it would have at most its timeout less the time since it was noted.
  EXPECT_GT(left, long{lb::kLeftOutSeconds} * 1000 - since_noted + 1000) << since_noted;
  EXPECT_EQ(queued_to(9450), 1u);
  EXPECT_EQ(seen_to(rec_, 9450), 0u);

  ::close(fd);
  EXPECT_TRUE(wait_until([] { return left_out_expiry_ms(9451, 9450) < 0; }, milliseconds(5000)))
      << output_of("nft list set ip tamsel tamsel_left_out");
  EXPECT_EQ(lb::left_out_counts().noted, 0u);
  lb::set_listed_names_source([] { return std::vector<std::string>{"*"}; });
  int again = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  udp_send(sink, 9450, again);
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
  EXPECT_EQ(queued_to(9450), 2u);
  EXPECT_EQ(seen_to(rec_, 9450), 1u);
}

// A socket that sends once and closes at once leaves nothing in the set: a new socket on the
// same ports is queued and decided afresh.
TEST_F(Monitored, SendAndCloseAtOnceLeavesNoFlowOut) {
  int sink = keep(udp_bound(9460));
  lb::set_listed_names_source([] { return std::vector<std::string>{"tslother"}; });
  auto local = sin(kLocal, 9461);
  auto to = sin(kLocal, 9460);
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(fd);
    EXPECT_EQ(receive(sink), "x");
  }
  EXPECT_TRUE(wait_until([] { return left_out_expiry_ms(9461, 9460) < 0; },
                         std::chrono::milliseconds(5000)))
      << output_of("nft list set ip tamsel tamsel_left_out");
  lb::set_listed_names_source([] { return std::vector<std::string>{"*"}; });
  int again = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  udp_send(sink, 9460, again);
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
}

// No user holds more than its share of the set: beyond it a declined socket's new flows go on
// unnoted, their packets queued each time and counted. A share comes free when flows go idle in
// the set (found by listing it) and when the socket closes.
TEST_F(Monitored, LeftOutShareIsCountedAndComesFree) {
  using std::chrono::milliseconds;
  struct Limits {
    Limits() { lb::set_left_out_limits(2, 8); }
    ~Limits() { lb::set_left_out_limits(lb::kLeftOutUserShare, lb::kLeftOutSetSize); }
  } limits;
  lb::set_listed_names_source([] { return std::vector<std::string>{"tslother"}; });
  const uint16_t ports[] = {9461, 9462, 9463, 9464};
  std::vector<int> sinks;
  for (uint16_t port : ports) {
    sinks.push_back(keep(udp_bound(port)));
    count_queued(port);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto local = sin(kLocal, 9460);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  auto send_to_sinks = [&](std::vector<size_t> which) {
    for (size_t i : which) {
      send_to(fd, ports[i], "d");
      EXPECT_EQ(receive(sinks[i]), "d");
    }
  };
  const lb::LeftOutCounts before = lb::left_out_counts();
  ASSERT_EQ(before.noted, 0u);
  send_to_sinks({0, 1, 2, 3});
  send_to_sinks({0, 1, 2, 3});
  const size_t queued[] = {1, 1, 2, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(queued_to(ports[i]), queued[i]) << ports[i];
    EXPECT_EQ(seen_to(rec_, ports[i]), 0u) << ports[i];
  }
  lb::LeftOutCounts now = lb::left_out_counts();
  EXPECT_EQ(now.noted, 2u);
  EXPECT_EQ(now.unnoted - before.unnoted, 4u);

  // The first two flows go idle in the set (their entries removed, as a timeout would). The
  // daemon learns of it from a listing when a flow was refused again, once they were noted long
  // enough ago to be in it.
  ASSERT_EQ(std::system("nft delete element ip tamsel tamsel_left_out '{ 192.0.2.1 . udp . 9460 "
                        ". 192.0.2.1 . 9461, 192.0.2.1 . udp . 9460 . 192.0.2.1 . 9462 }'"),
            0);
  std::this_thread::sleep_for(milliseconds(1100));
  send_to_sinks({2});
  EXPECT_EQ(lb::left_out_counts().unnoted, now.unnoted + 1);
  lb::monitor_check_now();
  EXPECT_TRUE(wait_until([] { return lb::left_out_counts().noted == 0; }, milliseconds(5000)));
  send_to_sinks({2, 3});
  send_to_sinks({2, 3});
  EXPECT_EQ(queued_to(ports[2]), 4u);
  EXPECT_EQ(queued_to(ports[3]), 3u);
  EXPECT_EQ(lb::left_out_counts().noted, 2u);
  EXPECT_EQ(lb::left_out_counts().unnoted, now.unnoted + 1);

  ::close(fd);
  EXPECT_TRUE(wait_until([] { return lb::left_out_counts().noted == 0; }, milliseconds(5000)));
  EXPECT_EQ(left_out_expiry_ms(9460, ports[2]), -1);
}

// A new socket's datagrams wait for its owner off the queue's thread and leave in their order:
// the filter sees each once, in order, and so does the receiver.
TEST_F(Monitored, HeldPacketsLeaveInOrder) {
  int sink = keep(udp_bound(9440));
  int fd = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = sin(kLocal, 9440);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    std::string text = std::to_string(i);
    ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(receive(sink), std::to_string(i));
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
  std::lock_guard g(tally_.m);
  EXPECT_EQ(tally_.out, static_cast<uint64_t>(10 + 2 * (kCount - 10)));  // the bytes of "0".."39"
}

// Raw ICMP sockets: the one a listed process holds, else the one whose pid is the echo id.
TEST_F(Monitored, RawIcmpOwners) {
  auto echo = [](int fd, uint16_t id) {
    uint8_t e[16] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
    auto to = sin("198.51.100.9", 0);  // routed out of the namespace: no answer comes back
    return ::sendto(fd, e, sizeof e, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Each send's verdict precedes the marker's arrival: the queue keeps order.
  int marker_sink = keep(udp_bound(9430));
  auto settle = [&] { udp_send(marker_sink, 9430); };
  lb::set_listed_names_source([] { return std::vector<std::string>{"kern_linux_test"}; });
  int r1 = keep(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  int r2 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(r1, 0);
  const uint16_t mine = static_cast<uint16_t>(::getpid() & 0xffff);
  const uint16_t other = static_cast<uint16_t>(mine ^ 0x5a5a);
  ASSERT_EQ(echo(r1, other), 16);
  settle();
  // Two raw sockets and an id that names neither: no owner (the marker's socket attaches).
  EXPECT_EQ(take(3), (V{"attach", "connect", "notify 10"}));
  ASSERT_EQ(echo(r2, mine), 16);
  settle();
  EXPECT_EQ(take(4), (V{"attach", "attach", "connect", "notify 10"}));
  ::close(r2);
  lb::monitor_check_now();
  EXPECT_EQ(take(1), (V{"detach"}));
  // One raw socket left in a listed process: it owns any id.
  ASSERT_EQ(echo(r1, other), 16);
  settle();
  EXPECT_EQ(take(4), (V{"attach", "attach", "connect", "notify 10"}));
}

// Round-trip times come from the kernel's record of the exact connection, and stop with it.
TEST_F(LinuxBackend, TcpTimesFollowTheConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto la = sin(kLocal, 9210);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  int s = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(s, 0);
  char buf[4];
  for (int i = 0; i < 3; ++i) {  // a few acknowledged exchanges give the estimator samples
    ASSERT_EQ(::send(c, "ab", 2, 0), 2);
    ASSERT_EQ(::recv(s, buf, sizeof buf, 0), 2);
    ASSERT_EQ(::send(s, "cd", 2, 0), 2);
    ASSERT_EQ(::recv(c, buf, sizeof buf, 0), 2);
  }
  sockaddr_in mine{};
  socklen_t ml = sizeof mine;
  ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &ml), 0);
  lb::FlowKey key{IPPROTO_TCP, mine.sin_addr.s_addr, ntohs(mine.sin_port), la.sin_addr.s_addr,
                  9210};
  lb::TcpTimes t;
  ASSERT_TRUE(lb::tcp_times(key, &t));
  EXPECT_GT(t.srtt_us, 0u);
  EXPECT_LT(t.srtt_us, 1000000u);  // loopback within a namespace: far below a second

  struct Miss {
    const char* what;
    lb::FlowKey key;
  };
  const Miss misses[] = {
      {"other peer port", {IPPROTO_TCP, key.local_addr, key.local_port, key.remote_addr, 9211}},
      {"other local port",
       {IPPROTO_TCP, key.local_addr, static_cast<uint16_t>(key.local_port + 1), key.remote_addr,
        9210}},
      {"not TCP", {IPPROTO_UDP, key.local_addr, key.local_port, key.remote_addr, 9210}},
  };
  for (const auto& m : misses) {
    lb::TcpTimes none;
    EXPECT_FALSE(lb::tcp_times(m.key, &none)) << m.what;
  }

  // Closed first on our side: what is left is a time-wait entry, with no times to read.
  ::close(c);
  ASSERT_EQ(::recv(s, buf, sizeof buf, 0), 0);
  ::close(s);
  ::close(listener);
  lb::TcpTimes gone;
  EXPECT_FALSE(lb::tcp_times(key, &gone));
}

// Upcalls of the kernel sockets: data arrives on the reactor thread; a socket may close inside
// its own upcall or from another thread.
struct UpcallState {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool close_inside = false;
};

void on_readable(socket_t so, void* cookie, int) {
  auto* st = static_cast<UpcallState*>(cookie);
  for (;;) {
    mbuf_t m = nullptr;
    errno_t r = sock_receivembuf(so, &m);
    if (r != 0) {
      EXPECT_EQ(r, EWOULDBLOCK);
      break;
    }
    std::string text(reinterpret_cast<char*>(mbuf_data(m)), mbuf_len(m));
    mbuf_freem(m);
    std::lock_guard g(st->m);
    st->got.push_back(text);
    if (st->close_inside) {
      sock_close(so);
      st->cv.notify_all();
      return;
    }
  }
  st->cv.notify_all();
}

// A socket's owner: the process that held the user's last socket is asked first, and another
// process's socket is still found as its own, a socket nobody holds as no one's.
TEST_F(LinuxBackend, OwnersFoundAgainAndElsewhere) {
  auto inode = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return static_cast<uint64_t>(st.st_ino);
  };
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);  // its read ends when the test closes its own end
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct stat st {};
    ::fstat(fd, &st);
    uint64_t ino = st.st_ino;
    char c;
    if (::write(report[1], &ino, sizeof ino) != sizeof ino || ::read(hold[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(hold[0]);
  uint64_t child_socket = 0;
  ASSERT_EQ(::read(report[0], &child_socket, sizeof child_socket),
            static_cast<ssize_t>(sizeof child_socket));
  int mine = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int also_mine = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int gone = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const uint64_t gone_inode = inode(gone);
  ::close(gone);
  const uid_t me = ::geteuid();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(lb::find_owner(inode(mine), {}, me), ::getpid());
    EXPECT_EQ(lb::find_owner(child_socket, {}, me), child);
    EXPECT_EQ(lb::find_owner(inode(also_mine), {}, me), ::getpid());
    EXPECT_EQ(lb::find_owner(gone_inode, {}, me), 0);
    // Listed names only: a holder outside the list is no owner, asked first or not.
    lb::OwnerScope other = lb::OwnerScope::from_names({"not-this-test"});
    EXPECT_EQ(lb::find_owner(inode(mine), other, me), 0);
  }
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {mine, also_mine, report[0], report[1]}) ::close(fd);
}

// A UDP flow's socket: the one connected to its peer before one only bound to the port, and one
// bound to a device too (the kernel's own lookup leaves it out, the walk over the port finds it).
TEST_F(LinuxBackend, UdpFlowsFindTheirSocket) {
  auto bound = [](uint16_t port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = sin(kLocal, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto inode = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return static_cast<uint64_t>(st.st_ino);
  };
  int loose = bound(9200, true), tied = bound(9200, true);
  auto peer = sin("192.0.2.7", 7000);
  ASSERT_EQ(::connect(tied, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  int on_device = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::setsockopt(on_device, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
  auto a = sin(kLocal, 9201);
  ASSERT_EQ(::bind(on_device, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint32_t local = sin(kLocal, 0).sin_addr.s_addr;
  struct Case {
    uint16_t port;
    const char* remote;
    uint16_t remote_port;
    uint64_t want;
  } cases[] = {
      {9200, "192.0.2.7", 7000, inode(tied)},
      {9200, "192.0.2.8", 7000, inode(loose)},
      {9200, "192.0.2.7", 7001, inode(loose)},
      {9201, "192.0.2.9", 53, inode(on_device)},
      {9202, "192.0.2.9", 53, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " to " + c.remote + ":" + std::to_string(c.remote_port));
    lb::FlowKey key{IPPROTO_UDP, local, c.port, sin(c.remote, 0).sin_addr.s_addr, c.remote_port};
    lb::SocketIdentity id;
    EXPECT_EQ(lb::find_socket(key, &id), c.want != 0);
    EXPECT_EQ(id.inode, c.want);
  }
  for (int fd : {loose, tied, on_device}) ::close(fd);
}

// A user's filter hands an answer to the input path only when the socket the kernel would give it
// to is that user's: never another user's (which may hold the ports of a flow the user closed a
// moment ago), and for a datagram never nobody's; a TCP segment that no socket holds goes in, for
// the kernel to answer. Root's filter serves every user.
TEST_F(LinuxBackend, AnswersGoOnlyIntoTheServedUsersSockets) {
  AddedFilter filter(0);
  ASSERT_EQ(filter.added, 0);
  ASSERT_EQ(lb::chains_set_jumps(true), 0);
  constexpr uid_t kServed = 4321, kOther = 4322, kNobody = static_cast<uid_t>(-1);
  constexpr char kRemote[] = "198.51.100.53";
  constexpr uint16_t kRemotePort = 7000;
  enum class What { kDatagram, kPortUnreachable, kSyn, kEchoReply };
  struct Case {
    const char* what;
    What kind;
    uid_t holder;  // who made the socket on the port; kNobody: no socket
    bool connected;
    uid_t served;
    errno_t want;
  } cases[] = {
      {"datagram, another user's bound socket", What::kDatagram, kOther, false, kServed, EACCES},
      {"datagram, another user's connected socket", What::kDatagram, kOther, true, kServed, EACCES},
      {"datagram, no socket", What::kDatagram, kNobody, false, kServed, EACCES},
      {"datagram, the user's bound socket", What::kDatagram, kServed, false, kServed, 0},
      {"datagram, the user's connected socket", What::kDatagram, kServed, true, kServed, 0},
      {"datagram, root's filter, another user's socket", What::kDatagram, kOther, false, 0, 0},
      {"port unreachable, another user's connected socket", What::kPortUnreachable, kOther, true,
       kServed, EACCES},
      {"port unreachable, no socket", What::kPortUnreachable, kNobody, false, kServed, EACCES},
      {"port unreachable, the user's connected socket", What::kPortUnreachable, kServed, true,
       kServed, 0},
      {"SYN, another user's listener", What::kSyn, kOther, false, kServed, EACCES},
      {"SYN, the user's listener", What::kSyn, kServed, false, kServed, 0},
      {"SYN, no socket", What::kSyn, kNobody, false, kServed, 0},
      {"echo reply, another user's ping socket", What::kEchoReply, kOther, false, kServed, EACCES},
      {"echo reply, the user's ping socket", What::kEchoReply, kServed, false, kServed, 0},
  };
  uint16_t port = 9500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++port;
    lb::set_owner_uid(c.served);
    int fd = -1;
    if (c.holder != kNobody) {
      // The kernel gives a socket its maker's file-system user.
      ::setfsuid(c.holder);
      fd = c.kind == What::kSyn         ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
           : c.kind == What::kEchoReply ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)
                                        : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::setfsuid(0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      timeval tv{5, 0};  // a safety net: every receive below expects its packet
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto a = sin(kLocal, port);  // a ping socket's port is its echo id
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      if (c.kind == What::kSyn) {
        ASSERT_EQ(::listen(fd, 4), 0);
      }
      if (c.connected) {
        auto to = sin(kRemote, kRemotePort);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      }
    }
    Bytes packet;
    switch (c.kind) {
      case What::kDatagram:
        packet = udp_packet(kRemote, kRemotePort, kLocal, port, "answer");
        break;
      case What::kPortUnreachable: {
        Bytes sent = udp_packet(kLocal, port, kRemote, kRemotePort, "asked");
        Bytes m{3, 3, 0, 0, 0, 0, 0, 0};
        m.insert(m.end(), sent.begin(), sent.begin() + 28);
        packet = ip_packet("192.0.2.254", kLocal, IPPROTO_ICMP, m, 2);
        break;
      }
      case What::kSyn: {
        Bytes t(20, 0);
        t[0] = kRemotePort >> 8;
        t[1] = kRemotePort & 0xff;
        t[2] = static_cast<uint8_t>(port >> 8);
        t[3] = static_cast<uint8_t>(port);
        t[12] = 5 << 4;
        t[13] = 0x02;
        t[14] = t[15] = 0xff;
        packet = ip_packet(kRemote, kLocal, IPPROTO_TCP, t);
        break;
      }
      case What::kEchoReply:
        packet = ip_packet(kRemote, kLocal, IPPROTO_ICMP,
                           Bytes{0, 0, 0, 0, static_cast<uint8_t>(port >> 8),
                                 static_cast<uint8_t>(port), 0, 1, 'p', 'o', 'n', 'g'},
                           2);
        break;
    }
    mbuf_t m = nullptr;
    ASSERT_EQ(mbuf_allocpacket(packet.size(), &m), 0);
    std::memcpy(mbuf_data(m), packet.data(), packet.size());
    EXPECT_EQ(ipf_inject_input(m, filter.ref), c.want);
    // What went in reached its socket.
    if (c.want == 0 && fd >= 0 && c.kind != What::kSyn) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (c.kind == What::kPortUnreachable) {
        EXPECT_LT(n, 0);
        EXPECT_EQ(errno, ECONNREFUSED);
      } else {
        EXPECT_GT(n, 0) << std::strerror(errno);
      }
    }
    if (fd >= 0) ::close(fd);
  }
}

// A UDP answer to the served user from kRemote, as the entrance gives it, checked as its
// injection checks it (on no device: no socket here is bound to one).
constexpr char kRemote[] = "198.51.100.53";
constexpr uint16_t kRemotePort = 7000;
bool answer_allowed(uint16_t port, const char* payload = "answer") {
  Bytes packet = udp_packet(kRemote, kRemotePort, kLocal, port, payload);
  return lb::flows_inject_allowed(packet.data(), packet.size(), 0);
}

// A socket bound to `port` in the namespace, made as `uid`; -1 when the port is taken.
int bound_as(uid_t uid, uint16_t port) {
  ::setfsuid(uid);  // the kernel gives a socket its maker's file-system user
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  auto a = sin(kLocal, port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::atomic<int64_t> g_virtual_us{0};
std::chrono::steady_clock::time_point virtual_now() {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(g_virtual_us.load()));
}

// Answers read together share their flow's check only while its word is as fresh as an answer's
// own check would be: for the writes that follow it back to back, kWritesPerCheck at most, and
// not past a pause, a socket's end read by the monitor, the read's end or another flow. Each row
// counts the kernel's lookups the answers of one flow make, one after another.
TEST_F(LinuxBackend, AnswersReadTogetherShareAFreshCheckAndNoMore) {
  constexpr uid_t kServed = 4321, kOther = 4322;
  lb::set_owner_uid(kServed);
  lb::read_together_set_clock(&virtual_now);
  const int64_t pause_us = std::chrono::microseconds(lb::kShareFor).count() + 1;
  static_assert(lb::kWritesPerCheck == 4, "the rows count lookups for checks of four writes");
  enum class Between { kNothing, kPause, kEndRead, kOthersEndRead, kNewRead };
  struct Case {
    const char* what;
    bool in_reads;
    int answers;
    Between between;  // what comes between two answers
    uint64_t lookups;
  } cases[] = {
      {"one read, back to back", true, 9, Between::kNothing, 3},  // 4 + 4 + 1
      {"one read, a pause between them", true, 3, Between::kPause, 3},
      {"one read, a socket's end read between them", true, 3, Between::kEndRead, 3},
      // Another user's sockets' ends (a flood of them) never held a word of the served user's.
      {"one read, another user's socket's end read between them", true, 3, Between::kOthersEndRead,
       1},
      {"a read each", true, 3, Between::kNewRead, 3},
      {"outside any read", false, 3, Between::kNothing, 3},
  };
  uint16_t port = 9600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int user = bound_as(kServed, ++port);
    ASSERT_GE(user, 0);
    if (c.in_reads) lb::read_together_begin();
    const uint64_t before = lb::diag_requests();
    for (int i = 0; i < c.answers; ++i) {
      if (i > 0 && c.between == Between::kPause) g_virtual_us += pause_us;
      if (i > 0 && c.between == Between::kEndRead) lb::socket_ended(~0ull >> 1, nullptr);
      if (i > 0 && c.between == Between::kOthersEndRead) {
        lb::DiagSocket others;
        others.cookie = ~0ull >> 2;
        others.uid = kOther;
        lb::socket_ended(others.cookie, &others);
      }
      if (i > 0 && c.between == Between::kNewRead) lb::read_together_begin();
      EXPECT_TRUE(answer_allowed(port)) << i;
    }
    EXPECT_EQ(lb::diag_requests() - before, c.lookups);
    lb::read_together_end();
    ::close(user);
  }

  // What a shared word leaves: the user's socket closes and another user's takes its port right
  // after a check; the writes sharing it go by it, and the next check (at the latest after
  // kWritesPerCheck writes) refuses. Another flow of the same read is asked on its own.
  const uint16_t mine = ++port, theirs = ++port;
  int user = bound_as(kServed, mine);
  int other = bound_as(kOther, theirs);
  ASSERT_GE(user, 0);
  ASSERT_GE(other, 0);
  lb::read_together_begin();
  EXPECT_TRUE(answer_allowed(mine));
  EXPECT_FALSE(answer_allowed(theirs));
  ::close(user);
  int taken = bound_as(kOther, mine);
  ASSERT_GE(taken, 0) << std::strerror(errno);
  for (size_t i = 1; i < lb::kWritesPerCheck; ++i) EXPECT_TRUE(answer_allowed(mine)) << i;
  EXPECT_FALSE(answer_allowed(mine));
  lb::read_together_end();
  ::close(taken);
  ::close(other);
  // And the other way: refused in one read, the user's socket on the port is seen by the next.
  user = bound_as(kServed, theirs);
  ASSERT_GE(user, 0);
  lb::read_together_begin();
  EXPECT_TRUE(answer_allowed(theirs));
  lb::read_together_end();
  ::close(user);
}

// A socket of `type` (and `protocol`) made as `uid` and bound to 127.0.0.1:`port`
// (non-blocking); -1 on failure.
int loopback_socket_as(uid_t uid, int type, int protocol, uint16_t port) {
  ::setfsuid(uid);  // the kernel gives a socket its maker's file-system user
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  ::setfsuid(0);
  auto a = sin("127.0.0.1", port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (5 s at most) for a socket to have something to read.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// The kernel's gate, on the loopback device of the test's namespace (as on the injection device
// in the daemon's): a datagram, a connection's first segment and an echo reply that come in there
// reach only the served user's sockets; what another user's would receive is dropped and counted,
// and that socket reads nothing. Each kind in both directions: the served user's socket is sent
// the same and takes it.
TEST_F(LinuxBackend, TheKernelsGateLetsOnlyTheServedUsersSocketsReceive) {
  constexpr uid_t kServed = 4341, kOther = 4342;
  lb::IngressGate gate;
  std::string why;
  if (!gate.attach(kServed, ::if_nametoindex("lo"), &why)) GTEST_SKIP() << why;
  auto drops = [&](uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gate.dropped() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return gate.dropped();
  };
  const auto to = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  };
  // Datagrams, sent by root's socket (its own answers never come back).
  for (uid_t holder : {kOther, kServed}) {
    SCOPED_TRACE(holder == kServed ? "datagram, the served user's" : "datagram, another user's");
    const uint64_t before = gate.dropped();
    int receiver = loopback_socket_as(holder, SOCK_DGRAM, 0, 0);
    int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    auto a = to(receiver);
    ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    if (holder == kOther) {
      EXPECT_EQ(drops(before + 1), before + 1);
      char b[8];
      EXPECT_LT(::recv(receiver, b, sizeof b, 0), 0);
    } else {
      EXPECT_TRUE(readable(receiver));
      EXPECT_EQ(gate.dropped(), before);
    }
    ::close(sender);
    ::close(receiver);
  }
  // A connection's first segment to a listener, from a socket of the served user's (its
  // handshake's answer comes back to the served user).
  for (uid_t holder : {kOther, kServed}) {
    SCOPED_TRACE(holder == kServed ? "TCP, the served user's" : "TCP, another user's listener");
    const uint64_t before = gate.dropped();
    int listener = loopback_socket_as(holder, SOCK_STREAM, 0, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int client = loopback_socket_as(kServed, SOCK_STREAM, 0, 0);
    auto a = to(listener);
    ASSERT_GE(client, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (holder == kOther) {
      EXPECT_GE(drops(before + 1), before + 1);
      EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    } else {
      EXPECT_TRUE(readable(listener));
      int accepted = ::accept(listener, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      if (accepted >= 0) ::close(accepted);
      EXPECT_EQ(gate.dropped(), before);
    }
    ::close(client);
    ::close(listener);
  }
  // Echo replies to ping sockets.
  for (uid_t holder : {kOther, kServed}) {
    SCOPED_TRACE(holder == kServed ? "echo, the served user's" : "echo, another user's");
    const uint64_t before = gate.dropped();
    int ping = loopback_socket_as(holder, SOCK_DGRAM, IPPROTO_ICMP, 0);
    ASSERT_GE(ping, 0) << std::strerror(errno);
    const uint8_t request[8] = {8, 0, 0, 0, 0, 0, 0, 1};
    auto a = sin("127.0.0.1", 0);
    ASSERT_EQ(::sendto(ping, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              8);
    if (holder == kOther) {
      EXPECT_EQ(drops(before + 1), before + 1);
      uint8_t b[64];
      EXPECT_LT(::recv(ping, b, sizeof b, 0), 0);
    } else {
      EXPECT_TRUE(readable(ping));
      EXPECT_EQ(gate.dropped(), before);
    }
    ::close(ping);
  }
  // Gone with its link: another user's socket receives again.
  gate.detach();
  EXPECT_FALSE(gate.attached());
  int receiver = loopback_socket_as(kOther, SOCK_DGRAM, 0, 0);
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = to(receiver);
  ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
  EXPECT_TRUE(readable(receiver));
  ::close(sender);
  ::close(receiver);
}

// The process's descriptors all in use (its soft limit lowered to the lowest one free) for the
// scope's life: no sock_diag socket opens, as when the daemon has run out of them.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return;
    ::close(probe);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A failed lookup is no word that there is no socket: a user's filter then writes no answer in
// (neither a datagram to the user's own socket nor a TCP segment that the kernel would say no
// socket holds) and takes no socketless segment as a carried connection's, which keeps its entry.
// With the kernel's word again, each goes as before. Each row shows its own fault: the datagram
// one a failed lookup taken as any socket's word (its socket is the user's, so only the refusal
// of an answer the kernel did not give keeps it out; "none" refuses a datagram too), the TCP one a
// failed lookup taken as "none" (which lets a segment in).
TEST_F(LinuxBackend, AFailedLookupLetsNothingIn) {
  constexpr uid_t kServed = 4321;
  AddedFilter filter(kServed);
  ASSERT_EQ(filter.added, 0);
  constexpr uint16_t kPort = 9700, kNoListener = 9701;
  int user = bound_as(kServed, kPort);
  ASSERT_GE(user, 0);
  timeval tv{5, 0};  // a safety net: the receive below expects its datagram
  ::setsockopt(user, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto inject = [&](Bytes packet) {
    mbuf_t m = nullptr;
    if (mbuf_allocpacket(packet.size(), &m) != 0) return ENOMEM;
    std::memcpy(mbuf_data(m), packet.data(), packet.size());
    return ipf_inject_input(m, filter.ref);
  };
  Bytes syn(20, 0);
  syn[0] = kRemotePort >> 8;
  syn[1] = kRemotePort & 0xff;
  syn[2] = kNoListener >> 8;
  syn[3] = kNoListener & 0xff;
  syn[12] = 5 << 4;
  syn[13] = 0x02;
  syn[14] = syn[15] = 0xff;
  const Bytes segment = ip_packet(kRemote, kLocal, IPPROTO_TCP, syn);
  // A connection the filter carries, closed: no socket holds its fields.
  const lb::FlowKey carried{IPPROTO_TCP, inet_addr(kLocal), 40001, inet_addr(kRemote), 8080};
  lb::carried_open(carried, 77);
  struct Clear {
    ~Clear() { lb::carried_clear(); }
  } clear;
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok());
    EXPECT_EQ(inject(udp_packet(kRemote, kRemotePort, kLocal, kPort, "during")), EACCES);
    EXPECT_EQ(inject(segment), EACCES);
    EXPECT_FALSE(lb::carried_socketless(carried, 0));
  }
  EXPECT_TRUE(lb::carried_socketless(carried, 0));
  EXPECT_EQ(inject(udp_packet(kRemote, kRemotePort, kLocal, kPort, "after")), 0);
  EXPECT_EQ(inject(segment), 0);
  // The user's socket got the second answer alone.
  EXPECT_EQ(receive(user), "after");
  EXPECT_EQ(receive(user, nullptr, MSG_DONTWAIT), "");
  ::close(user);
}

// An unreadable ping table (no descriptor left to read /proc/net/icmp) tells nothing about the
// echo id's socket: a user's filter then writes no echo reply in, neither into another user's
// ping socket nor into its user's own; read again, the table decides as before.
TEST_F(LinuxBackend, AnUnreadablePingTableLetsNoEchoReplyIn) {
  constexpr uid_t kServed = 4321, kOther = 4322;
  AddedFilter filter(kServed);
  ASSERT_EQ(filter.added, 0);
  struct Case {
    const char* what;
    uid_t holder;
    uint16_t id;
    errno_t readable;  // the answer once the table can be read
  } cases[] = {
      {"another user's ping socket", kOther, 9711, EACCES},
      {"the user's ping socket", kServed, 9712, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setfsuid(c.holder);  // the kernel gives a socket its maker's file-system user
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    ::setfsuid(0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    timeval tv{5, 0};  // a safety net: the receive below expects its reply
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto a = sin(kLocal, c.id);  // a ping socket's port is its echo id
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto inject = [&](char tag) {
      Bytes packet =
          ip_packet(kRemote, kLocal, IPPROTO_ICMP,
                    Bytes{0, 0, 0, 0, static_cast<uint8_t>(c.id >> 8), static_cast<uint8_t>(c.id),
                          0, 1, 'p', 'o', 'n', 'g', static_cast<uint8_t>(tag)},
                    2);
      mbuf_t m = nullptr;
      if (mbuf_allocpacket(packet.size(), &m) != 0) return ENOMEM;
      std::memcpy(mbuf_data(m), packet.data(), packet.size());
      return ipf_inject_input(m, filter.ref);
    };
    {
      DescriptorsExhausted exhausted;
      ASSERT_TRUE(exhausted.ok());
      EXPECT_EQ(inject('d'), EACCES);
    }
    EXPECT_EQ(inject('a'), c.readable);
    if (c.readable == 0) {
      std::string got = receive(fd);
      EXPECT_EQ(got.empty() ? '?' : got.back(), 'a');
    }
    EXPECT_EQ(receive(fd, nullptr, MSG_DONTWAIT), "");
    ::close(fd);
  }
}

// Ping sockets of several users may share an echo id (each with SO_REUSEADDR), and delivery
// passes over one bound to another device for the next: an echo answer goes in only when every
// ping socket on its id that delivery could choose is the served user's. One bound to another
// local address is never chosen.
TEST_F(LinuxBackend, EchoAnswersOnAnIdSharedWithAnotherUserGoNowhere) {
  constexpr uid_t kServed = 4321, kOther = 4322;
  constexpr char kOtherLocal[] = "192.0.2.2";
  AddedFilter filter(kServed);
  ASSERT_EQ(filter.added, 0);
  ASSERT_EQ(std::system("ip addr add 192.0.2.2/32 dev v0"), 0);
  struct Case {
    const char* what;
    bool served_on_device;    // the served user's socket bound to v0 (answers come on tamsel0)
    const char* other_local;  // another user's socket on the id: its address; null: none
    bool error;               // a port unreachable quoting the echo request, else a reply
    errno_t want;
  } cases[] = {
      {"reply, the user's on a device, another user's plain", true, "0.0.0.0", false, EACCES},
      {"error, the user's on a device, another user's plain", true, "0.0.0.0", true, EACCES},
      {"reply, the user's plain, another user's plain", false, "0.0.0.0", false, EACCES},
      {"reply, another user's on the same address", false, kLocal, false, EACCES},
      {"reply, another user's on another address", false, kOtherLocal, false, 0},
      {"reply, the user's alone", false, nullptr, false, 0},
      {"error, the user's alone", false, nullptr, true, 0},
  };
  uint16_t id = 9730;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    auto ping_socket = [&](uid_t uid, const char* local) {
      ::setfsuid(uid);  // the kernel gives a socket its maker's file-system user
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
      ::setfsuid(0);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd, SOL_IP, IP_RECVERR, &one, sizeof one);
      auto a = sin(local, id);  // a ping socket's port is its echo id
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      return fd;
    };
    // The other user's first: the kernel lists (and looks at) the newest on an id first.
    int other = c.other_local ? ping_socket(kOther, c.other_local) : -1;
    int served = ping_socket(kServed, "0.0.0.0");
    if (c.served_on_device) {
      ASSERT_EQ(::setsockopt(served, SOL_SOCKET, SO_BINDTODEVICE, "v0", 3), 0);
    }
    Bytes echo{8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1, 'p'};
    Bytes packet;
    if (c.error) {
      Bytes sent = ip_packet(kLocal, kRemote, IPPROTO_ICMP, echo, 2);
      Bytes m{3, 3, 0, 0, 0, 0, 0, 0};
      m.insert(m.end(), sent.begin(), sent.end());
      packet = ip_packet("192.0.2.254", kLocal, IPPROTO_ICMP, m, 2);
    } else {
      echo[0] = 0;
      packet = ip_packet(kRemote, kLocal, IPPROTO_ICMP, echo, 2);
    }
    mbuf_t m = nullptr;
    ASSERT_EQ(mbuf_allocpacket(packet.size(), &m), 0);
    std::memcpy(mbuf_data(m), packet.data(), packet.size());
    EXPECT_EQ(ipf_inject_input(m, filter.ref), c.want);
    // What went in reached the served user's socket (a reply as data, an error on its queue);
    // the other user's reads nothing either way.
    if (c.want == 0 && !c.served_on_device) {
      pollfd p{served, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 5000), 1);
      const int flags = MSG_DONTWAIT | (c.error ? MSG_ERRQUEUE : 0);
      EXPECT_NE(receive(served, nullptr, flags), "");
    }
    if (other >= 0) {
      EXPECT_EQ(receive(other, nullptr, MSG_DONTWAIT), "");
      EXPECT_EQ(receive(other, nullptr, MSG_DONTWAIT | MSG_ERRQUEUE), "");
      ::close(other);
    }
    ::close(served);
  }
  EXPECT_EQ(std::system("ip addr del 192.0.2.2/32 dev v0"), 0);
}

// A ping socket of `uid`'s on echo id `id` (0: one of the kernel's choice), with SO_REUSEADDR, on
// no address; -1 when it could not be made.
int reusable_ping_socket(uid_t uid, uint16_t id) {
  ::setfsuid(uid);  // the kernel gives a socket its maker's file-system user
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  ::setfsuid(0);
  int one = 1;
  auto a = sin("0.0.0.0", id);
  if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Beside another user's thousands of ping sockets a lookup reads only up to its id's bucket, and
// begins near where that bucket began before: every lookup still finds every ping socket on its
// id, whether the table shrank or stayed since, alone or several in one batch, in any order.
TEST_F(LinuxBackend, PingLookupsBesideALargeTableFindEveryRow) {
  constexpr uid_t kServed = 4321, kOther = 4322;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  const rlimit before = nofile;
  nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  // Ids in buckets all along the table: the served user's alone, shared with another user, or
  // held by nobody (held while the rest is made, so that no id of the kernel's choice is one).
  enum class Holder { kServed, kShared, kNobody };
  struct Id {
    uint16_t id;
    Holder holder;
    uint64_t inode = 0;
  };
  std::vector<Id> ids;
  std::vector<int> mine, freed;
  for (int i = 0; i < 24; ++i) {
    Id x{static_cast<uint16_t>(61000 + i * 37), static_cast<Holder>(i % 3)};
    if (x.holder == Holder::kShared) mine.push_back(reusable_ping_socket(kOther, x.id));
    int fd = reusable_ping_socket(kServed, x.id);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    (x.holder == Holder::kNobody ? freed : mine).push_back(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    x.inode = st.st_ino;
    ids.push_back(x);
  }
  std::vector<int> held;
  for (int i = 0; i < 4000; ++i) {
    int fd = reusable_ping_socket(kOther, 0);  // an id of the kernel's choice, in every bucket
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
  }
  for (int fd : freed) ::close(fd);
  const uint32_t local = sin(kLocal, 0).sin_addr.s_addr;
  auto look_up_all = [&](const char* when, bool batch, bool backwards) {
    SCOPED_TRACE(when);
    if (batch) lb::ping_table_batch_begin();
    for (size_t n = 0; n < ids.size(); ++n) {
      const Id& x = ids[backwards ? ids.size() - 1 - n : n];
      lb::SocketIdentity found;
      const lb::Receiver r = lb::find_ping_socket(x.id, local, &found);
      switch (x.holder) {
        case Holder::kServed:
          EXPECT_EQ(r, lb::Receiver::kFound) << x.id;
          EXPECT_EQ(found.uid, kServed) << x.id;
          EXPECT_EQ(found.inode, x.inode) << x.id;
          break;
        case Holder::kShared:
          EXPECT_EQ(r, lb::Receiver::kUnsure) << x.id;
          break;
        case Holder::kNobody:
          EXPECT_EQ(r, lb::Receiver::kNone) << x.id;
          break;
      }
    }
    if (batch) lb::ping_table_batch_end();
  };
  look_up_all("first", false, false);
  look_up_all("again", false, true);
  look_up_all("in one batch", true, false);
  look_up_all("in one batch, backwards", true, true);
  // A quarter of the table gone: where the buckets began before is past where they begin now,
  // and lookups in the table's order find their own bucket's place unchanged since.
  for (size_t i = 0; i < held.size(); i += 4) ::close(held[i]);
  std::erase_if(held, [&](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  std::istringstream table(file_text("/proc/net/icmp"));
  std::string line;
  std::getline(table, line);
  unsigned bucket = 0, port = 0;
  ASSERT_TRUE(std::getline(table, line));
  ASSERT_EQ(std::sscanf(line.c_str(), " %u: %*8x:%4x", &bucket, &port), 2) << line;
  const unsigned mix = (bucket - port) % 64;
  std::sort(ids.begin(), ids.end(),
            [&](const Id& a, const Id& b) { return (a.id + mix) % 64 < (b.id + mix) % 64; });
  look_up_all("after the table shrank", false, false);
  look_up_all("after the table shrank, in one batch, backwards", true, true);
  for (int fd : held) ::close(fd);
  for (int fd : mine) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// The served user's echo requests share the thread's latest reading of the ping table for a
// while, but only where it shows the id theirs alone: a socket made since, an id shared, or one
// the reading does not show is read afresh. Another user who joins an id since is seen once the
// reading is too old (its answers meanwhile meet the kernel's gate, or the full lookup).
TEST_F(LinuxBackend, EchoRequestsShareARecentReadingOnlyForTheServedUsersOwnId) {
  constexpr uid_t kServed = 4321, kOther = 4322;
  auto inode_of = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  const uint32_t local = sin(kLocal, 0).sin_addr.s_addr;
  auto served_lookup = [&](uint16_t id, lb::SocketIdentity* found) {
    lb::ping_table_batch_begin();
    const lb::Receiver r = lb::find_served_ping_socket(id, local, kServed, found);
    lb::ping_table_batch_end();
    return r;
  };
  const int mine = reusable_ping_socket(kServed, 62011);
  ASSERT_GE(mine, 0) << std::strerror(errno);
  lb::SocketIdentity found;
  const auto read_at = std::chrono::steady_clock::now();
  ASSERT_EQ(served_lookup(62011, &found), lb::Receiver::kFound);
  EXPECT_EQ(found.inode, inode_of(mine));
  // Another user joins the served user's id: the recent reading still answers for it, a fresh
  // lookup does not, and neither does the served lookup once the reading has aged.
  const int joined = reusable_ping_socket(kOther, 62011);
  ASSERT_GE(joined, 0) << std::strerror(errno);
  const lb::Receiver early = served_lookup(62011, &found);
  if (std::chrono::steady_clock::now() - read_at < lb::kRecentPingReading / 2) {
    EXPECT_EQ(early, lb::Receiver::kFound);
  }
  lb::SocketIdentity fresh;
  EXPECT_EQ(lb::find_ping_socket(62011, local, &fresh), lb::Receiver::kUnsure);
  std::this_thread::sleep_for(lb::kRecentPingReading);
  EXPECT_EQ(served_lookup(62011, &found), lb::Receiver::kUnsure);
  // An id shared at the reading, and a socket made after it: each read afresh.
  const int shared_mine = reusable_ping_socket(kServed, 62013),
            shared_other = reusable_ping_socket(kOther, 62013);
  ASSERT_TRUE(shared_mine >= 0 && shared_other >= 0) << std::strerror(errno);
  EXPECT_EQ(served_lookup(62013, &found), lb::Receiver::kUnsure);
  EXPECT_EQ(served_lookup(62013, &found), lb::Receiver::kUnsure);
  const int newer = reusable_ping_socket(kServed, 62017);
  ASSERT_GE(newer, 0) << std::strerror(errno);
  ASSERT_EQ(served_lookup(62017, &found), lb::Receiver::kFound);
  EXPECT_EQ(found.inode, inode_of(newer));
  for (int fd : {mine, shared_mine, shared_other, newer, joined}) ::close(fd);
}

// A socket filter comes only with the monitor that reads its sockets' ends: without the
// monitor's descriptors (none left to the process) it is refused, and nothing of it stays to be
// stopped; with them, its unregistration ends the monitor again.
TEST_F(LinuxBackend, SocketFilterNeedsItsMonitor) {
  sflt_filter f{};
  f.sf_handle = 31;
  f.sf_flags = SFLT_GLOBAL;
  f.sf_name = "monitored";
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok());
    EXPECT_EQ(sflt_register(&f, PF_INET, SOCK_DGRAM, IPPROTO_UDP), EMFILE);
  }
  EXPECT_EQ(sflt_unregister(31), ENOENT);
  ASSERT_EQ(sflt_register(&f, PF_INET, SOCK_DGRAM, IPPROTO_UDP), 0);
  EXPECT_EQ(sflt_unregister(31), 0);
}

// The filter's stop (its last socket filter removed) empties the carried connections' set for
// good: a closed connection's entry queued to be added again for its TIME_WAIT (its end read, the
// batch not yet sent) is dropped, not sent after the flush.
TEST_F(LinuxBackend, SessionEndLeavesNoCarriedEntry) {
  AddedFilter filter(4321);
  ASSERT_EQ(filter.added, 0);
  sflt_filter f{};
  f.sf_handle = 32;
  f.sf_flags = SFLT_GLOBAL;
  f.sf_name = "carrying";
  ASSERT_EQ(sflt_register(&f, PF_INET, SOCK_STREAM, IPPROTO_TCP), 0);
  // One connection carried (its entry in the set), another's end read.
  lb::carried_open({IPPROTO_TCP, inet_addr(kLocal), 40002, inet_addr(kRemote), 8080}, 78);
  ASSERT_NE(elements("ip tamsel", "tamsel_user_tcp"), "");
  uint8_t key[lb::kUserTcpKeyLen];
  lb::user_tcp_key({IPPROTO_TCP, inet_addr(kLocal), 40003, inet_addr(kRemote), 8080}, key);
  lb::end_batch().additions.add_for(lb::kUserTcpSet, key, sizeof key, 60000);
  EXPECT_EQ(sflt_unregister(32), 0);
  EXPECT_EQ(elements("ip tamsel", "tamsel_user_tcp"), "");
}

// Datagrams that arrive together are read several at a time: each still comes out whole, once,
// in order, an empty one and one near the largest size included.
TEST_F(LinuxBackend, KernelSocketsReadBurstsWhole) {
  int peer = udp_bound(9101);
  UpcallState st;
  socket_t so = nullptr;
  ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, on_readable, &st, &so), 0);
  auto to = sin(kLocal, 9101);
  ASSERT_EQ(sock_connect(so, &to, 0), 0);
  ASSERT_EQ(sock_nonblock(so, true), 0);
  size_t sent = 0;
  ASSERT_EQ(sock_send(so, "ping", 4, &sent), 0);
  sockaddr_in from{};
  ASSERT_EQ(receive(peer, &from), "ping");
  std::vector<std::string> burst;
  for (int i = 0; i < 70; ++i) {
    size_t len = i == 7 ? 0 : i == 40 ? 60000 : static_cast<size_t>(i * 131 % 1200 + 1);
    burst.emplace_back(len, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::sendto(peer, burst.back().data(), len, 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from),
              static_cast<ssize_t>(len));
  }
  {
    std::unique_lock g(st.m);
    ASSERT_TRUE(
        st.cv.wait_for(g, std::chrono::seconds(5), [&] { return st.got.size() >= burst.size(); }));
    EXPECT_EQ(st.got, burst);
  }
  sock_close(so);
  EXPECT_EQ(lb::sockets_shutdown(), 0);
  ::close(peer);
}

TEST_F(LinuxBackend, KernelSocketsUpcallsAndCloses) {
  int peer = udp_bound(9100);
  for (bool close_inside : {false, true}) {
    SCOPED_TRACE(close_inside ? "closed inside its upcall" : "closed by its owner");
    UpcallState st;
    st.close_inside = close_inside;
    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, on_readable, &st, &so), 0);
    auto to = sin(kLocal, 9100);
    ASSERT_EQ(sock_connect(so, &to, 0), 0);
    ASSERT_EQ(sock_nonblock(so, true), 0);
    size_t sent = 0;
    ASSERT_EQ(sock_send(so, "ping", 4, &sent), 0);
    sockaddr_in from{};
    ASSERT_EQ(receive(peer, &from), "ping");
    std::string big(3000, 'b');
    ASSERT_EQ(
        ::sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from),
        3000);
    {
      std::unique_lock g(st.m);
      ASSERT_TRUE(st.cv.wait_for(g, std::chrono::seconds(5), [&] { return !st.got.empty(); }));
      EXPECT_EQ(st.got[0], big);
    }
    if (!close_inside) sock_close(so);
  }
  // The sockets' thread ends once none is open; a new socket starts it again.
  socket_t open = nullptr;
  ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, nullptr, &open), 0);
  EXPECT_EQ(lb::sockets_shutdown(), EBUSY);
  sock_close(open);
  EXPECT_EQ(lb::sockets_shutdown(), 0);
  EXPECT_EQ(lb::sockets_shutdown(), 0);
  UpcallState st;
  socket_t again = nullptr;
  ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, on_readable, &st, &again), 0);
  auto to = sin(kLocal, 9100);
  ASSERT_EQ(sock_connect(again, &to, 0), 0);
  size_t sent = 0;
  ASSERT_EQ(sock_send(again, "ping", 4, &sent), 0);
  sockaddr_in from{};
  ASSERT_EQ(receive(peer, &from), "ping");
  ASSERT_EQ(::sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
  {
    std::unique_lock g(st.m);
    ASSERT_TRUE(st.cv.wait_for(g, std::chrono::seconds(5), [&] { return !st.got.empty(); }));
    EXPECT_EQ(st.got[0], "pong");
  }
  sock_close(again);
  EXPECT_EQ(lb::sockets_shutdown(), 0);
  ::close(peer);
}

TEST_F(LinuxBackend, LostSourceAddressIsAddrNotAvail) {
  socket_t so = nullptr;
  ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, nullptr, &so), 0);
  auto to = sin("203.0.113.7", 9);
  ASSERT_EQ(sock_connect(so, &to, 0), 0);
  ASSERT_EQ(sock_nonblock(so, true), 0);
  size_t sent = 0;
  EXPECT_EQ(sock_send(so, "x", 1, &sent), 0);
  ASSERT_EQ(std::system("ip addr del 192.0.2.1/24 dev v0 && ip addr add 192.0.2.2/24 dev v0 && "
                        "ip route add default via 192.0.2.254"),
            0);
  // Linux answers ENETUNREACH (older kernels EINVAL) once the source address is gone.
  EXPECT_EQ(sock_send(so, "x", 1, &sent), EADDRNOTAVAIL);
  sock_close(so);
  // Only the route gone, the address still there: that stays what it is.
  ASSERT_EQ(sock_socket(PF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, nullptr, &so), 0);
  ASSERT_EQ(sock_connect(so, &to, 0), 0);
  ASSERT_EQ(std::system("ip route del default"), 0);
  EXPECT_EQ(sock_send(so, "x", 1, &sent), ENETUNREACH);
  sock_close(so);
  ASSERT_EQ(std::system("ip addr del 192.0.2.2/24 dev v0 && ip addr add 192.0.2.1/24 dev v0 && "
                        "ip route replace default via 192.0.2.254"),
            0);
}

// A record written alone comes after every record made before it, also those another thread
// (or the same one) still holds for company: a socket's end never overtakes its last packets.
TEST(ControlRecords, RecordWrittenAloneComesAfterHeldOnes) {
  char dir[] = "/tmp/kctl-order-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  lb::configure_control({dir, ::geteuid()});
  kern_ctl_reg reg{};
  reg.ctl_name = "test.records.order";
  kern_ctl_ref ctl = nullptr;
  ASSERT_EQ(ctl_register(&reg, &ctl), 0);
  platform::kctl::Client client;
  ASSERT_EQ(client.connect(platform::kctl::wire::socket_path(dir, reg.ctl_name)), 0);
  const uint32_t unit = client.unit();
  auto put = [&](const std::string& text) {
    return ctl_enqueuedata(ctl, unit, text.data(), text.size(), 0);
  };

  // A packet thread: its batch lingers, holding "in"; it stays alive (an ending thread writes
  // what it holds) until told, then writes a record alone, after what it still holds itself.
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  std::thread packets([&] {
    EXPECT_EQ(lb::record_batch_wait(false), -1);
    lb::record_batch_begin();
    EXPECT_EQ(put("in 1"), 0);
    lb::record_batch_end();
    {
      std::unique_lock g(m);
      step = 1;
      cv.notify_all();
      cv.wait(g, [&] { return step == 2; });
    }
    lb::record_batch_begin();
    EXPECT_EQ(put("in 2"), 0);
    lb::record_batch_end();
    EXPECT_EQ(put("alone on the packet thread"), 0);
    EXPECT_EQ(lb::record_batch_wait(true), -1);
  });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return step == 1; });
  }
  EXPECT_EQ(put("closed"), 0);
  {
    std::lock_guard g(m);
    step = 2;
    cv.notify_all();
  }
  packets.join();

  std::vector<std::string> got;
  char buf[256];
  for (int i = 0; i < 4; ++i) {
    long n = client.readRecord(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"in 1", "closed", "in 2", "alone on the packet thread"}));
  client.close();
  // The session ends on the control's own thread a moment later; deregister waits for it.
  EXPECT_EQ(ctl_deregister(ctl), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::kern
