// Tunnel data path on the simulated kernel: frames out, frames in, path requests, MSS, sockets.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "../src/tamsel_internal.h"
#include "packets.h"
#include "sim_fixture.h"
#include "tamsel/tamsel.h"

namespace tamsel::testing {
namespace {

using namespace abi;

constexpr char kEntrance[] = "203.0.113.10";

class TunnelTest : public SimFilter {
 protected:
  void SetUp() override {
    SimFilter::SetUp();
    Attach();
    ASSERT_EQ(AddWhite("tslgame|*|*|*", 1, 2), 0);
    Switch({KCTL_ENABLE_INTERCEPT_TCP, KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT_ICMP,
            KCTL_ENABLE_INTERCEPT});
    int32_t v = 0x01020304;
    ASSERT_EQ(SetOpt(KCTL_SET_VNI_BASE, &v, 4), 0);
    sock_ = sim::socket_create("tslgame", SOCK_DGRAM, IPPROTO_UDP);
    sim::socket_bind(sock_, 40000);
    auto to = sin("198.51.100.1", 7000);
    sim::socket_send(sock_, &to, Bytes(4));
    sim::clear_records();
  }
  void TearDown() override {
    if (sock_) sim::socket_close(sock_);
    SimFilter::TearDown();
  }
  int Entry(int offset, const char* nat = "nat.example", int port = 4000) {
    vni_off_entry e{};
    e.offset = offset;
    std::strcpy(e.entrance_ip, kEntrance);
    e.port = port;
    e.exit = 0x00020001;
    std::strncpy(e.exit_nat, nat, sizeof e.exit_nat - 1);
    e.stream_limit = 0x00640032;
    return SetOpt(KCTL_SET_VNI_OFF_ENTRY, &e, sizeof e);
  }
  Bytes GamePacket(size_t payload = 32) {
    return udp("10.0.0.2", 40000, "198.51.100.1", 7000, Bytes(payload, 0xab));
  }
  sim::Socket* sock_ = nullptr;
};

TEST_F(TunnelTest, FrameBytesExact) {
  ASSERT_EQ(Entry(1), 0);
  EXPECT_EQ(TextRecords().back(),
            "create udp socket (203.0.113.10:4000) for offset 1--Limite:6553650-");
  Bytes pkt = GamePacket();
  ASSERT_EQ(pkt.size(), 60u);
  ASSERT_EQ(sim::ip_output(pkt).verdict, sim::Verdict::kConsumed);
  auto sends = sim::kernel_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].to.sin_addr.s_addr, addr(kEntrance));
  EXPECT_EQ(ntohs(sends[0].to.sin_port), 4000);
  auto want = Bytes{101, 0, 0, 0, 0x90, 1, 0, 0, 1, 0, 2, 0, 0x32, 0, 0x64, 0, 4, 3, 2, 1, 2};
  Bytes nat(20, 0);  // the name's field, padded with zeros
  std::memcpy(nat.data(), "nat.example", 11);
  want.insert(want.end(), nat.begin(), nat.end());
  want.insert(want.end(), pkt.begin(), pkt.end());
  EXPECT_EQ(sends[0].bytes, want);
  // Record 3, direction out, for the packet sent.
  auto r = Records(K2U_IPPACKET);
  ASSERT_EQ(r.size(), 1u);
  k2u_ippacket_desc d;
  ASSERT_EQ(r[0].size(), sizeof d);
  std::memcpy(&d, r[0].data(), sizeof d);
  EXPECT_EQ(d.direction, K2U_DIR_OUT);
  EXPECT_EQ(d.desc.ip, addr("198.51.100.1"));
  EXPECT_EQ(ntohs(d.desc.remote_port), 7000);
  EXPECT_EQ(ntohs(d.desc.local_port), 40000);
  EXPECT_EQ(d.desc.offset, 1);
  EXPECT_EQ(d.desc.level, 2);
  EXPECT_EQ(d.desc.length, 60);
  EXPECT_STREQ(d.desc.procname, "tslgame");
  EXPECT_STREQ(d.desc.text, "tslgame|*|*|*");

