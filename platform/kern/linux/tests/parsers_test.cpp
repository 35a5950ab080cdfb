// Texts the Linux back end reads and writes: the filter's nftables commands, /proc/net socket
// tables.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "Backend.h"
#include "BusyPoll.h"
#include "Carried.h"
#include "Ipv4.h"
#include "LeftOut.h"
#include "Owners.h"
#include "ProcNetReader.h"
#include "QueueLoop.h"

namespace platform::kern::linux_backend {
namespace {

TEST(Chains, InstallTextQueuesEveryFlowKind) {
  std::string t = chains_install_text();
  for (const char* want :
       {"meta mark & 0xffff0000 == 0x35500000 return\n", "udp dport 53 counter goto queue_out\n",
        "meta l4proto { tcp, udp } counter goto queue_out\n",
        "icmp type echo-request counter goto queue_out\n", "iifname \"tamsel0\" notrack\n",
        "udp sport 53 goto queue_in\n", "chain queue_out {\n  }\n", "chain queue_in {\n  }\n",
        "set tamsel_left_out { type ipv4_addr . inet_proto . inet_service . ipv4_addr . "
        "inet_service; size 131072; flags dynamic,timeout; timeout 120s; }\n"})
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  EXPECT_EQ(t.rfind("table ip tamsel {\n", 0), 0u);
  // Nothing here switches connection tracking on (only the untracking of injected answers,
  // which needs none), and nothing reaches the queues until the master switch adds the hooks.
  EXPECT_EQ(t.find(" ct "), std::string::npos) << t;
  EXPECT_EQ(t.find("hook"), std::string::npos) << t;
  // Queries are queued before private destinations return: a resolver on the LAN is still seen.
  EXPECT_LT(t.find("udp dport 53"), t.find("10.0.0.0/8"));
  EXPECT_LT(t.find("127.0.0.0/8"), t.find("udp dport 53"));
  // A packet back from the queue with the left-out mark leaves the chain at its first rules,
  // whether or not its flow could be noted (only TCP and UDP flows are): it is never queued
  // twice. Its flow's later packets pass, each renewing its entry, except queries, which are
  // queued whoever sends them, and a new connection's first packet.
  const size_t chain = t.find("chain out {\n");
  ASSERT_NE(chain, std::string::npos);
  const size_t first = chain + std::strlen("chain out {\n");
  EXPECT_EQ(t.substr(first, t.find('\n', first) - first),
            "    meta mark & 0x00800000 == 0x00800000 meta l4proto { tcp, udp } update "
            "@tamsel_left_out { ip saddr . meta l4proto . th sport . ip daddr . th dport }");
  const size_t second = t.find('\n', first) + 1;
  EXPECT_EQ(t.substr(second, t.find('\n', second) - second),
            "    meta mark & 0x00800000 == 0x00800000 meta mark set meta mark & 0xff7fffff return");
  const std::string key = "ip saddr . meta l4proto . th sport . ip daddr . th dport";
  const size_t noted = t.find("    " + key + " @tamsel_left_out update @tamsel_left_out { " + key +
                              " } counter return\n");
  ASSERT_NE(noted, std::string::npos);
  EXPECT_LT(t.find("udp dport 53"), noted);
  EXPECT_LT(t.find("syn delete @tamsel_left_out"), noted);
  EXPECT_LT(noted, t.find("meta l4proto { tcp, udp } counter goto"));
  EXPECT_EQ(chains_jumps_text(true),
            "add chain ip tamsel output { type filter hook output priority mangle; policy accept; }"
            "\nadd rule ip tamsel output jump out\n"
            "add chain ip tamsel prerouting { type filter hook prerouting priority raw; policy "
            "accept; }\nadd rule ip tamsel prerouting jump in\n");
  // Off: both hooks go, whether or not they are there.
  EXPECT_EQ(chains_jumps_text(false),
            "add chain ip tamsel output\ndelete chain ip tamsel output\n"
            "add chain ip tamsel prerouting\ndelete chain ip tamsel prerouting\n");
}

// A filter serving one user: only that user's sockets enter the output chain (the hook says
// so; another user's leave at the hook's second rule), and of the packets without a socket file
// only the segments of the connections the daemon carries for its user, on their four fields
// (the daemon writes that set; the chain never does). A query the daemon let on comes back once
// with the asker mark and is noted by where it left from, where it went and its id, and only an
// answer to exactly that is queued, besides our own injected ones. Root's filter queues every
// answer and notes nothing.
TEST(Chains, UserFilterQueuesOnlyItsUsersQueriesAndTheirAnswers) {
  for (bool by_destination : {false, true}) {
    const std::string t = chains_install_text(by_destination, 4231);
    const std::string note =
        "    meta mark & 0x00400000 == 0x00400000 udp dport 53 update @tamsel_dns_askers { ip "
        "saddr . udp sport . ip daddr . @th,64,16 }\n"
        "    meta mark & 0x00400000 == 0x00400000 meta mark set meta mark & 0xffbfffff return\n";
    for (const std::string& want :
         {std::string("set tamsel_dns_askers { typeof ip saddr . udp sport . ip daddr . @th,64,16; "
                      "size 8192; flags dynamic,timeout; timeout 10s; }\n"),
          note, std::string("    udp dport 53 counter goto queue_out\n"),
          std::string("    iifname \"tamsel0\" notrack\n"
                      "    iifname \"tamsel0\" udp sport 53 counter goto queue_in\n"
                      "    udp sport 53 ip daddr . udp dport . ip saddr . @th,64,16 "
                      "@tamsel_dns_askers counter goto queue_in\n  }\n"),
          std::string("set tamsel_user_tcp { type ipv4_addr . inet_service . ipv4_addr . "
                      "inet_service; size 65536; flags timeout; }\n")})
      EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    EXPECT_EQ(t.find("    udp sport 53 goto queue_in\n"), std::string::npos) << t;
    // The chain writes no query's source alone, and no connection of its own accord.
    EXPECT_EQ(t.find("{ ip saddr . udp sport }"), std::string::npos) << t;
    EXPECT_EQ(t.find("update @tamsel_user_tcp"), std::string::npos) << t;
    EXPECT_EQ(t.find("add @tamsel_user_tcp"), std::string::npos) << t;
    // A marked query leaves before anything could queue it again; it is noted only with the mark.
    EXPECT_LT(t.find(note), t.find("udp dport 53 counter goto queue_out")) << t;
    EXPECT_EQ(t.find("update @tamsel_dns_askers"), t.find(note) + note.find("update")) << t;
    EXPECT_EQ(t.find("update @tamsel_dns_askers"), t.rfind("update @tamsel_dns_askers")) << t;
    const std::string root = chains_install_text(by_destination, 0);
    EXPECT_EQ(root.find("tamsel_dns_askers"), std::string::npos) << root;
    EXPECT_EQ(root.find("tamsel_user_tcp"), std::string::npos) << root;
    EXPECT_EQ(root.find("0x00400000"), std::string::npos) << root;
    EXPECT_NE(root.find("    udp sport 53 goto queue_in\n"), std::string::npos) << root;
  }
  EXPECT_EQ(chains_jumps_text(true, 4231),
            "add chain ip tamsel output { type filter hook output priority mangle; policy accept; }"
            "\nadd rule ip tamsel output meta skuid 4231 goto out\n"
            "add rule ip tamsel output meta skuid != 4231 return\n"
            "add rule ip tamsel output tcp flags & (syn | ack) != syn ip saddr . tcp sport . ip "
            "daddr . tcp dport @tamsel_user_tcp goto out\n"
            "add chain ip tamsel prerouting { type filter hook prerouting priority raw; policy "
            "accept; }\nadd rule ip tamsel prerouting jump in\n");
  EXPECT_EQ(chains_jumps_text(false, 4231), chains_jumps_text(false));
}

// Deciding by destination: TCP, UDP and echo requests are queued only to the sets' destinations
// (queries to port 53 as before); nothing is queued by protocol alone.
TEST(Chains, ByDestinationQueuesOnlyTheSetsDestinations) {
  std::string t = chains_install_text(true);
  for (const char* want :
       {"set tamsel_dst_any { type ipv4_addr; flags interval; auto-merge; }\n",
        "set tamsel_dst { type ipv4_addr . inet_proto . inet_service; flags interval; }\n",
        "meta l4proto icmp icmp type != echo-request return\n",
        "ip daddr . meta l4proto . th dport @tamsel_dst counter goto queue_out\n",
        "udp dport 53 counter goto queue_out\n"})
    EXPECT_NE(t.find(want), std::string::npos) << want;
  for (const char* unwanted :
       {"meta l4proto { tcp, udp } counter goto", "icmp type echo-request counter goto"})
    EXPECT_EQ(t.find(unwanted), std::string::npos) << unwanted;
  // Traffic to no rule's address leaves at the first rule, to no rule's port of its protocol at
  // the next, to none of the rules' boxes after that, before anything else; queries to port 53 stay
  // (whatever their destination), and so does every packet the queue decided (it is to a rule's
  // destination or port 53). None of them leaves while the sets are behind the rules.
  const std::string any =
      "    meta l4proto != @tamsel_dst_changing ip daddr != @tamsel_dst_any th dport != 53 "
      "return\n";
  const std::string box =
      "    meta l4proto != @tamsel_dst_changing ip daddr . meta l4proto . th dport != @tamsel_dst "
      "th dport != 53 return\n";
  const std::string ports =
      "    meta l4proto != @tamsel_dst_changing udp dport != @tamsel_dst_udp_ports udp dport != 53 "
      "return\n"
      "    meta l4proto != @tamsel_dst_changing tcp dport != @tamsel_dst_tcp_ports tcp dport != 53 "
      "return\n";
  const size_t chain = t.find("chain out {\n") + std::strlen("chain out {\n");
  EXPECT_EQ(t.compare(chain, any.size() + ports.size() + box.size(), any + ports + box), 0) << t;
  EXPECT_EQ(chains_install_text(false).find("tamsel_dst"), std::string::npos);
  // Left-out flows and private destinations return before the queueing rule, which looks at the
  // boxes again: a query of another protocol to port 53 stayed in the chain, but is not queued
  // unless a rule could admit it.
  const size_t queue = t.find("th dport @tamsel_dst counter goto queue_out");
  EXPECT_LT(t.find("@tamsel_left_out update @tamsel_left_out"), queue);
  EXPECT_LT(t.find("192.168.0.0/16"), queue);
  EXPECT_LT(t.find("icmp type != echo-request return"), queue);
  // While the sets change, every flow that reached the boxes' rule is queued.
  const size_t changing = t.find("    meta l4proto @tamsel_dst_changing counter goto queue_out\n");
  EXPECT_LT(t.find("icmp type != echo-request return"), changing);
  EXPECT_LT(changing, queue);
}

// A rule as the sets hold it: a box per protocol with the rule's ports (every value for echo
// requests).
TEST(Destinations, RulesAsBoxes) {
  using B = DestinationBox;
  struct Case {
    const char* what;
    DestinationRule rule;
    std::vector<B> boxes;
  };
  const Case cases[] = {
      {"a DNS server", {1, 1, 53, 53, IPPROTO_UDP}, {{1, 1, IPPROTO_UDP, 53, 53}}},
      {"a UDP game, every port", {1, 9, 0, 65535, IPPROTO_UDP}, {{1, 9, IPPROTO_UDP, 0, 65535}}},
      {"TCP ports", {1, 1, 80, 1443, IPPROTO_TCP}, {{1, 1, IPPROTO_TCP, 80, 1443}}},
      {"ping", {1, 1, 0, 0, IPPROTO_ICMP}, {{1, 1, IPPROTO_ICMP, 0, 65535}}},
      {"any protocol",
       {1, 1, 7000, 7000, 65535},
       {{1, 1, IPPROTO_TCP, 7000, 7000},
        {1, 1, IPPROTO_UDP, 7000, 7000},
        {1, 1, IPPROTO_ICMP, 0, 65535}}},
      {"no port at all", {1, 1, 9, 8, IPPROTO_UDP}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(destination_boxes(c.rule), c.boxes) << c.what;
}

// The kernel refuses boxes that overlap in part: a box is held already, or goes in alone, or is
// merged with every box it meets (which may then meet more) into one that holds them all.
TEST(Destinations, OverlappingBoxesMergeIntoOne) {
  using B = DestinationBox;
  const B game{100, 100, IPPROTO_UDP, 7000, 7000};
  struct Case {
    const char* what;
    std::vector<B> there;
    B box;
    std::vector<B> removed;
    std::optional<B> added;
    size_t after;
  };
  const Case cases[] = {
      {"into nothing", {}, game, {}, game, 1},
      {"held already", {{90, 110, IPPROTO_UDP, 0, 65535}}, game, {}, std::nullopt, 1},
      {"the same again", {game}, game, {}, std::nullopt, 1},
      {"another protocol", {{100, 100, IPPROTO_TCP, 7000, 7000}}, game, {}, game, 2},
      {"beside, not touching", {{101, 200, IPPROTO_UDP, 7000, 7000}}, game, {}, game, 2},
      {"holding one",
       {game},
       {0, 1000, IPPROTO_UDP, 0, 65535},
       {game},
       B{0, 1000, IPPROTO_UDP, 0, 65535},
       1},
      {"in part",
       {{100, 100, IPPROTO_UDP, 7000, 7010}},
       {100, 105, IPPROTO_UDP, 7005, 7005},
       {{100, 100, IPPROTO_UDP, 7000, 7010}},
       B{100, 105, IPPROTO_UDP, 7000, 7010},
       1},
      {"the merged box meets one more",
       {{100, 100, IPPROTO_UDP, 7000, 7010}, {104, 110, IPPROTO_UDP, 7010, 7020}},
       {100, 105, IPPROTO_UDP, 7005, 7005},
       {{100, 100, IPPROTO_UDP, 7000, 7010}, {104, 110, IPPROTO_UDP, 7010, 7020}},
       B{100, 110, IPPROTO_UDP, 7000, 7020},
       1},
      {"a wide box starting far before it",
       {{0, 1000, IPPROTO_UDP, 5000, 5010}, {950, 950, IPPROTO_UDP, 6000, 6000}},
       {900, 1200, IPPROTO_UDP, 5005, 5020},
       {{0, 1000, IPPROTO_UDP, 5000, 5010}},
       B{0, 1200, IPPROTO_UDP, 5000, 5020},
       2},
      {"held by a wide box starting far before it",
       {{0, 1000, IPPROTO_UDP, 5000, 5010}, {10, 10, IPPROTO_UDP, 6000, 6000}},
       {900, 900, IPPROTO_UDP, 5005, 5005},
       {},
       std::nullopt,
       2},
      {"backwards", {}, {5, 4, IPPROTO_UDP, 1, 1}, {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    DestinationBoxes boxes;
    for (const B& b : c.there) ASSERT_TRUE(boxes.add(b).added) << c.what;
    auto change = boxes.add(c.box);
    EXPECT_EQ(change.removed, c.removed) << c.what;
    EXPECT_EQ(change.added, c.added) << c.what;
    const std::vector<B> held = boxes.boxes();
    EXPECT_EQ(held.size(), c.after) << c.what;
    // Whatever it holds, no two boxes overlap.
    for (size_t i = 0; i < held.size(); ++i)
      for (size_t j = i + 1; j < held.size(); ++j) {
        const B& a = held[i];
        const B& b = held[j];
        EXPECT_FALSE(a.protocol == b.protocol && a.first <= b.last && b.first <= a.last &&
                     a.port_from <= b.port_to && b.port_from <= a.port_to)
            << c.what;
      }
  }
}

// A one-field interval set refuses ranges that overlap: a range is held already, or goes in
// alone, or merged with every range it meets or touches (up to the field's highest value).
TEST(Destinations, RangesMergeWithWhatTheyMeetOrTouch) {
  using R = std::pair<uint32_t, uint32_t>;
  struct Case {
    const char* what;
    std::vector<R> there;
    R range;
    std::vector<R> removed;
    std::optional<R> added;
    std::vector<R> after;
  };
  const Case cases[] = {
      {"into nothing", {}, {5, 5}, {}, R{5, 5}, {{5, 5}}},
      {"held already", {{1, 10}}, {3, 4}, {}, std::nullopt, {{1, 10}}},
      {"apart", {{1, 3}}, {5, 6}, {}, R{5, 6}, {{1, 3}, {5, 6}}},
      {"touching below", {{1, 4}}, {5, 6}, {{1, 4}}, R{1, 6}, {{1, 6}}},
      {"touching above", {{7, 9}}, {5, 6}, {{7, 9}}, R{5, 9}, {{5, 9}}},
      {"bridging two",
       {{1, 4}, {8, 9}, {20, 30}},
       {3, 8},
       {{1, 4}, {8, 9}},
       R{1, 9},
       {{1, 9}, {20, 30}}},
      {"holding several", {{2, 3}, {5, 6}}, {0, 100}, {{2, 3}, {5, 6}}, R{0, 100}, {{0, 100}}},
      {"up to the top",
       {{0xfffffff0u, 0xffffffffu}},
       {0xffffffffu, 0xffffffffu},
       {},
       std::nullopt,
       {{0xfffffff0u, 0xffffffffu}}},
      {"touching the top range",
       {{0xfffffff0u, 0xffffffffu}},
       {0, 0xffffffefu},
       {{0xfffffff0u, 0xffffffffu}},
       R{0, 0xffffffffu},
       {{0, 0xffffffffu}}},
      {"backwards", {}, {5, 4}, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    DestinationRanges ranges;
    for (const R& r : c.there) ASSERT_TRUE(ranges.add(r.first, r.second).added) << c.what;
    auto change = ranges.add(c.range.first, c.range.second);
    EXPECT_EQ(change.removed, c.removed) << c.what;
    EXPECT_EQ(change.added, c.added) << c.what;
    EXPECT_EQ(std::vector<R>(ranges.ranges().begin(), ranges.ranges().end()), c.after) << c.what;
  }
}

// The left-out flows the daemon noted: each user within its share, the set within its size; a
// socket's flows leave with it (not those a newer socket on the same ports noted again), and a
// listing of the set drops the flows gone idle there.
TEST(LeftOutFlows, SharesSocketsAndListing) {
  using Clock = LeftOutFlows::Clock;
  auto flow = [](uint16_t port) {
    return FlowKey{IPPROTO_UDP, htonl(0xc0000201), 40000, htonl(0xc6336401), port};
  };
  const Clock::time_point t0 = Clock::now();
  LeftOutFlows flows(2, 3);
  EXPECT_TRUE(flows.note(flow(1), 10, 1000, t0));
  EXPECT_TRUE(flows.note(flow(2), 10, 1000, t0));
  EXPECT_TRUE(flows.note(flow(2), 10, 1000, t0));  // noted again: no second place
  EXPECT_FALSE(flows.pressed());
  EXPECT_FALSE(flows.note(flow(3), 11, 1000, t0));  // beyond the user's share
  EXPECT_TRUE(flows.pressed());
  EXPECT_TRUE(flows.note(flow(4), 12, 1001, t0));   // another user's share
  EXPECT_FALSE(flows.note(flow(5), 12, 1001, t0));  // the set is full
  EXPECT_EQ(flows.size(), 3u);
  EXPECT_EQ(flows.of_user(1000), 2u);

  // Socket 10 closes: its flows go, and its user's share is free again.
  const std::vector<FlowKey> gone = flows.forget_socket(10);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].remote_port, 1);
  EXPECT_EQ(gone[1].remote_port, 2);
  EXPECT_EQ(flows.of_user(1000), 0u);
  EXPECT_TRUE(flows.forget_socket(10).empty());
  EXPECT_TRUE(flows.note(flow(3), 11, 1000, t0));

  // A new socket of another user on the same ports before the old one's end was read: the flow
  // is the new socket's, counted in its user's share, and the old one's end leaves it.
  EXPECT_TRUE(flows.note(flow(4), 13, 1000, t0));
  EXPECT_EQ(flows.of_user(1001), 0u);
  EXPECT_EQ(flows.of_user(1000), 2u);
  EXPECT_TRUE(flows.forget_socket(12).empty());
  EXPECT_EQ(flows.forget_socket(13).size(), 1u);

  // Flows without a socket (cookie 0) share one place of their own.
  EXPECT_TRUE(flows.note(flow(6), 0, LeftOutFlows::kNoSocket, t0));
  EXPECT_EQ(flows.of_user(LeftOutFlows::kNoSocket), 1u);

  // A listing holds flow 3 only: flow 6 went idle, and so did flow 7 but for being noted after
  // the listing began.
  EXPECT_TRUE(flows.note(flow(7), 14, 1000, t0 + std::chrono::seconds(2)));
  flows.keep_listed([&](const FlowKey& k) { return k.remote_port == 3; },
                    t0 + std::chrono::seconds(1));
  EXPECT_FALSE(flows.pressed());
  EXPECT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows.of_user(LeftOutFlows::kNoSocket), 0u);
  EXPECT_EQ(flows.of_user(1000), 2u);
  EXPECT_EQ(flows.forget_socket(14).size(), 1u);
  EXPECT_EQ(flows.forget_socket(11).size(), 1u);
  EXPECT_EQ(flows.size(), 0u);
}

// The set's key as the chain's concatenation fills its registers: each field at the start of
// four bytes, addresses and ports in network order.
TEST(LeftOutFlows, KeyBytes) {
  const FlowKey k{IPPROTO_TCP, htonl(0xc0000201), 0x1234, htonl(0x0a000001), 0xabcd};
  uint8_t key[kLeftOutKeyLen];
  left_out_key(k, key);
  const std::vector<uint8_t> want{192, 0, 2,  1, 6, 0, 0,    0,    0x12, 0x34,
                                  0,   0, 10, 0, 0, 1, 0xab, 0xcd, 0,    0};
  EXPECT_EQ(std::vector<uint8_t>(key, key + sizeof key), want);
  FlowKey back{};
  ASSERT_TRUE(left_out_flow(key, sizeof key, &back));
  EXPECT_TRUE(FlowKeyEq{}(back, k));
  EXPECT_FALSE(left_out_flow(key, sizeof key - 1, &back));
}

// The kernel's counts of packets it could not queue, for the admin "stats".
TEST(QueueDrops, KernelCountsOfOurQueuesOnly) {
  const std::string table =
      "3550  1234     0 2 65535     7     5 900 1\n"
      "3551  1235     0 2 65535     0     1 40 1\n"
      "3552  1236     0 2 65535   100   100 40 1\n"
      "garbage line\n"
      "3549  1237 1 2\n";
  EXPECT_EQ(nfqueue_drops(table, 3550, 3551), 13u);
  EXPECT_EQ(nfqueue_drops("", 3550, 3551), 0u);
}

// Our table always goes (a missing one is no failure); our accepting rules go by the handles the
// listing of iptables' input chain shows, and nothing else there does.
TEST(Chains, RemovalFollowsWhatIsLoaded) {
  struct Case {
    const char* what;
    std::string listing;
    std::string rules;
  };
  const std::string head =
      "table ip filter {\n\tchain INPUT { # handle 1\n"
      "\t\ttype filter hook input priority filter; policy drop;\n";
  const std::string ours =
      "\t\tiifname \"tamsel0\" counter packets 3 bytes 4 accept comment \"tamsel: injected "
      "answers\" # handle ";
  const Case cases[] = {
      {"no input chain", "", ""},
      {"others' rules only",
       head + "\t\tct state established accept # handle 4\n"
              "\t\tiifname \"tamsel0\" accept comment \"someone else\" # handle 5\n\t}\n}\n",
       ""},
      {"ours", head + ours + "7\n\t}\n}\n", "delete rule ip filter INPUT handle 7\n"},
      {"two, one left by a crash", head + ours + "7\n" + ours + "12\n\t}\n}\n",
       "delete rule ip filter INPUT handle 7\ndelete rule ip filter INPUT handle 12\n"},
      {"a handle that is not a number", head + ours + "x7\n" + ours + "7z\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chains_removal_text(c.listing),
              "add table ip tamsel\ndelete table ip tamsel\n" + c.rules)
        << c.what;
  EXPECT_EQ(accept_rule_text(),
            "insert rule ip filter INPUT iifname \"tamsel0\" counter accept comment \"tamsel: "
            "injected answers\"\n");
}

TEST(ProcNet, InodeOfTheEntryOnAPort) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode ref pointer drops\n";
  const std::string ping =
      "  12: 0100007F:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
      "48213 2 0000000000000000 0\n";
  struct Case {
    const char* what;
    std::string table;
    uint16_t port;
    uint64_t inode;
  };
  const Case cases[] = {
      {"found", header + ping, 0x1f90, 48213},
      {"other port", header + ping, 0x1f91, 0},
      {"header only", header, 0, 0},
      {"empty", "", 0x1f90, 0},
      {"header line never an entry", ping, 0x1f90, 0},
      {"second entry",
       header + "  1: 00000000:0007 00000000:0000 07 0:0 0:0 0 0 0 77 2 0 0\n" + ping, 7, 77},
      {"cut line", header + "  12: 0100007F:1F90 00000000:0000 07\n", 0x1f90, 0},
      {"port out of range", header + "  1: 00000000:11111 0:0 07 0:0 0:0 0 0 0 5 2 0 0\n", 0x1111,
       0},
      {"no colon", header + "  1: 000000000007 0:0 07 0:0 0:0 0 0 0 5 2 0 0\n", 7, 0},
      {"inode not a number", header + "  1: 00000000:0007 0:0 07 0:0 0:0 0 0 0 5x 2 0 0\n", 7, 0},
      {"port not hex", header + "  1: 00000000:00G7 0:0 07 0:0 0:0 0 0 0 5 2 0 0\n", 7, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proc_net_inode_for_port(c.table, c.port), c.inode) << c.what;
}

// A sock_diag answer: the message head, then attributes (type, declared length, payload bytes).
struct Attr {
  uint16_t type;
  uint16_t declared;  // 0: the true length
  std::string payload;
};
std::string diag_answer(const std::vector<Attr>& attrs) {
  std::string b(NLMSG_ALIGN(sizeof(inet_diag_msg)), '\0');
  for (const auto& a : attrs) {
    rtattr h{};
    h.rta_type = a.type;
    h.rta_len = a.declared ? a.declared : static_cast<uint16_t>(RTA_LENGTH(a.payload.size()));
    b.append(reinterpret_cast<const char*>(&h), sizeof h);
    b += a.payload;
    b.append(RTA_ALIGN(b.size()) - b.size(), '\0');
  }
  return b;
}
std::string tcp_info_bytes(uint32_t rtt_us, size_t keep = sizeof(tcp_info)) {
  tcp_info i{};
  i.tcpi_rtt = rtt_us;
  return std::string(reinterpret_cast<const char*>(&i), keep);
}

TEST(TcpInfoAnswer, FindsTheRoundTripTimeOrRejects) {
  const size_t rtt_end = offsetof(tcp_info, tcpi_rtt) + 4;
  struct Case {
    const char* what;
    std::string answer;
    bool ok;
    uint32_t srtt_us;
  };
  const Case cases[] = {
      {"info alone", diag_answer({{INET_DIAG_INFO, 0, tcp_info_bytes(1234)}}), true, 1234},
      {"after other attributes",
       diag_answer({{INET_DIAG_SHUTDOWN, 0, "\x01"}, {INET_DIAG_INFO, 0, tcp_info_bytes(77)}}),
       true, 77},
      {"an older kernel's shorter info",
       diag_answer({{INET_DIAG_INFO, 0, tcp_info_bytes(5, rtt_end)}}), true, 5},
      {"info cut before the time",
       diag_answer({{INET_DIAG_INFO, 0, tcp_info_bytes(5, rtt_end - 1)}}), false, 0},
      {"no info attribute", diag_answer({{INET_DIAG_SHUTDOWN, 0, "\x01"}}), false, 0},
      {"head only", diag_answer({}), false, 0},
      {"shorter than the head", std::string(sizeof(inet_diag_msg) - 1, '\0'), false, 0},
      {"attribute longer than the answer",
       diag_answer({{INET_DIAG_INFO, 0xfff0, tcp_info_bytes(9)}}), false, 0},
      {"attribute length below its header", diag_answer({{INET_DIAG_INFO, 2, ""}}), false, 0},
  };
  for (const auto& c : cases) {
    TcpTimes t;
    // An exact-size copy, so a read past the answer shows under the sanitizers.
    std::vector<char> bytes(c.answer.begin(), c.answer.end());
    EXPECT_EQ(tcp_info_from_answer(bytes.data(), bytes.size(), &t), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(t.srtt_us, c.srtt_us) << c.what;
    }
  }
}

TEST(ProcNet, EveryInodeOnAPort) {
  const std::string header = "  sl  local_address rem_address st ...\n";
  const std::string raw =
      header + "   1: 00000000:0001 00000000:0000 07 0:0 0:0 0 0 0 11 2 0 0\n" +
      "   2: 0100007F:0011 00000000:0000 07 0:0 0:0 0 0 0 12 2 0 0\n" +
      "   3: 0100007F:0001 00000000:0000 07 0:0 0:0 0 0 0 13 2 0 0\n" +
      "   4: 0100007F:0001 00000000:0000 07 0:0 0:0 0 0 0 0 2 0 0\n" +  // no inode: not a socket
      "   5: 0100007F:0001 00000000:0000 07 0:0 0:0 0 0 0 99999999999999999999 2 0 0\n";
  EXPECT_EQ(proc_net_inodes_for_port(raw, IPPROTO_ICMP), (std::vector<uint64_t>{11, 13}));
  EXPECT_EQ(proc_net_inodes(raw), (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_TRUE(proc_net_inodes(header).empty());
}

TEST(ProcNet, UsersOfEntries) {
  const std::string table =
      std::string("  sl  local_address rem_address st ...\n") +
      "   1: 00000000:0001 00000000:0000 07 0:0 0:0 0 1234 0 11 2 0 0\n" +
      "   2: 0100007F:0001 00000000:0000 07 0:0 0:0 0 0 0 12 2 0 0\n" +
      "   3: 0100007F:0001 00000000:0000 07 0:0 0:0 0 4294967296 0 13 2 0 0\n" +  // no such uid
      "   4: 0100007F:0002 00000000:0000 07 0:0 0:0 0 -1 0 14 2 0 0\n";
  std::vector<uid_t> uids;
  EXPECT_EQ(proc_net_inodes_for_port(table, 1, &uids), (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(uids, (std::vector<uid_t>{1234, 0}));
  uid_t uid = 99;
  EXPECT_EQ(proc_net_inode_for_port(table, 1, &uid), 11u);
  EXPECT_EQ(uid, 1234u);
  EXPECT_EQ(proc_net_inode_for_port(table, 2, &uid), 0u);
}

TEST(ProcNet, RowFields) {
  struct Case {
    const char* what;
    std::string line;
    bool ok;
    ProcNetRow want;
  };
  const Case cases[] = {
      {"a ping socket",
       "   63: 0100007F:DCB6 00000000:0000 07 00000000:00000000 00:00000000 00000000  4242        "
       "0 28665 2 00000000 0",
       true,
       {63, 0x0100007f, 0xdcb6, 4242, 28665}},
      {"lower-case hex",
       "  0: 0a00a8c0:00ff 0:0 07 0:0 0:0 0 7 0 9",
       true,
       {0, 0x0a00a8c0, 0xff, 7, 9}},
      {"the header",
       "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when",
       false,
       {}},
      {"bucket without its colon", "  0 00000000:0001 0:0 07 0:0 0:0 0 7 0 9", false, {}},
      {"bucket not a number", "  x: 00000000:0001 0:0 07 0:0 0:0 0 7 0 9", false, {}},
      {"address of nine digits", "  0: 100000000:0001 0:0 07 0:0 0:0 0 7 0 9", false, {}},
      {"no address", "  0: :0001 0:0 07 0:0 0:0 0 7 0 9", false, {}},
      {"no port", "  0: 00000000: 0:0 07 0:0 0:0 0 7 0 9", false, {}},
      {"a field short", "  0: 00000000:0001 0:0 07 0:0 0:0 0 7 0", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    ProcNetRow row;
    // An exact-size copy, so a read past the line shows under the sanitizers.
    std::vector<char> bytes(c.line.begin(), c.line.end());
    ASSERT_EQ(parse_proc_net_row(bytes.data(), bytes.size(), &row), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(std::tie(row.bucket, row.local_addr, row.port, row.uid, row.inode),
              std::tie(c.want.bucket, c.want.local_addr, c.want.port, c.want.uid, c.want.inode))
        << c.what;
  }
}

// A table as the kernel writes it, from a descriptor: read through the reader's fixed buffer.
int table_fd(const std::string& text) {
  int fd = ::memfd_create("table", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(ProcNet, ReaderStreamsEveryRowOrFails) {
  const std::string header = "  sl  local_address rem_address st ...\n";
  auto row = [](unsigned i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "%5u: 00000000:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000 "
                  "%5u        0 %u 2 0000000000000000 0",
                  i % 64, i, 1000 + i % 3, 50000 + i);
    return std::string(line);
  };
  std::string many = header;
  for (unsigned i = 0; i < 2000; ++i) many += row(i) + "\n";  // many times the buffer
  struct Case {
    const char* what;
    std::string table;
    size_t rows;
    bool failed;
  } cases[] = {
      {"rows across many buffers", many, 2000, false},
      {"the last line without its newline", header + row(1) + "\n" + row(2), 2, false},
      {"lines that are not rows passed over", header + "junk\n" + row(1) + "\n\n", 1, false},
      {"the header alone", header, 0, false},
      {"nothing", "", 0, false},
      {"a line longer than the buffer", header + row(1) + "\n" + std::string(20000, 'x'), 1, true},
  };
  for (const auto& c : cases) {
    ProcNetReader reader(table_fd(c.table));
    ProcNetRow r;
    size_t n = 0;
    bool in_order = true;
    while (reader.next(&r)) {
      in_order = in_order && r.inode == 50000 + r.port;
      ++n;
    }
    EXPECT_EQ(n, c.rows) << c.what;
    EXPECT_TRUE(in_order) << c.what;
    EXPECT_EQ(reader.failed(), c.failed) << c.what;
  }
  ProcNetReader unopened(-1);
  ProcNetRow r;
  EXPECT_FALSE(unopened.next(&r));
  EXPECT_TRUE(unopened.failed());
}

TEST(ProcStatus, RealAndEffectiveUsers) {
  struct Case {
    const char* what;
    const char* status;
    bool ok;
    uid_t real, effective;
  };
  const Case cases[] = {
      {"usual", "Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\n", true, 1000, 1001},
      {"root", "Name:\tx\nUid:\t0\t0\t0\t0\n", true, 0, 0},
      {"no line", "Name:\tx\nGid:\t1\t1\n", false, 0, 0},
      {"one field", "Name:\tx\nUid:\t7\n", false, 0, 0},
      {"out of range", "Name:\tx\nUid:\t99999999999\t1\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    uid_t r = 42, e = 42;
    EXPECT_EQ(status_uids(c.status, &r, &e), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r, c.real) << c.what;
      EXPECT_EQ(e, c.effective) << c.what;
    }
  }
}

// A literal's bytes, inner NULs included.
template <size_t N>
std::string with_nuls(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(ProcCmdline, Argv0BaseName) {
  struct Case {
    const char* what;
    std::string cmdline;
    std::string name;
  };
  const Case cases[] = {
      {"plain", with_nuls("/opt/game/bin/tslgame\0--udp\0"), "tslgame"},
      {"no folder", with_nuls("tslgame\0"), "tslgame"},
      {"backslashes", with_nuls("C:\\Games\\Big\\game.exe\0-x\0"), "game.exe"},
      {"mixed", with_nuls("Z:/x\\y/run.exe"), "run.exe"},
      {"no NUL at the end", "/usr/bin/abc", "abc"},
      {"ends in a separator", with_nuls("/usr/bin/\0"), ""},
      {"empty argv[0]", with_nuls("\0rest\0"), ""},
      {"long", "/x/" + std::string(40, 'n'), std::string(31, 'n')},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<char> bytes(c.cmdline.begin(), c.cmdline.end());  // exact size
    EXPECT_EQ(argv0_name(bytes.data(), bytes.size()), c.name) << c.what;
  }
}

// Packets waiting for their flow's owner: released per flow in their order, bounded per flow and
// in all.
TEST(PendingSet, ReleasesInOrderWithinBounds) {
  PendingSet set;
  const FlowKey a{17, 1, 1000, 2, 53}, b{6, 1, 1001, 2, 80};
  EXPECT_EQ(set.add(a, {1, 0, {}, {1}}), PendingSet::Added::kFirst);
  EXPECT_EQ(set.add(b, {2, 0, {}, {2}}), PendingSet::Added::kFirst);
  EXPECT_EQ(set.add(a, {3, 7, {}, {3, 3}}), PendingSet::Added::kBehind);
  EXPECT_TRUE(set.holds(a));
  EXPECT_EQ(set.size(), 3u);
  auto got = set.release(a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[1].id, 3u);
  EXPECT_EQ(got[1].mark, 7u);
  EXPECT_EQ(got[1].bytes, (std::vector<uint8_t>{3, 3}));
  EXPECT_FALSE(set.holds(a));
  EXPECT_TRUE(set.release(a).empty());
  EXPECT_EQ(set.size(), 1u);

  // One flow holds at most kPerFlow; the set at most kTotal.
  for (uint32_t i = 1; i < PendingSet::kPerFlow; ++i)
    ASSERT_EQ(set.add(b, {100 + i, 0, {}, {}}), PendingSet::Added::kBehind) << i;
  EXPECT_EQ(set.add(b, {999, 0, {}, {}}), PendingSet::Added::kFull);
  uint16_t port = 2000;
  while (set.size() < PendingSet::kTotal) {
    FlowKey k{17, 1, port++, 2, 53};
    for (size_t i = 0; i < PendingSet::kPerFlow && set.size() < PendingSet::kTotal; ++i)
      ASSERT_NE(set.add(k, {0, 0, {}, {}}), PendingSet::Added::kFull);
  }
  EXPECT_EQ(set.add(FlowKey{17, 9, 9, 9, 9}, {0, 0, {}, {}}), PendingSet::Added::kFull);
  auto first = set.release(b);
  ASSERT_EQ(first.size(), PendingSet::kPerFlow);
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i].id, 100 + i);
  EXPECT_EQ(set.release_all().size(), PendingSet::kTotal - PendingSet::kPerFlow);
  EXPECT_EQ(set.size(), 0u);
}

TEST(BusyPoll, PollsOnlyThroughGapsItHasSeenLately) {
  using namespace std::chrono_literals;
  using Clock = BusyPoll::Clock;
  const Clock::time_point t0 = Clock::now();
  // The last gap between the thread's work and the next packet sets the next window: twice the
  // gap, at most the largest window. A gap beyond that means sleeping at once, and so does a
  // stream's (packets then gather while the thread sleeps, and it takes them together).
  const struct {
    Clock::duration gap, window;
  } cases[] = {{0us, 0us},
               {5us, 0us},
               {BusyPoll::kMinGap, 2 * BusyPoll::kMinGap},
               {60us, 120us},
               {125us, BusyPoll::kMaxWindow},
               {250us, BusyPoll::kMaxWindow},
               {251us, 0us},
               {16ms, 0us}};
  for (const auto& c : cases) {
    BusyPoll spin;
    spin.worked(t0, t0 + c.gap);
    EXPECT_EQ(spin.window(), c.window) << std::chrono::nanoseconds(c.gap).count();
  }

  int checks = 0;
  auto ready_on_third = [&] { return ++checks == 3; };
  BusyPoll fresh;  // nothing seen yet: no polling at all
  EXPECT_FALSE(fresh.poll(t0 + 1h, ready_on_third));
  EXPECT_EQ(checks, 0);

  BusyPoll spin;
  spin.worked(t0, t0 + 60us);
  EXPECT_TRUE(spin.poll(Clock::now() + 1h, ready_on_third));  // a window that has not passed
  EXPECT_EQ(checks, 3);
  checks = 0;
  EXPECT_FALSE(spin.poll(Clock::now() - 1s, ready_on_third));  // one that has
  EXPECT_EQ(checks, 0);

  // A burst's end: the next packet after a long sleep closes the window again.
  spin.worked(t0, t0 + 2s);
  EXPECT_EQ(spin.window(), Clock::duration{});
  EXPECT_FALSE(spin.poll(Clock::now() + 1h, ready_on_third));
  EXPECT_EQ(checks, 0);
}

TEST(OwnerScopeNames, ComparedAsTheFilterComparesThem) {
  auto scope = OwnerScope::from_names({"tslgame", "twenty-char-name-abc"});
  EXPECT_FALSE(scope.all);
  EXPECT_TRUE(scope.admits("tslgame"));
  EXPECT_TRUE(scope.admits("TSLGAME"));
  EXPECT_TRUE(scope.admits("twenty-char-name-abc"));
  EXPECT_FALSE(scope.admits("tslgamex"));
  EXPECT_FALSE(scope.admits("tslother"));
  EXPECT_FALSE(OwnerScope::from_names({}).admits("tslgame"));
  // "*" takes every other process too, without reading it: only the names are looked for.
  auto star = OwnerScope::from_names({"x", "*"});
  EXPECT_TRUE(star.star);
  EXPECT_FALSE(star.all);
  EXPECT_EQ(star.names, std::vector<std::string>{"x"});
  EXPECT_FALSE(star.admits("anything"));
  EXPECT_FALSE(OwnerScope::from_names({"x"}).star);
  EXPECT_TRUE(OwnerScope{}.admits("anything"));  // no list given: every process
}

tcp_info counted_info(uint32_t rtt_us, uint64_t sent, uint64_t retrans, uint64_t received) {
  tcp_info i{};
  i.tcpi_rtt = rtt_us;
  i.tcpi_bytes_sent = sent;
  i.tcpi_bytes_retrans = retrans;
  i.tcpi_bytes_received = received;
  return i;
}
std::string bytes_of(const tcp_info& i, size_t keep = sizeof(tcp_info)) {
  return std::string(reinterpret_cast<const char*>(&i), keep);
}

TEST(DiagAnswer, StateTimesAndCounts) {
  const size_t counts_end = offsetof(tcp_info, tcpi_bytes_retrans) + 8;
  const size_t rtt_end = offsetof(tcp_info, tcpi_rtt) + 4;
  const std::string tcp(1, static_cast<char>(IPPROTO_TCP)), udp(1, static_cast<char>(IPPROTO_UDP));
  struct Case {
    const char* what;
    uint8_t asked;  // the protocol of the request; 0 for an event
    std::string answer;
    bool ok, has_info, has_bytes;
    uint32_t srtt_us;
    uint64_t sent, received;
  };
  const Case cases[] = {
      {"whole info", IPPROTO_TCP,
       diag_answer({{INET_DIAG_INFO, 0, bytes_of(counted_info(900, 1000, 0, 300))}}), true, true,
       true, 900, 1000, 300},
      {"retransmissions counted once", IPPROTO_TCP,
       diag_answer({{INET_DIAG_INFO, 0, bytes_of(counted_info(900, 1200, 200, 0))}}), true, true,
       true, 900, 1000, 0},
      {"more retransmitted than sent", IPPROTO_TCP,
       diag_answer({{INET_DIAG_INFO, 0, bytes_of(counted_info(1, 5, 9, 0))}}), true, true, true, 1,
       0, 0},
      {"info ending with the counts", IPPROTO_TCP,
       diag_answer({{INET_DIAG_INFO, 0, bytes_of(counted_info(7, 3, 0, 4), counts_end)}}), true,
       true, true, 7, 3, 4},
      {"info cut inside the counts", IPPROTO_TCP,
       diag_answer({{INET_DIAG_INFO, 0, bytes_of(counted_info(7, 3, 0, 4), counts_end - 1)}}), true,
       true, false, 7, 0, 0},
      {"info cut before the time", IPPROTO_TCP,
       diag_answer({{INET_DIAG_INFO, 0, bytes_of(counted_info(7, 3, 0, 4), rtt_end - 1)}}), true,
       false, false, 0, 0, 0},
      {"event naming TCP", 0,
       diag_answer(
           {{INET_DIAG_PROTOCOL, 0, tcp}, {INET_DIAG_INFO, 0, bytes_of(counted_info(5, 1, 0, 2))}}),
       true, true, true, 5, 1, 2},
      {"event naming UDP: no TCP fields", 0,
       diag_answer(
           {{INET_DIAG_PROTOCOL, 0, udp}, {INET_DIAG_INFO, 0, bytes_of(counted_info(5, 1, 0, 2))}}),
       true, false, false, 0, 0, 0},
      {"empty protocol attribute", 0, diag_answer({{INET_DIAG_PROTOCOL, 4, ""}}), true, false,
       false, 0, 0, 0},
      {"attribute past the end", IPPROTO_TCP, diag_answer({{INET_DIAG_INFO, 0x7ff0, "x"}}), false,
       false, false, 0, 0, 0},
      {"head only", IPPROTO_UDP, diag_answer({}), true, false, false, 0, 0, 0},
      {"shorter than the head", IPPROTO_TCP, std::string(sizeof(inet_diag_msg) - 1, '\0'), false,
       false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<char> bytes(c.answer.begin(), c.answer.end());
    DiagSocket d;
    ASSERT_EQ(parse_diag_answer(bytes.data(), bytes.size(), c.asked, &d), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(d.has_info, c.has_info) << c.what;
    EXPECT_EQ(d.has_bytes, c.has_bytes) << c.what;
    EXPECT_EQ(d.srtt_us, c.srtt_us) << c.what;
    EXPECT_EQ(d.bytes_sent, c.sent) << c.what;
    EXPECT_EQ(d.bytes_received, c.received) << c.what;
  }
}

// A netlink datagram: messages of (type, declared length or 0, body).
std::string datagram(const std::vector<std::tuple<uint16_t, uint32_t, std::string>>& msgs) {
  std::string out;
  for (const auto& [type, declared, body] : msgs) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_len = declared ? declared : static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    out += body;
    out.append(NLMSG_ALIGN(out.size()) - out.size(), '\0');
  }
  return out;
}
std::string socket_answer(uint32_t cookie, uint16_t local_port, uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = 1;
  m.idiag_inode = inode;
  m.id.idiag_cookie[0] = cookie;
  m.id.idiag_sport = htons(local_port);
  m.id.idiag_dport = htons(443);
  m.id.idiag_dst[0] = htonl(0xc6336401);
  return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

TEST(DiagDatagram, MessagesInOrderUntilTheEnd) {
  struct Case {
    const char* what;
    std::string bytes;
    bool more;
    std::vector<uint64_t> cookies;
    int error = 0;  // told with an error (cookie ~0): the kernel's errno, 0 when it has none
  };
  const std::string a = socket_answer(1, 1001, 11), b = socket_answer(2, 1002, 12);
  // An error message's body: the (negative) errno and the request it answers.
  auto error_body = [](int32_t code, size_t size = 4 + sizeof(nlmsghdr)) {
    std::string body(size, '\0');
    std::memcpy(body.data(), &code, std::min(size, sizeof code));
    return body;
  };
  constexpr uint64_t kError = ~0ull;
  const Case cases[] = {
      {"two sockets",
       datagram({{SOCK_DIAG_BY_FAMILY, 0, a}, {SOCK_DIAG_BY_FAMILY, 0, b}}),
       true,
       {1, 2}},
      {"then done",
       datagram({{SOCK_DIAG_BY_FAMILY, 0, a}, {NLMSG_DONE, 0, "\0\0\0\0"}}),
       false,
       {1}},
      {"other message types skipped",
       datagram({{NLMSG_NOOP, 0, "xxxx"}, {SOCK_DIAG_BY_FAMILY, 0, b}}),
       true,
       {2}},
      {"answer shorter than a socket",
       datagram({{SOCK_DIAG_BY_FAMILY, 0, a.substr(0, 20)}}),
       true,
       {}},
      {"length past the datagram",
       datagram({{SOCK_DIAG_BY_FAMILY, 0, a}}).substr(0, 40),
       false,
       {}},
      {"length below the header", datagram({{SOCK_DIAG_BY_FAMILY, 8, ""}}), false, {}},
      {"a piece of a header", std::string(7, '\x01'), true, {}},
      {"empty", "", true, {}},
      // Only ENOENT says an exact lookup found no socket: the number is told as it came.
      {"an error ends it",
       datagram({{NLMSG_ERROR, 0, error_body(-ENOENT)}}),
       false,
       {kError},
       ENOENT},
      {"another error",
       datagram({{NLMSG_ERROR, 0, error_body(-ENOBUFS)}}),
       false,
       {kError},
       ENOBUFS},
      {"an error without its number",
       datagram({{NLMSG_ERROR, 0, error_body(0, 2)}}),
       false,
       {kError},
       0},
      {"a number out of range",
       datagram({{NLMSG_ERROR, 0, error_body(-5000)}}),
       false,
       {kError},
       0},
  };
  for (const auto& c : cases) {
    std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
    std::vector<uint64_t> cookies;
    int error = 0;
    bool more =
        parse_diag_datagram(bytes.data(), bytes.size(), IPPROTO_TCP, [&](const DiagSocket& d) {
          cookies.push_back(d.cookie);
          if (d.cookie == kError) error = d.error;
        });
    EXPECT_EQ(more, c.more) << c.what;
    EXPECT_EQ(cookies, c.cookies) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // What one answer says of its socket.
  std::vector<char> one(a.begin(), a.end());
  DiagSocket d;
  ASSERT_TRUE(parse_diag_answer(one.data(), one.size(), IPPROTO_TCP, &d));
  EXPECT_EQ(d.key.local_port, 1001);
  EXPECT_EQ(d.key.remote_port, 443);
  EXPECT_EQ(d.key.remote_addr, htonl(0xc6336401));
  EXPECT_EQ(d.inode, 11u);
  EXPECT_EQ(d.state, 1);
}

// An AF_INET6 socket that takes IPv4 is told with IPv4-mapped addresses: read as the IPv4
// address they map ("::" as any); an IPv6 address as none an IPv4 packet carries. An AF_INET
// answer as before. The timer and its expiry (a TIME_WAIT socket's is 3) come with it.
TEST(DiagAnswer, MappedAddressesOfDualStackSockets) {
  auto answer = [](uint8_t family, std::array<uint32_t, 4> src, std::array<uint32_t, 4> dst) {
    inet_diag_msg m{};
    m.idiag_family = family;
    m.idiag_timer = 3;
    m.idiag_expires = 59000;
    m.id.idiag_sport = htons(45000);
    m.id.idiag_dport = htons(53);
    std::memcpy(m.id.idiag_src, src.data(), 16);
    std::memcpy(m.id.idiag_dst, dst.data(), 16);
    return std::vector<char>(reinterpret_cast<const char*>(&m),
                             reinterpret_cast<const char*>(&m) + sizeof m);
  };
  const uint32_t mapped = htonl(0xffff), v4 = htonl(0xc0000235), v4b = htonl(0xcb007135);
  struct Case {
    const char* what;
    uint8_t family;
    std::array<uint32_t, 4> src, dst;
    uint32_t local, remote;
  } cases[] = {
      {"AF_INET", AF_INET, {v4, 0, 0, 0}, {v4b, 0, 0, 0}, v4, v4b},
      {"AF_INET6, mapped both ways", AF_INET6, {0, 0, mapped, v4}, {0, 0, mapped, v4b}, v4, v4b},
      {"AF_INET6, any, unconnected", AF_INET6, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
      {"AF_INET6, any, connected to a mapped address",
       AF_INET6,
       {0, 0, 0, 0},
       {0, 0, mapped, v4b},
       0,
       v4b},
      {"AF_INET6, IPv6 addresses",
       AF_INET6,
       {htonl(0x20010db8), 0, 0, htonl(1)},
       {0, 0, 0, htonl(1)},
       kNotIpv4,
       kNotIpv4},
  };
  for (const Case& c : cases) {
    auto bytes = answer(c.family, c.src, c.dst);
    DiagSocket d;
    ASSERT_TRUE(parse_diag_answer(bytes.data(), bytes.size(), IPPROTO_UDP, &d)) << c.what;
    EXPECT_EQ(d.key.local_addr, c.local) << c.what;
    EXPECT_EQ(d.key.remote_addr, c.remote) << c.what;
    EXPECT_EQ(d.key.local_port, 45000) << c.what;
    EXPECT_EQ(d.key.remote_port, 53) << c.what;
    EXPECT_EQ(d.timer, 3) << c.what;
    EXPECT_EQ(d.expires_ms, 59000u) << c.what;
  }
}

// The one reading of an IPv4 header and what follows it, whole or as an ICMP error quotes it.
TEST(Ipv4, OneParseOfHeaderAddressesAndPorts) {
  auto packet = [](uint8_t protocol, std::vector<uint8_t> l4, size_t options = 0,
                   uint16_t frag = 0) {
    std::vector<uint8_t> p(20 + options, 0);
    p[0] = static_cast<uint8_t>(0x40 | (5 + options / 4));
    const size_t total = p.size() + l4.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = static_cast<uint8_t>(frag >> 8);
    p[7] = static_cast<uint8_t>(frag);
    p[9] = protocol;
    const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {203, 0, 113, 10};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
  };
  std::vector<uint8_t> tcp(20, 0);
  tcp[0] = 0x9c;  // 40000
  tcp[1] = 0x40;
  tcp[3] = 80;
  tcp[13] = 0x02;  // SYN
  std::vector<uint8_t> udp{0xaf, 0xc8, 0, 53, 0, 12, 0, 0, 0x12, 0x34};
  std::vector<uint8_t> echo{8, 0, 0, 0, 0x01, 0x02, 0, 1};
  Ipv4Header h;
  uint32_t src, dst;
  const uint8_t s4[4] = {192, 0, 2, 1}, d4[4] = {203, 0, 113, 10};
  std::memcpy(&src, s4, 4);
  std::memcpy(&dst, d4, 4);

  auto p = packet(IPPROTO_TCP, tcp);
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_EQ(h.header_len, 20u);
  EXPECT_EQ(h.total_len, 40u);
  EXPECT_EQ(h.src, src);
  EXPECT_EQ(h.dst, dst);
  EXPECT_TRUE(h.has_ports && h.has_tcp_flags && h.syn());
  EXPECT_EQ(h.sport, 40000);
  EXPECT_EQ(h.dport, 80);
  EXPECT_EQ(h.l4, p.data() + 20);
  EXPECT_EQ(h.l4_len, 20u);
  // With options: the transport header after them.
  p = packet(IPPROTO_UDP, udp, 8);
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_EQ(h.header_len, 28u);
  EXPECT_TRUE(h.has_ports);
  EXPECT_FALSE(h.has_tcp_flags);
  EXPECT_EQ(h.sport, 45000);
  EXPECT_EQ(h.dport, 53);
  EXPECT_EQ(h.l4_len, udp.size());
  p = packet(IPPROTO_ICMP, echo);
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_TRUE(h.has_icmp);
  EXPECT_FALSE(h.has_ports);
  EXPECT_EQ(h.icmp_type, 8);
  EXPECT_EQ(h.icmp_id, 0x0102);
  // A TCP header cut short: its ports, not its flags; shorter still, nothing of it.
  p = packet(IPPROTO_TCP, std::vector<uint8_t>(tcp.begin(), tcp.begin() + 8));
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_TRUE(h.has_ports);
  EXPECT_FALSE(h.has_tcp_flags);
  p = packet(IPPROTO_UDP, std::vector<uint8_t>(udp.begin(), udp.begin() + 7));
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_FALSE(h.has_ports);
  // A later fragment: addresses, no transport header.
  p = packet(IPPROTO_UDP, udp, 0, 0x0003);
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_TRUE(h.later_fragment);
  EXPECT_FALSE(h.has_ports);
  p = packet(IPPROTO_UDP, udp, 0, 0x2000);
  ASSERT_TRUE(ipv4_parse(p.data(), p.size(), &h));
  EXPECT_FALSE(h.later_fragment);
  EXPECT_TRUE(h.more_fragments);
  EXPECT_TRUE(h.has_ports);
  // Refused whole: not version 4, a header under 20 bytes or past the end, a total length past
  // the bytes present or under the header's.
  p = packet(IPPROTO_UDP, udp);
  auto bad = p;
  bad[0] = 0x65;
  EXPECT_FALSE(ipv4_parse(bad.data(), bad.size(), &h));
  bad = p;
  bad[0] = 0x44;
  EXPECT_FALSE(ipv4_parse(bad.data(), bad.size(), &h));
  bad = p;
  bad[0] = 0x4f;
  EXPECT_FALSE(ipv4_parse(bad.data(), bad.size(), &h));
  EXPECT_FALSE(ipv4_parse(p.data(), p.size() - 1, &h));
  bad = p;
  bad[3] = 19;
  EXPECT_FALSE(ipv4_parse(bad.data(), bad.size(), &h));
  EXPECT_FALSE(ipv4_parse(p.data(), 19, &h));
  EXPECT_FALSE(ipv4_parse(nullptr, 0, &h));
  // A shorter total length than the bytes: only that much is the packet's.
  bad = p;
  bad.resize(bad.size() + 6, 0xee);
  ASSERT_TRUE(ipv4_parse(bad.data(), bad.size(), &h));
  EXPECT_EQ(h.l4_len, udp.size());
  // Quoted (the first 8 bytes after the header, its total length the original's): read.
  auto quote = std::vector<uint8_t>(p.begin(), p.begin() + 28);
  EXPECT_FALSE(ipv4_parse(quote.data(), quote.size(), &h));
  ASSERT_TRUE(ipv4_parse(quote.data(), quote.size(), &h, Ipv4Extent::kQuoted));
  EXPECT_TRUE(h.has_ports);
  EXPECT_EQ(h.dport, 53);
  EXPECT_EQ(h.l4_len, 8u);
}

// The flows a user's filter carries: open ones by their fields and socket, a closed one kept
// only with its TIME_WAIT's time, the table bounded.
TEST(CarriedConnections, OpenClosedAndBounded) {
  using State = CarriedConnections::State;
  using Clock = CarriedConnections::Clock;
  CarriedConnections t(2);
  const auto t0 = Clock::now();
  const FlowKey a{6, 1, 40000, 9, 8080}, b{6, 2, 40000, 9, 8080}, c{6, 1, 40001, 9, 8080};
  EXPECT_TRUE(t.open(a, 11, t0));
  EXPECT_TRUE(t.open(a, 11, t0));   // the same socket again
  EXPECT_FALSE(t.open(a, 12, t0));  // another socket on an open connection's fields: never
  EXPECT_TRUE(t.open(b, 13, t0));   // the same ports from another address: another connection
  EXPECT_FALSE(t.open(c, 14, t0));  // full
  uint64_t cookie = 0;
  EXPECT_EQ(t.state(a, t0, &cookie), State::kOpen);
  EXPECT_EQ(cookie, 11u);
  EXPECT_EQ(t.state(c, t0), State::kNone);
  FlowKey key{};
  EXPECT_TRUE(t.key_of(13, &key));
  EXPECT_EQ(key.local_addr, 2u);
  // Ended by a reset: gone at once.
  EXPECT_TRUE(t.close(13, false, t0, &key));
  EXPECT_EQ(t.state(b, t0), State::kNone);
  EXPECT_FALSE(t.close(13, false, t0, &key));
  // Ended into TIME_WAIT: kept while that lasts, then gone.
  EXPECT_TRUE(t.close(11, true, t0 + std::chrono::seconds(60), &key));
  EXPECT_FALSE(t.key_of(11, &key));
  EXPECT_EQ(t.state(a, t0 + std::chrono::seconds(59), &cookie), State::kClosed);
  EXPECT_EQ(t.state(a, t0 + std::chrono::seconds(60)), State::kNone);
  EXPECT_EQ(t.size(), 0u);
  // A new connection on a closed one's fields takes them over.
  EXPECT_TRUE(t.open(c, 15, t0));
  EXPECT_TRUE(t.close(15, true, t0 + std::chrono::seconds(60), &key));
  EXPECT_TRUE(t.open(c, 16, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(t.state(c, t0 + std::chrono::seconds(61), &cookie), State::kOpen);
  EXPECT_EQ(cookie, 16u);
  t.forget(c);
  EXPECT_EQ(t.state(c, t0), State::kNone);
  EXPECT_FALSE(t.key_of(16, &key));
}

// The kernel sets' keys as their chains build them: each field in a register of 4 bytes,
// addresses and ports in network order, the DNS id as its two bytes.
TEST(SetKeys, CarriedConnectionsAndAskers) {
  const FlowKey k{6, htonl(0xc0000201), 40000, htonl(0xcb00710a), 8080};
  uint8_t tcp[kUserTcpKeyLen];
  user_tcp_key(k, tcp);
  const uint8_t want_tcp[kUserTcpKeyLen] = {192, 0, 2,   1,  0x9c, 0x40, 0, 0,
                                            203, 0, 113, 10, 0x1f, 0x90, 0, 0};
  EXPECT_EQ(std::memcmp(tcp, want_tcp, sizeof tcp), 0);
  uint8_t asker[kAskerKeyLen];
  asker_key(htonl(0xc0000201), 45000, htonl(0xcb007135), 0x1234, asker);
  const uint8_t want_asker[kAskerKeyLen] = {192, 0, 2,   1,  0xaf, 0xc8, 0, 0,
                                            203, 0, 113, 53, 0x12, 0x34, 0, 0};
  EXPECT_EQ(std::memcmp(asker, want_asker, sizeof asker), 0);
}

}  // namespace
}  // namespace platform::kern::linux_backend