  // The stream limit of every offset follows 4031.
  uint32_t limit = 0x000a0014;
  EXPECT_EQ(tamsel::tamsel_stats().stream_limit, 0u);
  ASSERT_EQ(SetOpt(KCTL_UPDATE_STREAMLIMIT, &limit, 4), 0);
  EXPECT_EQ(tamsel::tamsel_stats().stream_limit, limit);  // what the admin stats report
  sim::clear_kernel_sends();
  sim::ip_output(pkt);
  ASSERT_EQ(sim::kernel_sends().size(), 1u);
  auto sent = sim::kernel_sends()[0].bytes;
  EXPECT_EQ(Bytes(sent.begin() + 12, sent.begin() + 16), (Bytes{0x14, 0, 0x0a, 0}));
}

TEST_F(TunnelTest, NatTextTravelsAsTwentyBytes) {
  struct Case {
    const char* nat;
    Bytes field;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVW", Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                                        'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T'}},
      {"123456789",
       Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    ASSERT_EQ(Entry(1, c.nat), 0);
    sim::clear_kernel_sends();
    sim::ip_output(GamePacket());
    ASSERT_EQ(sim::kernel_sends().size(), 1u);
    auto b = sim::kernel_sends()[0].bytes;
    EXPECT_EQ(Bytes(b.begin() + 21, b.begin() + 41), c.field) << c.nat;
  }
}

TEST_F(TunnelTest, PathRequestedOncePerOffsetUntilReset) {
  char domain[64] = "";
  add_to_ip_to_domain_list(addr("198.51.100.1"), "game.example.test");
  EXPECT_EQ(sim::ip_output(GamePacket()).verdict, sim::Verdict::kConsumed);
  EXPECT_EQ(sim::ip_output(GamePacket()).verdict, sim::Verdict::kConsumed);
  auto r = Records(K2U_REQ_PATH);
  ASSERT_EQ(r.size(), 1u);
  k2u_req_path p;
  ASSERT_EQ(r[0].size(), sizeof p);
  std::memcpy(&p, r[0].data(), sizeof p);
  EXPECT_EQ(p.offset, 1u);
  EXPECT_EQ(p.level, 2u);
  EXPECT_EQ(p.ip, addr("198.51.100.1"));
  EXPECT_STREQ(p.domain, "game.example.test");
  EXPECT_TRUE(sim::kernel_sends().empty());
  (void)domain;
  // The answer lets the next packet through.
  ASSERT_EQ(Entry(1), 0);
  sim::ip_output(GamePacket());
  EXPECT_EQ(sim::kernel_sends().size(), 1u);
  EXPECT_EQ(Records(K2U_REQ_PATH).size(), 1u);
  // After a reset the same offset is asked for again, once.
  sim::socket_close(sock_);
  sock_ = nullptr;
  sim::ctl_disconnect(unit_);
  unit_ = 0;
  EXPECT_EQ(sim::open_kernel_sockets(), 0);
  Attach();
  ASSERT_EQ(AddWhite("tslgame|*|*|*", 1, 2), 0);
  Switch({KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT});
  sock_ = sim::socket_create("tslgame", SOCK_DGRAM, IPPROTO_UDP);
  sim::socket_bind(sock_, 40000);
  auto to = sin("198.51.100.1", 7000);
  sim::socket_send(sock_, &to, Bytes(4));
  sim::clear_records();
  sim::ip_output(GamePacket());
  sim::ip_output(GamePacket());
  EXPECT_EQ(Records(K2U_REQ_PATH).size(), 1u);
}

TEST_F(TunnelTest, SocketFailuresFailTheOptionAndStoreNothing) {
  struct Case {
    const char* what;
    void (*arm)();
    int expected;
  } cases[] = {
      {"create", [] { sim::fail_next_sock_socket(ENOBUFS); }, ENOBUFS},
      {"connect", [] { sim::fail_next_sock_connect(ENETUNREACH); }, ENETUNREACH},
      {"connect in progress", [] { sim::fail_next_sock_connect(EINPROGRESS); }, EIO},
      {"non-blocking", [] { sim::fail_next_sock_nonblock(EINTR); }, EIO},
  };
  for (auto& c : cases) {
    c.arm();
    EXPECT_EQ(Entry(3), c.expected) << c.what;
    EXPECT_EQ(tamsel_stats().server_sockets, 0u) << c.what;
    EXPECT_EQ(sim::open_kernel_sockets(), 0) << c.what;
  }
  ASSERT_EQ(Entry(3), 0);
  EXPECT_EQ(sim::open_kernel_sockets(), 1);
  // Replacing a path closes the old socket.
  ASSERT_EQ(Entry(3), 0);
  EXPECT_EQ(sim::open_kernel_sockets(), 1);
}

TEST_F(TunnelTest, LostLocalAddressRecreatesSocketAndLosesThatPacket) {
  ASSERT_EQ(Entry(1), 0);
  sim::fail_next_sock_send(EADDRNOTAVAIL);
  sim::ip_output(GamePacket());
  EXPECT_TRUE(sim::kernel_sends().empty());
  EXPECT_EQ(sim::open_kernel_sockets(), 1);
  sim::ip_output(GamePacket());
  EXPECT_EQ(sim::kernel_sends().size(), 1u);
}

TEST_F(TunnelTest, FrameTakesNoAllocation) {
  ASSERT_EQ(Entry(1), 0);
  // The copy of the packet in ip_output is the only allocation: the frame leaves from its header
  // and the packet as they lie, so a failure of any later one changes nothing.
  sim::fail_alloc_at(1);
  EXPECT_EQ(sim::ip_output(GamePacket()).verdict, sim::Verdict::kConsumed);
  ASSERT_EQ(sim::kernel_sends().size(), 1u);
  EXPECT_EQ(sim::kernel_sends()[0].bytes.size(), 41 + GamePacket().size());
}

TEST_F(TunnelTest, MoveEntrance) {
  vni_off_entry e{};
  e.offset = 5;
  std::strcpy(e.entrance_ip, "203.0.113.20");
  e.port = 5000;
  EXPECT_STREQ(tamsel::tamsel_stats().entrance_update, "");
  // No path at that offset yet: only the saved entrance changes.
  ASSERT_EQ(SetOpt(KCTL_UPDATE_ENTRANCE_SERVER, &e, sizeof e), 0);
  EXPECT_EQ(sim::open_kernel_sockets(), 0);
  EXPECT_STREQ(tamsel::tamsel_stats().entrance_update, "203.0.113.20:5000");
  ASSERT_EQ(Entry(1), 0);
  e.offset = 1;
  ASSERT_EQ(SetOpt(KCTL_UPDATE_ENTRANCE_SERVER, &e, sizeof e), 0);
  EXPECT_EQ(TextRecords().back(), "test change udp socket (203.0.113.20:5000) for offset 1");
  sim::ip_output(GamePacket());
  ASSERT_EQ(sim::kernel_sends().size(), 1u);
  EXPECT_EQ(sim::kernel_sends()[0].to.sin_addr.s_addr, addr("203.0.113.20"));
  // Exit and NAT stay.
  EXPECT_EQ(sim::kernel_sends()[0].bytes[8], 1);
  EXPECT_EQ(sim::kernel_sends()[0].bytes[21], 'n');
  EXPECT_EQ(sim::open_kernel_sockets(), 1);
}

TEST_F(TunnelTest, IncomingFrames) {
  ASSERT_EQ(Entry(1), 0);
  ASSERT_EQ(sim::ip_output(GamePacket()).verdict, sim::Verdict::kConsumed);
  Bytes reply = udp("198.51.100.1", 7000, "10.0.0.2", 40000, Bytes(40, 0xcd));
  Bytes spoiled = reply;
  spoiled[10] ^= 0xff;  // wrong header checksum: the filter fixes checksums
  Bytes bad_version = reply;
  bad_version[0] = 0x65;
  Bytes cut_l4 = ipv4(addr("198.51.100.1"), addr("10.0.0.2"), 6, Bytes(10));
  Bytes longer = reply;
  longer.insert(longer.end(), {1, 2, 3});
  Bytes short_len = frame401(reply);
  uint32_t one_less = static_cast<uint32_t>(short_len.size() - 1);
  std::memcpy(short_len.data(), &one_less, 4);
  Bytes good = frame401(reply);
  Bytes wrong_type = frame401(reply);
  wrong_type[4] = 0x90;
  struct Case {
    const char* what;
    Bytes datagram;
    bool injected;
  } cases[] = {
      {"good", frame401(reply), true},
      {"checksum fixed", frame401(spoiled), true},
      {"trailing bytes trimmed", frame401(longer), true},
      {"36 bytes", Bytes(good.begin(), good.begin() + 36), false},
      {"length one less", short_len, false},
      {"type 400", wrong_type, false},
      {"not IPv4", frame401(bad_version), false},
      {"TCP header cut", frame401(cut_l4), false},
  };
  for (auto& c : cases) {
    sim::clear_injected();
    sim::deliver_datagram(sin(kEntrance, 4000), c.datagram);
    auto inj = sim::injected();
    ASSERT_EQ(inj.size(), c.injected ? 1u : 0u) << c.what;
    if (c.injected) {
      EXPECT_EQ(inj[0].size(), reply.size()) << c.what;
      EXPECT_TRUE(checksums_valid(inj[0])) << c.what;
    }
  }
  // The admitted flow's replies are reported inwards.
  auto r = Records(K2U_IPPACKET);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back()[168], K2U_DIR_IN);
  // Datagrams from elsewhere never reach the filter's socket.
  sim::clear_injected();
  sim::deliver_datagram(sin("203.0.113.99", 4000), frame401(reply));
  EXPECT_TRUE(sim::injected().empty());
}

// An ICMP error from `from` to the client quoting the first 28 bytes of `sent`.
Bytes icmp_error(const char* from, uint8_t type, uint8_t code, const Bytes& sent) {
  Bytes m(8, 0);
  m[0] = type;
  m[1] = code;
  m.insert(m.end(), sent.begin(), sent.begin() + 28);
  return with_l4_checksum(ipv4(addr(from), addr("10.0.0.2"), 1, m));
}

// A piece of a UDP datagram from 198.51.100.1:7000 to the game's socket: `bytes` of its UDP
// header and payload at fragment offset `at8` (8-byte units), with more to come or not.
Bytes udp_fragment(const Bytes& bytes, uint16_t at8, bool more, uint16_t id = 0x4d4d) {
  Bytes p = ipv4(addr("198.51.100.1"), addr("10.0.0.2"), 17, bytes, id);
  put16(p, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | at8));
  return p;
}

// Only what answers a flow carried through the entrance it comes from reaches the input path;
// everything else is dropped and counted. The entrance is the user's to name, so it may send
// anything at all.
TEST_F(TunnelTest, InjectsOnlyAnswersToCarriedFlows) {
  ASSERT_EQ(Entry(1), 0);
  ASSERT_EQ(Entry(2, "nat.example", 4001), 0);  // a second entrance, of another path
  Switch({KCTL_ENABLE_INTERCEPT_DNS});
  dns_rule_config rule{};
  std::strcpy(rule.server, "192.0.2.53");
  std::strcpy(rule.domains, "game.example.test");
  ASSERT_EQ(SetOpt(KCTL_SET_DNS_RULE_FOR_SRV, &rule, sizeof rule), 0);
  ASSERT_EQ(AddWhite("*|192.0.2.53|53|udp", 1, 2), 0);
  // Carried: the game's UDP flow, a TCP connection, an echo request and a redirected query.
  Bytes game = GamePacket();
  ASSERT_EQ(sim::ip_output(game).verdict, sim::Verdict::kConsumed);
  auto* t = sim::socket_create("tslgame", SOCK_STREAM, IPPROTO_TCP);
  sim::socket_bind(t, 40002);
  sim::socket_connect(t, sin("198.51.100.1", 443));
  ASSERT_EQ(sim::ip_output(tcp("10.0.0.2", 40002, "198.51.100.1", 443, kSyn)).verdict,
            sim::Verdict::kConsumed);
  auto* ping = sim::socket_create("tslgame", SOCK_DGRAM, IPPROTO_ICMP);
  Bytes echo = icmp_echo("10.0.0.2", "198.51.100.1", 8, 0x1234);
  auto remote = sin("198.51.100.1", 0);
  sim::socket_send(ping, &remote, Bytes(echo.begin() + 20, echo.end()));
  ASSERT_EQ(sim::ip_output(echo).verdict, sim::Verdict::kConsumed);
  Bytes query = udp("10.0.0.2", 5353, "198.51.100.53", 53, dns_query(0x4242, "game.example.test"));
  ASSERT_EQ(sim::ip_output(query).verdict, sim::Verdict::kConsumed);
  // Admitted, never carried: its socket sent, but no packet of it went through the filter.
  auto other = sin("198.51.100.2", 7000);
  sim::socket_send(sock_, &other, Bytes(4));
  ASSERT_EQ(sim::kernel_sends().size(), 4u);

  Bytes answer = udp("198.51.100.1", 7000, "10.0.0.2", 40000, Bytes(40, 0xcd));
  Bytes dns = udp("192.0.2.53", 53, "10.0.0.2", 5353,
                  dns_answer(0x4242, "game.example.test", {{1, "203.0.113.77"}}));
  Bytes other_port = game;
  put16(other_port, 20, 40001);
  // A segment on the TCP connection's remote and ports from another local address of the host
  // (another socket's): not carried, and the connection's answers still go only where it is.
  Bytes elsewhere = tcp("10.0.0.3", 40002, "198.51.100.1", 443, kAck);
  struct Case {
    const char* what;
    Bytes inner;
    bool injected;
    uint16_t entrance_port = 4000;
    Bytes sent_before = {};  // goes out first, never carried
  } cases[] = {
      {"the UDP flow's answer", answer, true},
      {"the TCP connection's answer", tcp("198.51.100.1", 443, "10.0.0.2", 40002, kSyn | kAck),
       true},
      {"the TCP connection's answer after its remote and ports left from another address",
       tcp("198.51.100.1", 443, "10.0.0.2", 40002, kAck), true, 4000, elsewhere},
      {"an answer to that other address", tcp("198.51.100.1", 443, "10.0.0.3", 40002, kAck), false},
      {"the echo reply", icmp_echo("198.51.100.1", "10.0.0.2", 0, 0x1234), true},
      {"port unreachable for the UDP flow", icmp_error("192.0.2.1", 3, 3, game), true},
      {"time exceeded for the echo request", icmp_error("192.0.2.1", 11, 0, echo), true},
      {"the redirected query's answer", dns, true},
      {"that answer again", dns, false},
      {"the UDP flow's answer through another entrance", answer, false, 4001},
      {"another local port", udp("198.51.100.1", 7000, "10.0.0.2", 40001, Bytes(8)), false},
      {"right port, wrong source", udp("192.0.2.77", 5353, "10.0.0.2", 40000, Bytes(8)), false},
      {"right ports, another local address", udp("198.51.100.1", 7000, "10.0.0.3", 40000, Bytes(8)),
       false},
      {"the flow admitted, never carried", udp("198.51.100.2", 7000, "10.0.0.2", 40000, Bytes(8)),
       false},
      {"another protocol", ipv4(addr("198.51.100.1"), addr("10.0.0.2"), 47, Bytes(16)), false},
      {"TCP for no carried connection", tcp("198.51.100.1", 443, "10.0.0.2", 40003, kSyn), false},
      {"UDP as the TCP connection's answer", udp("198.51.100.1", 443, "10.0.0.2", 40002, Bytes(8)),
       false},
      {"echo reply of another id", icmp_echo("198.51.100.1", "10.0.0.2", 0, 0x1235), false},
      {"echo request from the remote", icmp_echo("198.51.100.1", "10.0.0.2", 8, 0x1234), false},
      {"redirect for the UDP flow", icmp_error("192.0.2.1", 5, 1, game), false},
      {"fragmentation needed for the UDP flow", icmp_error("192.0.2.1", 3, 4, game), false},
      {"port unreachable for what was not carried", icmp_error("192.0.2.1", 3, 3, other_port),
       false},
      {"DNS answer of another id",
       udp("192.0.2.53", 53, "10.0.0.2", 5353, dns_answer(0x4243, "game.example.test", {})), false},
  };
  for (auto& c : cases) {
    if (!c.sent_before.empty()) {
      const size_t sends = sim::kernel_sends().size();
      EXPECT_EQ(sim::ip_output(c.sent_before).verdict, sim::Verdict::kContinued) << c.what;
      EXPECT_EQ(sim::kernel_sends().size(), sends) << c.what;
    }
    sim::clear_injected();
    uint64_t refused = tamsel_stats().injected_refused;
    sim::deliver_datagram(sin(kEntrance, c.entrance_port), frame401(c.inner));
    EXPECT_EQ(sim::injected().size(), c.injected ? 1u : 0u) << c.what;
    EXPECT_EQ(tamsel_stats().injected_refused - refused, c.injected ? 0u : 1u) << c.what;
  }
  // A closed connection's late segments go in while the kernel would still know its ports, then
  // not; a closed datagram socket's ports are free at once, and its flow ends with it.
  sim::socket_close(t);
  sim::socket_close(sock_);
  sock_ = nullptr;
  Bytes late = tcp("198.51.100.1", 443, "10.0.0.2", 40002, kAck);
  sim::clear_injected();
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(answer));
  EXPECT_TRUE(sim::injected().empty());
  sim::advance_us(59'000'000);
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(late));
  EXPECT_EQ(sim::injected().size(), 1u);
  sim::advance_us(2'000'000);
  sim::clear_injected();
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(late));
  EXPECT_TRUE(sim::injected().empty());
  sim::socket_close(ping);
}

// Fragments from an entrance go in only as the whole datagram they make, checked whole: the
// kernel would join a fragment written to its device with one of the same datagram from the
// network. Pieces may come in any order; an overlap, or a piece that is no whole number of 8-byte
// units with more to come, drops the datagram; and the pieces held are bounded in time and count.
TEST_F(TunnelTest, FragmentsGoInOnlyAsWholeCheckedDatagrams) {
  ASSERT_EQ(Entry(1), 0);
  ASSERT_EQ(sim::ip_output(GamePacket()).verdict, sim::Verdict::kConsumed);
  Bytes answer = udp("198.51.100.1", 7000, "10.0.0.2", 40000, Bytes(2992, 0xcd));
  Bytes l4(answer.begin() + 20, answer.end());  // 3000 bytes: more than a link's MTU
  Bytes stray = udp("198.51.100.1", 7000, "10.0.0.2", 40001, Bytes(40, 0xcd));
  Bytes stray_l4(stray.begin() + 20, stray.end());
  auto piece = [](const Bytes& b, size_t from, size_t to, bool more, uint16_t id) {
    return udp_fragment(
        Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)),
        static_cast<uint16_t>(from / 8), more, id);
  };
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    bool injected;
  } cases[] = {
      {"two pieces", {piece(l4, 0, 1480, true, 1), piece(l4, 1480, 3000, false, 1)}, true},
      {"the last first", {piece(l4, 1480, 3000, false, 2), piece(l4, 0, 1480, true, 2)}, true},
      {"three pieces, the middle last",
       {piece(l4, 0, 16, true, 3), piece(l4, 1480, 3000, false, 3), piece(l4, 16, 1480, true, 3)},
       true},
      {"only the last piece", {piece(l4, 1480, 3000, false, 4)}, false},
      {"only the first piece", {piece(l4, 0, 1480, true, 5)}, false},
      {"overlapping pieces", {piece(l4, 0, 1480, true, 6), piece(l4, 1472, 3000, false, 6)}, false},
      {"an overlap, then the missing piece",
       {piece(l4, 0, 1480, true, 7), piece(l4, 8, 24, true, 7), piece(l4, 1480, 3000, false, 7)},
       false},
      {"a piece past the end",
       {piece(l4, 1480, 3000, false, 8), udp_fragment(Bytes(16, 0xee), 3000 / 8, true, 8),
        piece(l4, 0, 1480, true, 8)},
       false},
      {"a first piece of no whole units", {piece(l4, 0, 1470, true, 9)}, false},
      {"a whole datagram that answers nothing",
       {piece(stray_l4, 0, 24, true, 10), piece(stray_l4, 24, 48, false, 10)},
       false},
  };
  for (auto& c : cases) {
    sim::clear_injected();
    for (const Bytes& p : c.pieces) sim::deliver_datagram(sin(kEntrance, 4000), frame401(p));
    auto inj = sim::injected();
    ASSERT_EQ(inj.size(), c.injected ? 1u : 0u) << c.what;
    if (!c.injected) continue;
    EXPECT_EQ(inj[0].size(), answer.size()) << c.what;
    EXPECT_EQ(inj[0][6] & 0x3f, 0) << c.what;
    EXPECT_EQ(inj[0][7], 0) << c.what;
    EXPECT_TRUE(checksums_valid(inj[0])) << c.what;
    EXPECT_TRUE(std::equal(l4.begin() + 8, l4.end(), inj[0].begin() + 28)) << c.what;
  }
  // A piece held longer than a few seconds is gone.
  sim::clear_injected();
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(piece(l4, 0, 1480, true, 20)));
  sim::advance_us(6'000'000);
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(piece(l4, 1480, 3000, false, 20)));
  EXPECT_TRUE(sim::injected().empty());
  // So is the oldest of too many datagrams begun; a later one still completes.
  for (uint16_t id = 100; id < 200; ++id)
    sim::deliver_datagram(sin(kEntrance, 4000), frame401(piece(l4, 0, 1480, true, id)));
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(piece(l4, 1480, 3000, false, 100)));
  EXPECT_TRUE(sim::injected().empty());
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(piece(l4, 1480, 3000, false, 199)));
  EXPECT_EQ(sim::injected().size(), 1u);
  // What a datagram begun costs is the room up to its farthest piece, not the bytes come so far:
  // four lone pieces near 64 KiB push out a datagram begun before them, though each holds 16 bytes.
  sim::advance_us(6'000'000);
  Bytes big = udp("198.51.100.1", 7000, "10.0.0.2", 40000, Bytes(64000 - 8, 0xab));
  Bytes big_l4(big.begin() + 20, big.end());
  auto big_answer = [&](uint16_t id, uint16_t lone_from, uint16_t lone_to) {
    sim::clear_injected();
    sim::deliver_datagram(sin(kEntrance, 4000), frame401(piece(big_l4, 63640, 64000, false, id)));
    for (uint16_t other = lone_from; other < lone_to; ++other)
      sim::deliver_datagram(sin(kEntrance, 4000),
                            frame401(udp_fragment(Bytes(16), 64000 / 8, false, other)));
    for (size_t from = 0; from < 63640; from += 1480)
      sim::deliver_datagram(sin(kEntrance, 4000),
                            frame401(piece(big_l4, from, from + 1480, true, id)));
    return sim::injected();
  };
  auto whole = big_answer(400, 0, 0);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].size(), big.size());
  EXPECT_TRUE(std::equal(big_l4.begin(), big_l4.end(), whole[0].begin() + 20));
  EXPECT_TRUE(big_answer(401, 402, 406).empty());
}

TEST_F(TunnelTest, MssReduction) {
  Switch({KCTL_ENABLE_REDUCE_TCP_MSS, KCTL_ENABLE_INTERCEPT_TCP});
  ASSERT_EQ(Entry(1), 0);
  auto* t = sim::socket_create("tslgame", SOCK_STREAM, IPPROTO_TCP);
  sim::socket_bind(t, 40002);
  sim::socket_connect(t, sin("198.51.100.1", 443));
  auto mss_of = [](const Bytes& p) -> int {
    for (size_t i = 40; i + 3 < p.size(); ++i)
      if (p[i] == 2 && p[i + 1] == 4) return p[i + 2] << 8 | p[i + 3];
    return -1;
  };
  auto send_syn = [&](const Bytes& options) {
    sim::clear_kernel_sends();
    sim::ip_output(tcp("10.0.0.2", 40002, "198.51.100.1", 443, kSyn, options));
    auto s = sim::kernel_sends();
    EXPECT_EQ(s.size(), 1u);
    Bytes inner(s[0].bytes.begin() + 41, s[0].bytes.end());
    EXPECT_TRUE(checksums_valid(inner));
    return inner;
  };
  EXPECT_EQ(mss_of(send_syn(mss_option(1460))), 1332);
  EXPECT_EQ(tamsel_stats().tcp_mss_local_min, 1332);
  EXPECT_EQ(mss_of(send_syn(mss_option(1400))), 1272);
  EXPECT_EQ(tamsel_stats().tcp_mss_local_min, 1272);
  EXPECT_EQ(TextRecords().back(), "set TCP MSS Local Min 1272");
  EXPECT_EQ(mss_of(send_syn(mss_option(128))), 128);
  EXPECT_EQ(mss_of(send_syn(mss_option(100))), 100);
  Bytes nops = {1, 1, 1};
  nops.insert(nops.end(), {2, 4, 0x05, 0x78});  // 1400 after NOPs
  EXPECT_EQ(mss_of(send_syn(nops)), 1272);
  Bytes after_ws = {3, 3, 7};  // window scale first, then MSS 1400
  after_ws.insert(after_ws.end(), {2, 4, 0x05, 0x78});
  Bytes out = send_syn(after_ws);
  EXPECT_EQ(out[40 + 5] << 8 | out[40 + 6], 1272);
  Bytes broken = {3, 9, 7, 2, 4, 0x05, 0x78};  // an option length past the options
  out = send_syn(broken);
  EXPECT_EQ(out[40 + 5] << 8 | out[40 + 6], 1400);

  // A SYN with ACK coming in is cut to the floor.
  Bytes synack = tcp("198.51.100.1", 443, "10.0.0.2", 40002, kSyn | kAck, mss_option(1400));
  sim::clear_injected();
  sim::deliver_datagram(sin(kEntrance, 4000), frame401(synack));
  ASSERT_EQ(sim::injected().size(), 1u);
  EXPECT_EQ(mss_of(sim::injected()[0]), 1272);
  EXPECT_TRUE(checksums_valid(sim::injected()[0]));
  sim::socket_close(t);
}

TEST_F(TunnelTest, ResetDuringTrafficIsClean) {
  ASSERT_EQ(Entry(1), 0);
  sim::set_threads_mode(true);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      sim::ip_output(GamePacket());
      sim::deliver_datagram(sin(kEntrance, 4000),
                            frame401(udp("198.51.100.1", 7000, "10.0.0.2", 40000, Bytes(8))));
    }
  });
  for (int i = 0; i < 50; ++i) {
    sim::ctl_disconnect(unit_);
    unit_ = 0;
    Attach();
    ASSERT_EQ(AddWhite("tslgame|*|*|*", 1, 2), 0);
    Switch({KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT});
    ASSERT_EQ(Entry(1), 0);
  }
  stop = true;
  sender.join();
  sim::set_threads_mode(false);
}

}  // namespace
}  // namespace tamsel::testing
