// The traffic filter end to end: tamseld loaded by zandrel in a client namespace, configured by a
// control client, carrying listed games' traffic in tunnel frames through the stand-in relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DnsAnswer.h"
#include "FilterClient.h"
#include "Scene.h"

namespace {

using namespace std::chrono_literals;
using namespace tamsel::abi;
using tsl::countLines;
using tsl::Record;

constexpr int kOffset = 3;
constexpr int kLevel = 7;
constexpr int32_t kVni = 0x00abcdef;
constexpr uint32_t kExit = (2u << 16) | 5u;
constexpr uint32_t kStreamLimit = (100u << 16) | 200u;  // up 100, down 200
constexpr char kNat[] = "203.0.113.200";
constexpr char kGameRule[] = "tslgame|203.0.113.10|*|*";

std::string at(const char* ip, int port) { return std::string(ip) + ":" + std::to_string(port); }
const std::string kUdpEcho = at(tsl::kEchoIP, tsl::kUdpEchoPort);
const std::string kTcpEcho = at(tsl::kEchoIP, tsl::kTcpEchoPort);

uint32_t u32le(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string ipOf(uint32_t network) {
  char ip[INET_ADDRSTRLEN] = "";
  in_addr a{network};
  ::inet_ntop(AF_INET, &a, ip, sizeof ip);
  return ip;
}

// A socket of `type` made in `ns` as `uid` (the kernel gives a socket its maker's file-system
// user) and bound to `port` on every address (or on `address`), of `protocol` (a ping socket:
// IPPROTO_ICMP, `port` its echo id), with SO_REUSEADDR when `reuse`; -1 when either fails.
int boundSocketOf(const systest::Netns& ns, uid_t uid, int type, uint16_t port,
                  const char* address = nullptr, const char* device = nullptr, int protocol = 0,
                  bool reuse = false) {
  int fd = -1;
  {
    systest::Netns::Enter in(ns);
    if (!in.entered()) return -1;
    ::setfsuid(uid);
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    ::setfsuid(0);
    const int on = 1;
    if (fd >= 0 && reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Any user may bind a socket to a device once.
    if (fd >= 0 && device &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, std::strlen(device)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (address) ::inet_pton(AF_INET, address, &a.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

std::vector<Record> ofType(const std::vector<Record>& rs, uint32_t type) {
  std::vector<Record> out;
  for (const auto& r : rs)
    if (r.type == type) out.push_back(r);
  return out;
}

std::string logs(const std::vector<Record>& rs) {
  std::string out;
  for (const auto& r : rs)
    if (r.type == K2U_LOG) out += r.text() + "\n";
  return out;
}

class TamselSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = systest::skipReason(); !r.empty()) GTEST_SKIP() << r;
    std::string why;
    ASSERT_TRUE(scene.setUp(&why, sceneOptions)) << why;
    ASSERT_EQ(scene.load(), 0) << "zandrel load";
    client = std::make_unique<tsl::FilterClient>(scene.runDir());
    ASSERT_EQ(client->connect(), 0);
  }

  void TearDown() override {
    if (client) client->close();
  }

  // The filter loaded again, now for `uid` (as a user's app loads it), with a client of its own.
  void reloadFor(uid_t uid) {
    client->close();
    ASSERT_TRUE(systest::waitFor([&] { return scene.unload() == 0; }, 5s));
    ASSERT_EQ(scene.loadFor(uid), 0);
    client = std::make_unique<tsl::FilterClient>(scene.runDir());
    ASSERT_EQ(client->connect(), 0);
  }

  // Flow id, the relay as entrance of kOffset, the game's rule and every switch but DNS.
  void pushGameRules(const std::vector<std::string>& extraRules = {}) {
    ASSERT_EQ(client->vni(kVni), 0);
    client->setEntrance(kOffset, {tsl::kEntranceIP, tsl::kEntrancePort, kExit, kNat, kStreamLimit});
    ASSERT_EQ(client->white(kOffset, kLevel, kGameRule), 0);
    for (const auto& r : extraRules) ASSERT_EQ(client->white(kOffset, kLevel, r), 0) << r;
    for (int s : {KCTL_ENABLE_INTERCEPT_TCP, KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT_ICMP,
                  KCTL_ENABLE_INTERCEPT})
      ASSERT_EQ(client->on(s), 0);
  }

  // Frames the relay took in (type 400) whose inner packet goes to `dst`.
  std::vector<tsl::RelayFrame> framesTo(const std::string& dst, uint8_t protocol) const {
    std::vector<tsl::RelayFrame> out;
    for (auto& f : scene.relayFrames()) {
      if (!f.incoming || f.type != 400) continue;
      auto in = tsl::innerOf(f);
      if (in && in->dst == dst && in->protocol == protocol) out.push_back(f);
    }
    return out;
  }

  size_t answersFrom(const std::string& src) const {
    size_t n = 0;
    for (auto& f : scene.relayFrames()) {
      auto in = f.type == 401 && !f.incoming ? tsl::innerOf(f) : std::nullopt;
      n += in && in->src == src;
    }
    return n;
  }

  tsl::SceneOptions sceneOptions;
  tsl::Scene scene;
  std::unique_ptr<tsl::FilterClient> client;
};

// A listed game's UDP echo: one path request answered with 4000, then the flow travels in 400
// frames carrying every header field, and its answers come back in 401 frames.
TEST_F(TamselSystem, UdpEchoTravelsThroughTheRelay) {
  pushGameRules();
  auto run = scene.game("tslgame", {"--udp", kUdpEcho});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(countLines(run.output, "udp " + kUdpEcho + " ok"), 1u) << run.output;
  // The game's socket closed with its end; that record is the last of the run.
  EXPECT_TRUE(client->waitFor(
      [](auto& r) { return countLog(r, "tslgame: UDP[0] closed (elapsed ") == 1; }, 5s))
      << logs(client->records());

  auto rs = client->records();
  auto paths = ofType(rs, K2U_REQ_PATH);
  ASSERT_EQ(paths.size(), 1u) << logs(rs);
  EXPECT_EQ(paths[0].path().offset, static_cast<uint32_t>(kOffset));
  EXPECT_EQ(paths[0].path().level, static_cast<uint32_t>(kLevel));
  EXPECT_EQ(ipOf(paths[0].path().ip), tsl::kEchoIP);
  EXPECT_EQ(client->pathAnswers(), std::vector<int>{0});
  EXPECT_EQ(countLog(rs, "create udp socket (198.51.100.254:4400) for offset 3"), 1u) << logs(rs);
  EXPECT_EQ(countLog(rs, "tslgame: UDP[0] sendto 203.0.113.10:7000"), 1u) << logs(rs);

  // Flow records both ways, naming the process and the rule.
  size_t out = 0, in = 0;
  for (const auto& r : ofType(rs, K2U_IPPACKET)) {
    auto p = r.packet();
    EXPECT_STREQ(p.desc.procname, "tslgame");
    EXPECT_STREQ(p.desc.text, kGameRule);
    EXPECT_EQ(p.desc.offset, kOffset);
    EXPECT_EQ(p.desc.level, kLevel);
    EXPECT_EQ(ipOf(p.desc.ip), tsl::kEchoIP);
    EXPECT_EQ(ntohs(p.desc.remote_port), tsl::kUdpEchoPort);
    out += p.direction == K2U_DIR_OUT;
    in += p.direction == K2U_DIR_IN;
  }
  EXPECT_GE(out, 1u);
  EXPECT_GE(in, 1u);

  // Every field of the filter's 41-byte header, as the relay received it.
  auto frames = framesTo(tsl::kEchoIP, IPPROTO_UDP);
  ASSERT_GE(frames.size(), 1u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.lengthField, f.size);
    ASSERT_GE(f.body.size(), 33u);
    EXPECT_EQ(u32le(f.body, 0), kExit);
    EXPECT_EQ(u32le(f.body, 4), kStreamLimit);
    EXPECT_EQ(u32le(f.body, 8), static_cast<uint32_t>(kVni));
    EXPECT_EQ(f.body[12], kLevel);
    std::string nat(reinterpret_cast<const char*>(f.body.data() + 13), 20);
    EXPECT_EQ(nat, std::string(kNat) + std::string(20 - std::strlen(kNat), '\0'));
    auto inner = tsl::innerOf(f);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->src, tsl::kClientIP);
    EXPECT_EQ(inner->dstPort, tsl::kUdpEchoPort);
    EXPECT_EQ(std::string(inner->payload.begin(), inner->payload.end()), "tslgame");
    EXPECT_TRUE(tsl::checksumsRight(inner->packet));
    // The relay reads the same fields: down (rx) in the low half of the stream limit.
    if (f.decoded) {
      EXPECT_EQ(f.exit, kExit);
      EXPECT_EQ(f.rx, kStreamLimit & 0xffff);
      EXPECT_EQ(f.tx, kStreamLimit >> 16);
      EXPECT_EQ(f.flowId, static_cast<uint32_t>(kVni));
      EXPECT_EQ(f.level, static_cast<uint32_t>(kLevel));
      EXPECT_EQ(f.nat, kNat);
    }
  }
  EXPECT_GE(answersFrom(tsl::kEchoIP), 1u);
  // The server saw the relay, never the client.
  EXPECT_GE(countLines(scene.serverLog(), "udp " + kUdpEcho + " from 203.0.113.254:"), 1u);
  EXPECT_EQ(countLines(scene.serverLog(), "udp " + kUdpEcho + " from 198.51.100.1:"), 0u);
}

// The MSS option of a TCP segment, or -1.
int mssOf(const std::vector<uint8_t>& packet) {
  size_t hl = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (packet.size() < hl + 20) return -1;
  size_t end = std::min(packet.size(), hl + static_cast<size_t>(packet[hl + 12] >> 4) * 4);
  for (size_t at = hl + 20; at < end;) {
    uint8_t kind = packet[at];
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= end || packet[at + 1] < 2) break;
    if (kind == 2 && packet[at + 1] == 4 && at + 4 <= end)
      return packet[at + 2] << 8 | packet[at + 3];
    at += packet[at + 1];
  }
  return -1;
}

// TCP and ping-socket echoes of a listed game go the same way; the TCP socket's life reaches the
// client as "connect ok" and "closed".
TEST_F(TamselSystem, TcpAndPingTravelThroughTheRelay) {
  ASSERT_EQ(client->on(KCTL_ENABLE_REDUCE_TCP_MSS), 0);
  pushGameRules();
  auto run = scene.game("tslgame", {"--tcp", kTcpEcho, "--ping", tsl::kEchoIP});
  ASSERT_EQ(run.status, 0) << run.output;
  auto tcp = framesTo(tsl::kEchoIP, IPPROTO_TCP);
  ASSERT_FALSE(tcp.empty());
  // The SYN left with its MSS cut to the filter's floor (1460 on this link, 1332 after).
  auto syn = tsl::innerOf(tcp.front())->packet;
  ASSERT_GE(syn.size(), 40u);
  EXPECT_EQ(syn[33] & 0x12, 0x02);
  EXPECT_EQ(mssOf(syn), 1332);
  EXPECT_TRUE(tsl::checksumsRight(syn));
  EXPECT_FALSE(framesTo(tsl::kEchoIP, IPPROTO_ICMP).empty());
  EXPECT_GE(answersFrom(tsl::kEchoIP), 2u);
  // The relay's TUN device carried the connection: the server saw an address of its subnet.
  EXPECT_GE(countLines(scene.serverLog(), "tcp " + kTcpEcho + " from 192.0.2."), 1u);
  auto rs = client->records();
  EXPECT_EQ(countType(rs, K2U_REQ_PATH), 1u);
  // The socket's life is read by the filter's monitor, so its records may follow the game's end;
  // the ping came after the TCP socket's end, so its packets' records may follow that.
  auto icmpRecords = [](const auto& records) {
    size_t icmp = 0;
    for (const auto& r : ofType(records, K2U_IPPACKET))
      icmp += r.packet().desc.protocol == IPPROTO_ICMP;
    return icmp;
  };
  EXPECT_TRUE(client->waitFor(
      [&](auto& r) {
        return countLog(r, "tslgame: TCP[0] 203.0.113.10:7001 closed") == 1 && icmpRecords(r) >= 2;
      },
      5s))
      << logs(client->records());
  EXPECT_EQ(countLog(client->records(), "tslgame: TCP[0] 203.0.113.10:7001 connect ok"), 1u)
      << logs(client->records());
}

// The local port a game's UDP echo used, from its result line.
int portOf(const std::string& output, const std::string& target) {
  auto at = output.find("udp " + target + " ok");
  if (at == std::string::npos) return -1;
  auto p = output.find("port=", at);
  return p == std::string::npos ? -1 : std::atoi(output.c_str() + p + 5);
}

// How many datagrams a game's first UDP echo to `target` sent before its answer, from its result
// line (-1 without one).
int triesOf(const std::string& output, const std::string& target) {
  auto at = output.find("udp " + target + " ok tries=");
  if (at == std::string::npos) return -1;
  return std::atoi(output.c_str() + at + ("udp " + target + " ok tries=").size());
}

// Only listed processes are selected: an unlisted one goes direct, a 20-character name (longer
// than the kernel's command name) is matched whole, and a socket that existed before the
// switches went on stays direct.
TEST_F(TamselSystem, OnlyListedNamesAndNewSocketsAreTunnelled) {
  auto early = scene.startGame("tslgame", {"--udp", kUdpEcho, "--pause", "--udp", kUdpEcho});
  ASSERT_TRUE(systest::waitFor([&] { return early.log().find("paused") != std::string::npos; }, 5s))
      << early.log();
  pushGameRules({"tslgame-long-name-20|203.0.113.10|*|udp"});

  auto other = scene.game("tslother", {"--udp", kUdpEcho});
  ASSERT_EQ(other.status, 0) << other.output;
  auto longName = scene.game("tslgame-long-name-20", {"--udp", kUdpEcho});
  ASSERT_EQ(longName.status, 0) << longName.output;
  early.signal(SIGUSR1);
  ASSERT_EQ(early.wait(10s), std::optional<int>(0)) << early.log();

  auto framesFromPort = [&](int port) {
    size_t n = 0;
    for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_UDP)) n += tsl::innerOf(f)->srcPort == port;
    return n;
  };
  auto direct = [&](int port) {
    return countLines(scene.serverLog(),
                      "udp " + kUdpEcho + " from 198.51.100.1:" + std::to_string(port));
  };
  int otherPort = portOf(other.output, kUdpEcho);
  int longPort = portOf(longName.output, kUdpEcho);
  int earlyPort = portOf(early.log(), kUdpEcho);
  EXPECT_EQ(framesFromPort(otherPort), 0u);
  EXPECT_GE(direct(otherPort), 1u);
  EXPECT_GE(framesFromPort(longPort), 1u);
  EXPECT_EQ(direct(longPort), 0u);
  EXPECT_EQ(framesFromPort(earlyPort), 0u);
  EXPECT_GE(direct(earlyPort), 2u);

  auto rs = client->records();
  EXPECT_EQ(countLog(rs, "tslgame-long-name-20: UDP[0] sendto 203.0.113.10:7000"), 1u) << logs(rs);
  EXPECT_EQ(countLog(rs, "tslother"), 0u);
  bool named = false;
  for (const auto& r : ofType(rs, K2U_IPPACKET))
    named |= std::string(r.packet().desc.procname) == "tslgame-long-name-20";
  EXPECT_TRUE(named);
}

// Packets the filter let through in the client namespace's output chain to its queue, counted by
// the chain's queueing rules by destination (queries to port 53 aside).
long queuedByDestination(const systest::Netns& cli) {
  auto r = cli.sh(
      "nft list chain ip tamsel out 2>/dev/null | grep -- 'goto queue_out' | "
      "grep -v -- 'dport 53' | sed -E 's/.*counter packets ([0-9]+) .*/\\1/' | "
      "awk '{s += $1} END {print s + 0}'");
  return r.ok() ? std::atol(r.output.c_str()) : -1;
}

// Every packet the chains queued so far (by destination, queries out, answers in), from one
// listing of the table: each `nft` run in a namespace costs a good part of a second on a loaded
// machine, and a test that waits on the count lists it again and again.
long queuedInAll(const systest::Netns& cli) {
  auto r = cli.sh(
      "nft list table ip tamsel 2>/dev/null | awk '"
      "/^\tchain / {chain = $2} "
      "chain == \"out\" && /goto queue_out/ && !/dport 53/ {s += count($0)} "
      "chain == \"out\" && /udp dport 53 counter/ {s += count($0)} "
      "chain == \"in\" && /goto queue_in/ {s += count($0)} "
      "function count(line) {sub(/.*counter packets /, \"\", line); return line + 0} "
      "END {print s + 0}'");
  return r.ok() ? std::atol(r.output.c_str()) : -1;
}

// A "*" rule for one resolver (as the app's own list always holds) costs nothing to the traffic
// of unlisted programs to other addresses: none of it enters the queue, whoever sends it. A
// listed destination is still queued (an unlisted program's flow until it is decided, never
// after), and a rule added later is decided by destination as soon as it is added.
TEST_F(TamselSystem, UnlistedDestinationsNeverEnterTheQueue) {
  pushGameRules({"*|203.0.113.54|53|udp"});
  ASSERT_EQ(queuedByDestination(scene.cli()), 0);
  const std::string learnt = at(tsl::kLearntIP, tsl::kUdpEchoPort);
  for (const char* game : {"tslother", "tslgame"}) {
    auto run = scene.game(game, {"--udp", learnt, "--udp", learnt, "--udp", learnt});
    ASSERT_EQ(run.status, 0) << run.output;
  }
  EXPECT_EQ(queuedByDestination(scene.cli()), 0);
  EXPECT_TRUE(framesTo(tsl::kLearntIP, IPPROTO_UDP).empty());
  const size_t direct = countLines(scene.serverLog(), "udp " + learnt + " from 198.51.100.1:");
  EXPECT_GE(direct, 6u);

  // An unlisted program to a listed destination: its flow is looked at until it is decided, and
  // from then on its packets pass. The program's first answer is proof of the decision (nothing
  // of the flow left before it): what it sent until then may have been queued (each a retry
  // sent while a loaded filter was still deciding), what it sends after never is. However
  // loaded the machine, the game retries until it has its answer (the deadline is a safety net).
  auto other = scene.startGame("tslother", {"--tries", "50", "--udp", kUdpEcho, "--pause", "--udp",
                                            kUdpEcho, "--udp", kUdpEcho});
  ASSERT_TRUE(
      systest::waitFor([&] { return other.log().find("paused") != std::string::npos; }, 30s))
      << other.log();
  const int sentUndecided = triesOf(other.log(), kUdpEcho);
  ASSERT_GE(sentUndecided, 1) << other.log();
  const long queued = queuedByDestination(scene.cli());
  EXPECT_GE(queued, 1);
  EXPECT_LE(queued, sentUndecided) << other.log();
  other.signal(SIGUSR1);
  ASSERT_EQ(other.wait(30s), std::optional<int>(0)) << other.log();
  EXPECT_EQ(countLines(other.log(), "udp " + kUdpEcho + " ok"), 3u) << other.log();
  EXPECT_EQ(queuedByDestination(scene.cli()), queued) << other.log();
  // The flow was noted in the kernel's set, not let through one packet at a time.
  auto stats = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["left_out"]["unnoted"], 0) << stats.dump();

  // A rule added now (as one learnt from an answer is) takes the next flow there.
  ASSERT_EQ(client->white(kOffset, kLevel, "tslgame|203.0.113.20|7000|udp"), 0);
  auto game = scene.game("tslgame", {"--udp", learnt});
  ASSERT_EQ(game.status, 0) << game.output;
  EXPECT_FALSE(framesTo(tsl::kLearntIP, IPPROTO_UDP).empty());
  EXPECT_EQ(countLines(scene.serverLog(), "udp " + learnt + " from 198.51.100.1:"), direct);
}

// A listed game's burst from a new socket at full rate: its first datagrams wait while the socket
// is looked up, and what the wait can't hold is dropped and counted, never sent unfiltered: the
// server sees none from the client's own address.
TEST_F(TamselSystem, ListedBurstNeverLeavesOutsideTheTunnel) {
  const auto& srv = scene.srv();
  ASSERT_TRUE(srv.ok("iptables -I INPUT -s 198.51.100.1 -p udp -m udp --dport 7000"));
  auto direct = [&] {
    return srv
        .sh("iptables-save -c -t filter | grep -- '-A INPUT -s 198.51.100.1/32 -p udp' | "
            "sed -E 's/^\\[([0-9]+):.*/\\1/'")
        .output;
  };
  ASSERT_EQ(direct(), "0\n");
  pushGameRules();
  for (int i = 0; i < 3; ++i) {
    auto run = scene.game("tslgame", {"--burst-count", "20000", "--burst", kUdpEcho});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(countLines(run.output, "burst " + kUdpEcho + " sent=20000 "), 1u) << run.output;
  }
  EXPECT_EQ(direct(), "0\n");
  EXPECT_FALSE(framesTo(tsl::kEchoIP, IPPROTO_UDP).empty());
  // What was dropped is counted in the admin stats.
  auto stats = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_TRUE(stats["dropped"]["waiting_for_owner"].is_number()) << stats.dump();
  EXPECT_TRUE(stats["dropped"]["queue_full"].is_number()) << stats.dump();
  // And the flows left out, with those the set had no place for (none here).
  EXPECT_TRUE(stats["left_out"]["noted"].is_number()) << stats.dump();
  EXPECT_EQ(stats["left_out"]["unnoted"], 0) << stats.dump();
}

// The filter serves the user who loaded it: another user's game of a listed name goes direct,
// unseen (no frame, no record); the loading user's own game is tunnelled.
TEST_F(TamselSystem, AnotherUsersGameIsNeverSelected) {
  constexpr uid_t kUser = 4231, kOtherUser = 4232;
  ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
  pushGameRules();

  auto other = scene.game("tslgame", {"--udp", kUdpEcho}, kOtherUser);
  ASSERT_EQ(other.status, 0) << other.output;
  int otherPort = portOf(other.output, kUdpEcho);
  EXPECT_GE(countLines(scene.serverLog(),
                       "udp " + kUdpEcho + " from 198.51.100.1:" + std::to_string(otherPort)),
            1u);
  EXPECT_TRUE(framesTo(tsl::kEchoIP, IPPROTO_UDP).empty());

  auto mine = scene.game("tslgame", {"--udp", kUdpEcho}, kUser);
  ASSERT_EQ(mine.status, 0) << mine.output;
  EXPECT_GE(framesTo(tsl::kEchoIP, IPPROTO_UDP).size(), 1u);
  // The user's own game is seen; the other one never was: every record is of the later run.
  ASSERT_TRUE(client->waitFor(
      [](auto& r) { return countLog(r, "tslgame: UDP[0] closed (elapsed ") == 1; }, 5s))
      << logs(client->records());
  auto rs = client->records();
  EXPECT_EQ(countLog(rs, "tslgame: UDP["), countLog(rs, "tslgame: UDP[0]")) << logs(rs);
  for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_UDP))
    EXPECT_NE(tsl::innerOf(f)->srcPort, otherPort);
}

// A closed socket's last answers count: six 5-byte echoes are 30 bytes each way.
TEST_F(TamselSystem, UdpBytesAreCountedExactly) {
  pushGameRules();
  // A first run learns the path, so that no datagram of the second waits for it.
  ASSERT_EQ(scene.game("tslgame", {"--udp", kUdpEcho}).status, 0);
  std::vector<std::string> args{"--text", "hello"};
  for (int i = 0; i < 6; ++i) args.insert(args.end(), {"--udp", kUdpEcho});
  auto run = scene.game("tslgame", args);
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(countLines(run.output, "ok tries=1"), 6u) << run.output;  // nothing sent twice
  EXPECT_TRUE(client->waitFor(
      [](auto& r) { return countLog(r, "tslgame: UDP[1] closed (elapsed ") == 1; }, 5s))
      << logs(client->records());
  EXPECT_EQ(countLog(client->records(), "(send 30 recv 30)"), 1u) << logs(client->records());
}

// A ping socket that existed before the ICMP switch went on stays outside, as TCP and UDP ones do.
TEST_F(TamselSystem, PingSocketOpenedBeforeTheSwitchIsNeverAttached) {
  auto early =
      scene.startGame("tslgame", {"--ping-open", tsl::kEchoIP, "--pause", "--ping", tsl::kEchoIP});
  ASSERT_TRUE(systest::waitFor([&] { return early.log().find("paused") != std::string::npos; }, 5s))
      << early.log();
  pushGameRules();
  early.signal(SIGUSR1);
  ASSERT_EQ(early.wait(10s), std::optional<int>(0)) << early.log();
  EXPECT_EQ(countLines(early.log(), std::string("ping ") + tsl::kEchoIP + " ok"), 1u)
      << early.log();
  EXPECT_TRUE(framesTo(tsl::kEchoIP, IPPROTO_ICMP).empty());
  // A ping socket made afterwards is the filter's.
  auto later = scene.game("tslgame", {"--ping", tsl::kEchoIP});
  ASSERT_EQ(later.status, 0) << later.output;
  EXPECT_GE(framesTo(tsl::kEchoIP, IPPROTO_ICMP).size(), 1u);
}

// A game started through a loader under another name is selected by the name it was started
// with (argv[0]).
TEST_F(TamselSystem, ListedNameMatchesArgv0OfALoader) {
  pushGameRules();
  systest::TempDir links("tsl-loader", "/run");
  ::chmod(links.path().c_str(), 0755);
  const std::string loader = (links.path() / "tslgame").string();
  ASSERT_EQ(::symlink((tsl::Scene::gameDir() + "/tslother").c_str(), loader.c_str()), 0);
  systest::SpawnOptions o;
  o.netns = &scene.cli();
  auto p = systest::Process::spawn({loader, "--udp", kUdpEcho}, o);
  ASSERT_EQ(p.wait(30s), std::optional<int>(0)) << p.log();
  int port = portOf(p.log(), kUdpEcho);
  size_t tunnelled = 0;
  for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_UDP))
    tunnelled += tsl::innerOf(f)->srcPort == port;
  EXPECT_GE(tunnelled, 1u) << p.log();
  EXPECT_EQ(countLog(client->records(), "tslgame: UDP[0] sendto 203.0.113.10:7000"), 1u)
      << logs(client->records());
}

// DNS rules send a game's query to the rule's resolver and the answer back from the address it
// asked; NXDOMAIN too; a query to the local stub is left alone.
TEST_F(TamselSystem, DnsQueriesAreRedirectedAndAnswersRestored) {
  ASSERT_EQ(client->dnsRule(tsl::kRuleDNS, "game.example.test"), 0);
  ASSERT_EQ(client->dnsRule(tsl::kNxDNS, "nx.example.test"), 0);
  ASSERT_EQ(client->on(KCTL_ENABLE_INTERCEPT_DNS), 0);
  ASSERT_EQ(client->on(KCTL_ENABLE_INTERCEPT), 0);
  auto run =
      scene.game("tslgame", {"--dns", tsl::kAskedDNS, "game.example.test", "--dns", tsl::kAskedDNS,
                             "nx.example.test", "--dns", tsl::kStubDNS, "game.example.test"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(
      countLines(run.output, "dns game.example.test rcode=0 from 203.0.113.53 a=203.0.113.20"), 1u)
      << run.output;
  EXPECT_EQ(countLines(run.output, "dns nx.example.test rcode=3 from 203.0.113.53"), 1u)
      << run.output;
  EXPECT_EQ(countLines(run.output, "dns game.example.test rcode=0 from 127.0.0.53 a=203.0.113.77"),
            1u)
      << run.output;
  const std::string log = scene.serverLog();
  EXPECT_EQ(countLines(log, "dns 203.0.113.53:53"), 0u) << log;
  EXPECT_GE(countLines(log, "dns 203.0.113.54:53 from 198.51.100.1:"), 1u) << log;
  EXPECT_GE(countLines(log, "dns 203.0.113.55:53 from 198.51.100.1:"), 1u) << log;
  EXPECT_EQ(countLines(scene.stubLog(), "name=game.example.test"), 1u);
  EXPECT_TRUE(scene.relayFrames().empty());
}

// With a white rule for the resolver and the resolver listed for the client-subnet option, the
// query travels in a 400 frame 23 bytes longer; the answer teaches the filter the game's server.
TEST_F(TamselSystem, TunnelledQueryCarriesClientSubnetAndTeachesTheRule) {
  ASSERT_EQ(client->dnsRule(tsl::kRuleDNS, "game.example.test"), 0);
  ASSERT_EQ(client->address(KCTL_SET_CLIENT_IP, "192.0.2.77"), 0);
  ASSERT_EQ(client->address(KCTL_SET_EDNS_SERVER, tsl::kRuleDNS), 0);
  ASSERT_EQ(client->white(kOffset, kLevel, "*|203.0.113.54|53|udp"), 0);
  ASSERT_EQ(client->white(kOffset, kLevel, "tslgame|game.example.test|*|udp"), 0);
  client->setEntrance(kOffset, {tsl::kEntranceIP, tsl::kEntrancePort, kExit, kNat, kStreamLimit});
  for (int s : {KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT_DNS, KCTL_ENABLE_INTERCEPT})
    ASSERT_EQ(client->on(s), 0);

  auto run = scene.game("tslgame", {"--dns", tsl::kAskedDNS, "game.example.test", "--udp",
                                    at(tsl::kLearntIP, tsl::kUdpEchoPort)});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(
      countLines(run.output, "dns game.example.test rcode=0 from 203.0.113.53 a=203.0.113.20"), 1u)
      << run.output;

  auto queries = framesTo(tsl::kRuleDNS, IPPROTO_UDP);
  ASSERT_FALSE(queries.empty());
  auto q = *tsl::innerOf(queries.back());
  ASSERT_GT(q.payload.size(), 23u + 12u);
  EXPECT_EQ(q.dstPort, 53);
  EXPECT_EQ(q.payload[10] << 8 | q.payload[11], 1);  // additional records
  const std::vector<uint8_t> option = {0, 0, 41, 0x10, 0, 0,  0, 0,   0, 0, 12, 0,
                                       8, 0, 8,  0,    1, 32, 0, 192, 0, 2, 77};
  EXPECT_EQ(std::vector<uint8_t>(q.payload.end() - 23, q.payload.end()), option);
  EXPECT_TRUE(tsl::checksumsRight(q.packet));
  EXPECT_GE(countLines(scene.serverLog(), "dns 203.0.113.54:53 from 203.0.113.254:"), 1u);

  // The learnt rule made the game's flow to the answered address a tunnelled one.
  EXPECT_FALSE(framesTo(tsl::kLearntIP, IPPROTO_UDP).empty());
  // Flow records name the redirected query "DNS" and the game's flow by the name it was learnt
  // from (the game's socket closing comes after both).
  EXPECT_TRUE(client->waitFor([](auto& r) { return countLog(r, "] closed (elapsed ") > 0; }, 5s));
  bool dnsRecord = false, learnt = false;
  for (const auto& r : ofType(client->records(), K2U_IPPACKET)) {
    auto p = r.packet();
    dnsRecord |= std::string(p.desc.procname) == "DNS";
    learnt |= ipOf(p.desc.ip) == tsl::kLearntIP && std::string(p.domain) == "game.example.test";
  }
  EXPECT_TRUE(dnsRecord);
  EXPECT_TRUE(learnt);
}

// A new client address: the next tunnelled send fails, the filter re-creates its socket and
// the next run echoes from the new address.
TEST_F(TamselSystem, NewClientAddressRecreatesTheEntranceSocket) {
  pushGameRules();
  ASSERT_EQ(scene.game("tslgame", {"--udp", kUdpEcho}).status, 0);
  ASSERT_TRUE(
      scene.cli().ok("ip addr del 198.51.100.1/24 dev c0 && "
                     "ip addr add 198.51.100.2/24 dev c0 && "
                     "ip route replace default via 198.51.100.254"));
  auto first = scene.game("tslgame", {"--udp", kUdpEcho});
  EXPECT_EQ(first.status, 0) << first.output;
  // The datagram that met the vanished address is lost; the game's retry takes the new socket.
  EXPECT_EQ(countLines(first.output, "ok tries=1 "), 0u) << first.output;
  auto second = scene.game("tslgame", {"--udp", kUdpEcho});
  ASSERT_EQ(second.status, 0) << second.output;
  size_t fromNew = 0;
  for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_UDP)) {
    fromNew += f.peer.rfind("198.51.100.2:", 0) == 0 && tsl::innerOf(f)->src == "198.51.100.2";
  }
  EXPECT_GE(fromNew, 1u);
}

// The client's close resets the filter (the game goes direct); unloading leaves nothing behind.
TEST_F(TamselSystem, CloseResetsAndUnloadLeavesNothing) {
  pushGameRules();
  ASSERT_EQ(scene.game("tslgame", {"--udp", kUdpEcho}).status, 0);
  size_t tunnelled = framesTo(tsl::kEchoIP, IPPROTO_UDP).size();
  ASSERT_GE(tunnelled, 1u);
  client->close();

  nlohmann::json stats;
  ASSERT_TRUE(systest::waitFor(
      [&] {
        stats = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
        return stats.is_object() && stats["attached"] == 0;
      },
      5s));
  for (auto& [k, v] : stats["lists"].items()) EXPECT_EQ(v, 0) << k;
  for (auto& [k, v] : stats["switches"].items()) EXPECT_EQ(v, 0) << k;
  EXPECT_EQ(stats["server_sockets"], 0);
  EXPECT_EQ(stats["global_socket_id"], 0);
  EXPECT_EQ(stats["vni"], kVni);

  auto run = scene.game("tslgame", {"--udp", kUdpEcho});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(framesTo(tsl::kEchoIP, IPPROTO_UDP).size(), tunnelled);
  EXPECT_GE(countLines(scene.serverLog(),
                       "from 198.51.100.1:" + std::to_string(portOf(run.output, kUdpEcho))),
            1u);

  ASSERT_EQ(scene.unload(), 0);
  const auto& cli = scene.cli();
  EXPECT_EQ(cli.sh("nft list ruleset 2>/dev/null | grep -c tamsel").output, "0\n");
  EXPECT_FALSE(cli.ok("ip link show tamsel0 2>/dev/null"));
  EXPECT_EQ(cli.sh("cat /proc/net/netfilter/nfnetlink_queue").output, "");
  EXPECT_EQ(cli.sh("ss -H -uan 'fwmark = 0x35500000/0xffff0000'").output, "");
  EXPECT_EQ(cli.sh("ss -H -xa | grep -c tamsel").output, "0\n");
  EXPECT_EQ(cli.sh("sysctl -n net.ipv4.conf.all.rp_filter").output, "1\n");
  EXPECT_EQ(systest::sh("ls -A " + scene.runDir()).output, "");
}

// CPU time process `pid` has used so far, in seconds (utime + stime of /proc/<pid>/stat, every
// thread); -1 when it can't be read.
double cpuSeconds(int pid) {
  auto r = systest::sh("cat /proc/" + std::to_string(pid) + "/stat");
  auto close = r.output.rfind(')');
  if (!r.ok() || close == std::string::npos) return -1;
  std::istringstream fields(r.output.substr(close + 2));  // from field 3, the state
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Listed TCP transfers of 2 s through the relay, ended by FIN, by a reset, and by a reset after
// which one more segment comes from the server: then the daemon rests. The kernel's resets for
// such a closed connection have no connection-tracking entry; each is decided once, never queued
// again. Five rounds, each with its own idle window of 5 s from 1 s after the transfers' end: the
// daemon's CPU time in each is under 1 % of one core, and no packet records flow.
TEST_F(TamselSystem, DaemonRestsAfterListedTcpTransfersEnd) {
  pushGameRules();
  auto pid = scene.tamseldPid();
  ASSERT_TRUE(pid);
  const auto& srv = scene.srv();
  // The server never hears the client's resets, so that the reset-late connection's server
  // echoes "late" after the client's socket is gone, as a segment delayed on the way would come.
  const std::string dropResets =
      "INPUT -p tcp --dport " + std::to_string(tsl::kTcpEchoPort) + " --tcp-flags RST RST -j DROP";
  auto droppedResets = [&] {
    auto r = srv.sh("iptables -L INPUT -v -x -n | awk '/DROP/ {print $1}'");
    return r.ok() ? std::atol(r.output.c_str()) : -1;
  };
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(srv.ok("iptables -I " + dropResets));
    std::vector<systest::Process> games;
    for (const char* close : {"fin", "reset", "reset-late"})
      games.push_back(scene.startGame("tslgame", {"--close", close, "--tcp-bulk", kTcpEcho}));
    for (auto& g : games) {
      ASSERT_EQ(g.wait(30s), std::optional<int>(0)) << g.log();
      EXPECT_EQ(countLines(g.log(), "tcp-bulk " + kTcpEcho + " ok"), 1u) << g.log();
    }
    // Both resets, and the one the client's kernel answers the late segment with (it goes
    // direct: nothing of the filter's is left of that connection).
    EXPECT_TRUE(systest::waitFor([&] { return droppedResets() >= 3; }, 5s))
        << "round " << round << ": resets at the server " << droppedResets();
    ASSERT_TRUE(srv.ok("iptables -D " + dropResets));

    // The issue's window: from 1 s after the last listed packet, 5 s with none.
    std::this_thread::sleep_for(1s);
    const size_t records0 = countType(client->records(), K2U_IPPACKET);
    const double cpu0 = cpuSeconds(*pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double cpu1 = cpuSeconds(*pid);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(cpu0, 0);
    ASSERT_GE(cpu1, 0);
    EXPECT_LT((cpu1 - cpu0) / seconds, 0.01)
        << "round " << round << ": " << (cpu1 - cpu0) << " s of CPU in " << seconds << " s idle";
    EXPECT_LT(countType(client->records(), K2U_IPPACKET) - records0, 50u) << "round " << round;
  }
}

// A host firewall that drops everything but known connections: the listed game's answers,
// injected untracked, still come in.
TEST_F(TamselSystem, StatefulFirewallKeepsTunnelledAnswers) {
  ASSERT_TRUE(
      scene.cli().ok("iptables -P INPUT DROP && "
                     "iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"));
  pushGameRules();
  auto run = scene.game("tslgame", {"--udp", kUdpEcho, "--tcp", kTcpEcho, "--ping", tsl::kEchoIP});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(countLines(run.output, "udp " + kUdpEcho + " ok"), 1u) << run.output;
  EXPECT_EQ(countLines(run.output, "tcp " + kTcpEcho + " ok"), 1u) << run.output;
  EXPECT_EQ(countLines(run.output, std::string("ping ") + tsl::kEchoIP + " ok"), 1u) << run.output;
  EXPECT_GE(framesTo(tsl::kEchoIP, IPPROTO_UDP).size(), 1u);
  EXPECT_GE(framesTo(tsl::kEchoIP, IPPROTO_TCP).size(), 1u);
  EXPECT_GE(framesTo(tsl::kEchoIP, IPPROTO_ICMP).size(), 1u);
}

// ---- Inner packets of 401 frames made by hand, as an entrance may send anything.

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint32_t ip4(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

// An IPv4 packet with TTL `ttl` and id `id`; the filter fills in its checksums.
Bytes ipPacket(const std::string& src, const std::string& dst, uint8_t proto, const Bytes& l4,
               uint16_t id = 0, uint8_t ttl = 64) {
  Bytes p(20, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(20 + l4.size()));
  put16(p, 4, id);
  p[8] = ttl;
  p[9] = proto;
  uint32_t s = ip4(src), d = ip4(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

Bytes udpL4(uint16_t sport, uint16_t dport, size_t payload = 8) {
  Bytes u(8 + payload, 0x5a);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<uint16_t>(8 + payload));
  put16(u, 6, 0);
  return u;
}

// A TCP segment without options: seq 1, ack 1.
Bytes tcpL4(uint16_t sport, uint16_t dport, uint8_t flags) {
  Bytes t(20, 0);
  put16(t, 0, sport);
  put16(t, 2, dport);
  t[7] = 1;
  t[11] = 1;
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t, 14, 65535);
  return t;
}

// An ICMP message: type, code, the 4 bytes after the checksum (an echo's id, then sequence 1),
// and a body (an error's quoted packet).
Bytes icmpL4(uint8_t type, uint8_t code, uint16_t id, const Bytes& body = Bytes(8, 0x5a)) {
  Bytes m(8, 0);
  m[0] = type;
  m[1] = code;
  put16(m, 4, id);
  put16(m, 6, type == 0 || type == 8 ? 1 : 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The first 28 bytes of a packet, as an ICMP error quotes it.
Bytes quote(const Bytes& packet) { return Bytes(packet.begin(), packet.begin() + 28); }

// An entrance's frame put on the wire by hand: a 401 frame around `inner`, from `entrance`:4400
// (the relay's own pair, which the relay holds: so a raw socket) to the filter's socket at
// kClientIP:`filterPort`, whose connection it matches.
bool sendAsEntrance(int raw, const std::string& entrance, uint16_t filterPort, const Bytes& inner) {
  Bytes frame(8);
  uint32_t length = static_cast<uint32_t>(8 + inner.size()), type = 401;
  std::memcpy(&frame[0], &length, 4);
  std::memcpy(&frame[4], &type, 4);
  frame.insert(frame.end(), inner.begin(), inner.end());
  Bytes udp = udpL4(tsl::kEntrancePort, filterPort, 0);
  put16(udp, 4, static_cast<uint16_t>(8 + frame.size()));
  udp.insert(udp.end(), frame.begin(), frame.end());
  Bytes ip = ipPacket(entrance, tsl::kClientIP, IPPROTO_UDP, udp);  // the kernel sets id, checksum
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip4(tsl::kClientIP);
  return ::sendto(raw, ip.data(), ip.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(ip.size());
}

// A second entrance, of another path, served by the same relay.
class TamselInjection : public TamselSystem {
 protected:
  static constexpr char kOtherEntranceIP[] = "198.51.100.253";
  static constexpr int kOtherOffset = kOffset + 1;
  TamselInjection() { sceneOptions.moreEntrances = {kOtherEntranceIP}; }

  // A host firewall that drops all but known connections and the entrances' datagrams; `more`
  // runs after it.
  bool closeTheFirewall(const std::string& more = "") const {
    return scene.cli().ok(
        "iptables -P INPUT DROP && "
        "iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT && "
        "iptables -A INPUT -p udp --sport 4400 -j ACCEPT" +
        (more.empty() ? "" : " && " + more));
  }
};

// A stats counter of the daemon's, -1 when its answer does not parse.
int statOf(const tsl::Scene& scene, const char* name) {
  auto stats = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
  return stats.is_discarded() ? -1 : stats.value(name, -1);
}

// The filter's port at the entrance: where the last type-400 frame the relay took came from.
uint16_t filterPortOf(const tsl::Scene& scene) {
  uint16_t port = 0;
  for (auto& f : scene.relayFrames())
    if (f.incoming && f.type == 400)
      port = static_cast<uint16_t>(std::atoi(f.peer.substr(f.peer.find(':') + 1).c_str()));
  return port;
}

// The filter writes to its device only what answers a flow it carried for its user, through the
// entrance it carried it to; the rest is dropped and counted. The host firewall drops whatever
// it does not know, and accepts what comes from the filter's device: so the entrance (the user's
// to name, which may send anything at all) must not reach the host through it. The listed game
// holds a UDP flow, a TCP connection and a ping socket open, and its redirected query was
// answered; then hand-made frames come from the relay's pair, and a counter in the namespace's
// prerouting hook tells, by a mark (TTL 7 and an IP id of the case), which reached the device.
TEST_F(TamselInjection, OnlyAnswersToCarriedFlowsAreInjected) {
  const auto& cli = scene.cli();
  // The firewall lets the entrances' datagrams in (the other path's socket has sent nothing).
  ASSERT_TRUE(closeTheFirewall("ip addr add 198.51.100.9/32 dev lo"));
  ASSERT_EQ(client->dnsRule(tsl::kRuleDNS, "game.example.test"), 0);
  ASSERT_EQ(client->on(KCTL_ENABLE_INTERCEPT_DNS), 0);
  pushGameRules({"*|203.0.113.54|53|udp"});
  client->setEntrance(kOtherOffset,
                      {kOtherEntranceIP, tsl::kEntrancePort, kExit, kNat, kStreamLimit});
  ASSERT_EQ(client->installPath(kOtherOffset), 0);

  // The real answers of each kind come in, past the firewall.
  auto game = scene.startGame(
      "tslgame", {"--keep", "--udp", kUdpEcho, "--tcp", kTcpEcho, "--ping", tsl::kEchoIP, "--dns",
                  tsl::kAskedDNS, "game.example.test", "--pause"});
  ASSERT_TRUE(systest::waitFor([&] { return game.log().find("paused") != std::string::npos; }, 20s))
      << game.log();
  const std::string out = game.log();
  EXPECT_EQ(countLines(out, "udp " + kUdpEcho + " ok"), 1u) << out;
  EXPECT_EQ(countLines(out, "tcp " + kTcpEcho + " ok"), 1u) << out;
  EXPECT_EQ(countLines(out, std::string("ping ") + tsl::kEchoIP + " ok"), 1u) << out;
  EXPECT_EQ(countLines(out, "dns game.example.test rcode=0 from 203.0.113.53"), 1u) << out;

  // The game's ports, its echo id and the filter's socket, from the frames the relay took in.
  uint16_t udpPort = 0, tcpPort = 0, pingId = 0, filterPort = 0;
  for (auto& f : scene.relayFrames()) {
    auto in = f.incoming && f.type == 400 ? tsl::innerOf(f) : std::nullopt;
    if (!in || in->dst != tsl::kEchoIP) continue;
    if (in->protocol == IPPROTO_UDP)
      udpPort = in->srcPort;
    else if (in->protocol == IPPROTO_TCP)
      tcpPort = in->srcPort;
    else
      pingId = in->srcPort;
    filterPort = static_cast<uint16_t>(std::atoi(f.peer.substr(f.peer.find(':') + 1).c_str()));
  }
  ASSERT_TRUE(udpPort && tcpPort && pingId && filterPort);
  // The filter's socket of the other path, by its peer (the last column; the local address
  // before it).
  auto ss = cli.sh(std::string("ss -Huna | awk '$NF == \"") + kOtherEntranceIP + ":" +
                   std::to_string(tsl::kEntrancePort) + "\" {print $(NF-1)}'");
  auto colon = ss.output.rfind(':');
  ASSERT_NE(colon, std::string::npos) << ss.output;
  const auto otherFilterPort = static_cast<uint16_t>(std::atoi(ss.output.c_str() + colon + 1));

  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP, router = tsl::kRelayOutIP;
  Bytes carriedUdp = ipPacket(me, echo, IPPROTO_UDP, udpL4(udpPort, tsl::kUdpEchoPort));
  Bytes carriedPing = ipPacket(me, echo, IPPROTO_ICMP, icmpL4(8, 0, pingId));
  Bytes notCarried = ipPacket(me, echo, IPPROTO_UDP, udpL4(19999, tsl::kUdpEchoPort));
  struct Case {
    const char* what;
    std::string src, dst;
    uint8_t proto;
    Bytes l4;
    bool injected;
    bool otherEntrance = false;
  } cases[] = {
      // What answers nothing carried, each of which the firewall's accepting rule would let in.
      {"another local port", echo, me, IPPROTO_UDP, udpL4(tsl::kUdpEchoPort, 19999), false},
      {"right port, wrong source", "192.0.2.77", me, IPPROTO_UDP, udpL4(5353, udpPort), false},
      {"right ports, another local address", echo, "198.51.100.9", IPPROTO_UDP,
       udpL4(tsl::kUdpEchoPort, udpPort), false},
      {"another protocol", echo, me, 132, Bytes(16, 0), false},
      {"TCP for no carried connection", echo, me, IPPROTO_TCP, tcpL4(tsl::kTcpEchoPort, 22, 0x02),
       false},
      {"echo reply of another id", echo, me, IPPROTO_ICMP,
       icmpL4(0, 0, static_cast<uint16_t>(pingId + 1)), false},
      {"port unreachable for what was not carried", router, me, IPPROTO_ICMP,
       icmpL4(3, 3, 0, quote(notCarried)), false},
      {"redirect for the carried flow", router, me, IPPROTO_ICMP,
       icmpL4(5, 1, 0, quote(carriedUdp)), false},
      {"a DNS answer nobody awaits", tsl::kRuleDNS, me, IPPROTO_UDP, udpL4(53, 5300, 16), false},
      {"the UDP flow's answer through another entrance", echo, me, IPPROTO_UDP,
       udpL4(tsl::kUdpEchoPort, udpPort), false, true},
      // Answers to what the game holds open.
      {"the UDP flow's answer", echo, me, IPPROTO_UDP, udpL4(tsl::kUdpEchoPort, udpPort), true},
      {"the TCP connection's answer", echo, me, IPPROTO_TCP,
       tcpL4(tsl::kTcpEchoPort, tcpPort, 0x10), true},
      {"the echo reply", echo, me, IPPROTO_ICMP, icmpL4(0, 0, pingId), true},
      {"time exceeded for the echo request", router, me, IPPROTO_ICMP,
       icmpL4(11, 0, 0, quote(carriedPing)), true},
  };
  constexpr int kMark = 31000;
  std::string nft =
      "add table ip tslinject; add chain ip tslinject pre "
      "{ type filter hook prerouting priority -450; }; ";
  for (size_t i = 0; i < std::size(cases); ++i)
    nft += "add rule ip tslinject pre iifname \"tamsel0\" ip ttl 7 ip id " +
           std::to_string(kMark + i) + " counter; ";
  ASSERT_TRUE(cli.ok("nft '" + nft + "'"));
  auto counts = [&] {
    std::vector<int> n(std::size(cases), -1);
    std::string listing = cli.sh("nft list chain ip tslinject pre").output;
    for (size_t i = 0; i < n.size(); ++i) {
      std::string key = "ip id " + std::to_string(kMark + i) + " counter packets ";
      auto at = listing.find(key);
      if (at != std::string::npos) n[i] = std::atoi(listing.c_str() + at + key.size());
    }
    return n;
  };
  auto refusedSoFar = [&] { return statOf(scene, "injected_refused"); };
  const int refused0 = refusedSoFar();
  ASSERT_GE(refused0, 0) << scene.admin("stats");

  int raw;
  {
    systest::Netns::Enter in(scene.ent());
    ASSERT_TRUE(in.entered());
    raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0) << std::strerror(errno);
  int refusals = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Bytes inner = ipPacket(c.src, c.dst, c.proto, c.l4, static_cast<uint16_t>(kMark + i), 7);
    EXPECT_TRUE(c.otherEntrance ? sendAsEntrance(raw, kOtherEntranceIP, otherFilterPort, inner)
                                : sendAsEntrance(raw, tsl::kEntranceIP, filterPort, inner))
        << c.what;
    refusals += !c.injected;
  }
  ::close(raw);
  // Every frame handled: each answer counted in, each refusal counted by the filter.
  ASSERT_TRUE(systest::waitFor(
      [&] {
        auto n = counts();
        for (size_t i = 0; i < n.size(); ++i)
          if (cases[i].injected && n[i] < 1) return false;
        return refusedSoFar() - refused0 >= refusals;
      },
      10s))
      << cli.sh("nft list chain ip tslinject pre").output << scene.admin("stats");
  auto n = counts();
  for (size_t i = 0; i < n.size(); ++i) EXPECT_EQ(n[i], cases[i].injected ? 1 : 0) << cases[i].what;
  EXPECT_EQ(refusedSoFar() - refused0, refusals);
  game.signal(SIGUSR1);
  EXPECT_EQ(game.wait(10s), std::optional<int>(0)) << game.log();
}

// Answers the daemon refused or the kernel dropped at another user's socket.
int refusedOrDropped(const tsl::Scene& scene) {
  auto stats = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
  if (stats.is_discarded()) return -1;
  const int refused = stats.value("injected_refused", -1),
            dropped = stats.value("kernel_refused", 0);
  return refused < 0 ? -1 : refused + dropped;
}

// Ping sockets of several users may share an echo id (each with SO_REUSEADDR), and the kernel
// hands an echo answer to the first on the id whose device and address let it take it (the
// newest first): while another user's ping socket shares the game's id, neither an echo reply
// nor an ICMP error quoting the echo request reaches a socket (each counted as refused: a reply by
// the kernel's gate where it is attached, else by the daemon; the other socket reads nothing);
// once it is gone, the game's socket takes its replies again. A game's socket
// that joins another user's id is not taken at all.
TEST_F(TamselInjection, AnEchoIdSharedWithAnotherUserTakesNoAnswer) {
  constexpr uid_t kUser = 4231, kOtherUser = 4232;
  ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
  const auto& cli = scene.cli();
  pushGameRules();
  auto game = scene.startGame("tslgame",
                              {"--keep", "--ping-reuse", "--ping", tsl::kEchoIP, "--pause"}, kUser);
  ASSERT_TRUE(systest::waitFor([&] { return game.log().find("paused") != std::string::npos; }, 20s))
      << game.log();
  const std::string out = game.log();
  const auto idAt = out.find(std::string("ping ") + tsl::kEchoIP + " ok");
  ASSERT_NE(idAt, std::string::npos) << out;
  const auto id = static_cast<uint16_t>(std::atoi(out.c_str() + out.find("id=", idAt) + 3));
  ASSERT_NE(id, 0) << out;
  const uint16_t filterPort = filterPortOf(scene);
  ASSERT_NE(filterPort, 0);
  auto refusedSoFar = [&] { return refusedOrDropped(scene); };

  // Another user's ping socket on an id, as any user may make one; -1 when it could not be.
  auto otherUsersPingSocket = [&](uint16_t on) {
    int fd = -1;
    {
      systest::Netns::Enter in(cli);
      if (!in.entered()) return -1;
      ::setfsuid(kOtherUser);
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
      ::setfsuid(0);
    }
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(on);
    if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                    ::setsockopt(fd, SOL_IP, IP_RECVERR, &one, sizeof one) != 0 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  auto readsNothing = [](int fd) {
    char b[256];
    return ::recv(fd, b, sizeof b, MSG_DONTWAIT) < 0 &&
           ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_ERRQUEUE) < 0;
  };
  int other = otherUsersPingSocket(id);
  ASSERT_GE(other, 0) << std::strerror(errno);

  int raw;
  {
    systest::Netns::Enter in(scene.ent());
    ASSERT_TRUE(in.entered());
    raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP;
  const Bytes request = ipPacket(me, echo, IPPROTO_ICMP, icmpL4(8, 0, id));
  const Bytes reply = ipPacket(echo, me, IPPROTO_ICMP, icmpL4(0, 0, id));
  const Bytes error =
      ipPacket(tsl::kRelayOutIP, me, IPPROTO_ICMP, icmpL4(11, 0, 0, quote(request)));
  for (const Bytes* answer : {&reply, &error}) {
    const int refused0 = refusedSoFar();
    ASSERT_GE(refused0, 0) << scene.admin("stats");
    ASSERT_TRUE(sendAsEntrance(raw, tsl::kEntranceIP, filterPort, *answer));
    EXPECT_TRUE(systest::waitFor([&] { return refusedSoFar() > refused0; }, 10s))
        << scene.admin("stats");
  }
  EXPECT_TRUE(readsNothing(other));
  ::close(other);

  // Alone on its id again: a reply goes in (a counter in the prerouting hook sees it come from
  // the filter's device, by its marks).
  ASSERT_TRUE(
      cli.ok("nft 'add table ip tslshared; add chain ip tslshared pre { type filter hook "
             "prerouting priority -450; }; add rule ip tslshared pre iifname \"tamsel0\" "
             "ip ttl 7 ip id 31999 counter'"));
  ASSERT_TRUE(sendAsEntrance(raw, tsl::kEntranceIP, filterPort,
                             ipPacket(echo, me, IPPROTO_ICMP, icmpL4(0, 0, id), 31999, 7)));
  EXPECT_TRUE(systest::waitFor(
      [&] {
        return cli.sh("nft list chain ip tslshared pre").output.find("counter packets 1 ") !=
               std::string::npos;
      },
      10s))
      << cli.sh("nft list chain ip tslshared pre").output << scene.admin("stats");
  ::close(raw);
  game.signal(SIGUSR1);
  EXPECT_EQ(game.wait(10s), std::optional<int>(0)) << game.log();

  // The game's ping socket joins another user's on its id, bound to the client's device (as
  // `ping -I` does), which the table does not show: its request is not taken (the echo goes
  // outside the tunnel, and is answered there), and nothing reaches the other user's socket.
  const auto shared = static_cast<uint16_t>(id ^ 0x5a5a);
  other = otherUsersPingSocket(shared);
  ASSERT_GE(other, 0) << std::strerror(errno);
  auto joined = scene.game("tslgame",
                           {"--ping-reuse", "--ping-id", std::to_string(shared), "--ping-device",
                            "c0", "--ping", tsl::kEchoIP},
                           kUser);
  EXPECT_EQ(joined.status, 0) << joined.output;
  EXPECT_TRUE(readsNothing(other));
  ::close(other);
  for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_ICMP)) {
    auto in = tsl::innerOf(f);
    EXPECT_FALSE(in && in->srcPort == shared);
  }
}

// A user's filter answers only into that user's sockets. Its game's UDP flow closed, another
// user's socket takes the port at once (bound, or connected to the same remote), or nothing does:
// neither a datagram nor a port unreachable that the entrance sends for the closed flow reaches
// it (no data, no ECONNREFUSED), and each is counted as refused; nor does one bound to tamsel0,
// the device the kernel takes the answers in on. The game's own answers came in
// (its echo completed through the relay).
// A closed TCP connection's late segment goes in while nothing holds its port, and is refused once
// another user listens there.
TEST_F(TamselInjection, ClosedFlowsAnswerNoOtherUsersSocket) {
  constexpr uid_t kUser = 4231, kOtherUser = 4232;
  ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
  const auto& cli = scene.cli();
  ASSERT_TRUE(closeTheFirewall());
  pushGameRules();
  auto mine = scene.game("tslgame", {"--udp", kUdpEcho}, kUser);
  ASSERT_EQ(mine.status, 0) << mine.output;
  const int port = portOf(mine.output, kUdpEcho);
  ASSERT_GT(port, 0) << mine.output;
  ASSERT_TRUE(client->waitFor(
      [](auto& r) { return countLog(r, "tslgame: UDP[0] closed (elapsed ") == 1; }, 5s))
      << logs(client->records());
  const uint16_t filterPort = filterPortOf(scene);
  ASSERT_NE(filterPort, 0);
  auto refusedSoFar = [&] { return statOf(scene, "injected_refused"); };

  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP;
  const auto local = static_cast<uint16_t>(port);
  Bytes sent = ipPacket(me, echo, IPPROTO_UDP, udpL4(local, tsl::kUdpEchoPort));
  const Bytes datagram = udpL4(tsl::kUdpEchoPort, local);
  const Bytes unreachable = icmpL4(3, 3, 0, quote(sent));
  // kOnTheDevice: bound to tamsel0, where the kernel takes what the daemon injects.
  enum class Holder { kConnected, kBound, kOnTheDevice, kNothing };
  struct Case {
    const char* what;
    bool error;
    Holder holder;
  } cases[] = {
      {"datagram, another user's connected socket", false, Holder::kConnected},
      {"datagram, another user's bound socket", false, Holder::kBound},
      {"datagram, another user's socket bound to tamsel0", false, Holder::kOnTheDevice},
      {"datagram, no socket", false, Holder::kNothing},
      {"port unreachable, another user's connected socket", true, Holder::kConnected},
      {"port unreachable, another user's bound socket", true, Holder::kBound},
      {"port unreachable, no socket", true, Holder::kNothing},
  };
  int raw;
  {
    systest::Netns::Enter in(scene.ent());
    ASSERT_TRUE(in.entered());
    raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0) << std::strerror(errno);
  for (const Case& c : cases) {
    int other = -1;
    if (c.holder != Holder::kNothing) {
      other = boundSocketOf(cli, kOtherUser, SOCK_DGRAM, local, nullptr,
                            c.holder == Holder::kOnTheDevice ? "tamsel0" : nullptr);
      ASSERT_GE(other, 0) << c.what << ": " << std::strerror(errno);
      if (c.holder == Holder::kConnected) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip4(echo);
        to.sin_port = htons(tsl::kUdpEchoPort);
        ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << c.what;
      }
    }
    const int before = refusedSoFar();
    ASSERT_GE(before, 0);
    Bytes inner = c.error ? ipPacket(tsl::kRelayOutIP, me, IPPROTO_ICMP, unreachable)
                          : ipPacket(echo, me, IPPROTO_UDP, datagram);
    EXPECT_TRUE(sendAsEntrance(raw, tsl::kEntranceIP, filterPort, inner)) << c.what;
    EXPECT_TRUE(systest::waitFor([&] { return refusedSoFar() > before; }, 5s))
        << c.what << "\n"
        << scene.admin("stats");
    if (other >= 0) {
      char b[64];
      EXPECT_LT(::recv(other, b, sizeof b, 0), 0) << c.what;
      EXPECT_EQ(errno, EAGAIN) << c.what;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(other, SOL_SOCKET, SO_ERROR, &err, &len);
      EXPECT_EQ(err, 0) << c.what;
      ::close(other);
    }
  }

  // A closed TCP connection's late segments still go in, for the kernel to answer (the game
  // reset it: no TIME_WAIT holds its port), but not into another user's listener on its port.
  auto bulk =
      scene.game("tslgame", {"--close", "reset", "--bulk-ms", "50", "--tcp-bulk", kTcpEcho}, kUser);
  ASSERT_EQ(bulk.status, 0) << bulk.output;
  ASSERT_TRUE(client->waitFor(
      [](auto& r) { return countLog(r, std::string(tsl::kEchoIP) + ":7001 closed") == 1; }, 5s))
      << logs(client->records());
  uint16_t tcpPort = 0;
  for (auto& f : scene.relayFrames()) {
    auto in = f.incoming && f.type == 400 ? tsl::innerOf(f) : std::nullopt;
    if (in && in->protocol == IPPROTO_TCP && in->dst == echo) tcpPort = in->srcPort;
  }
  ASSERT_NE(tcpPort, 0);
  constexpr int kMark = 31500;
  ASSERT_TRUE(
      cli.ok("nft 'add table ip tslclosed; add chain ip tslclosed pre "
             "{ type filter hook prerouting priority -450; }; "
             "add rule ip tslclosed pre iifname \"tamsel0\" ip ttl 7 ip id " +
             std::to_string(kMark) +
             " counter; add rule ip tslclosed pre iifname \"tamsel0\" ip ttl 7 ip id " +
             std::to_string(kMark + 1) + " counter'"));
  auto reached = [&](int id) {
    std::string listing = cli.sh("nft list chain ip tslclosed pre").output;
    std::string key = "ip id " + std::to_string(id) + " counter packets ";
    auto at = listing.find(key);
    return at == std::string::npos ? -1 : std::atoi(listing.c_str() + at + key.size());
  };
  // Nothing on the port: the segment reaches the device.
  EXPECT_TRUE(sendAsEntrance(
      raw, tsl::kEntranceIP, filterPort,
      ipPacket(echo, me, IPPROTO_TCP, tcpL4(tsl::kTcpEchoPort, tcpPort, 0x10), kMark, 7)));
  EXPECT_TRUE(systest::waitFor([&] { return reached(kMark) == 1; }, 5s))
      << cli.sh("nft list chain ip tslclosed pre").output;
  // Another user's listener there: refused by the daemon (never on the device) or, where the
  // kernel's gate is attached, dropped by the kernel at the listener.
  const int listener = boundSocketOf(cli, kOtherUser, SOCK_STREAM, tcpPort);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int before = refusedOrDropped(scene);
  EXPECT_TRUE(sendAsEntrance(
      raw, tsl::kEntranceIP, filterPort,
      ipPacket(echo, me, IPPROTO_TCP, tcpL4(tsl::kTcpEchoPort, tcpPort, 0x02), kMark + 1, 7)));
  EXPECT_TRUE(systest::waitFor([&] { return refusedOrDropped(scene) > before; }, 5s))
      << scene.admin("stats");
  if (statOf(scene, "kernel_refused") <= 0) EXPECT_EQ(reached(kMark + 1), 0);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
  ::close(raw);
}

// The same while the daemon has not read the closed socket's end (its destroy events held back by
// the daemon's test hook, as a burst of other sockets' ends once delayed them): the table still
// holds the game's UDP flow as attached, and the kernel is asked which socket takes each answer.
// Another user's socket on the port (bound, or connected to the flow's remote) gets none of the
// entrance's datagrams: every one is refused.
TEST_F(TamselInjection, ClosedFlowsAnswerNoOtherUsersSocketBeforeItsEndIsRead) {
  constexpr uid_t kUser = 4231, kOtherUser = 4232;
  ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
  const auto& cli = scene.cli();
  ASSERT_TRUE(closeTheFirewall());
  pushGameRules();
  ASSERT_EQ(scene.admin("hold-destroy-events"), "0");
  struct Release {
    const tsl::Scene& scene;
    ~Release() { scene.admin("release-destroy-events"); }
  } release{scene};
  auto mine = scene.game("tslgame", {"--udp", kUdpEcho}, kUser);
  ASSERT_EQ(mine.status, 0) << mine.output;
  const int port = portOf(mine.output, kUdpEcho);
  ASSERT_GT(port, 0) << mine.output;
  const uint16_t filterPort = filterPortOf(scene);
  ASSERT_NE(filterPort, 0);
  auto refusedSoFar = [&] { return statOf(scene, "injected_refused"); };
  int raw;
  {
    systest::Netns::Enter in(scene.ent());
    ASSERT_TRUE(in.entered());
    raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP;
  const auto local = static_cast<uint16_t>(port);
  constexpr int kAnswers = 40;
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "another user's connected socket" : "another user's bound socket");
    int other = boundSocketOf(cli, kOtherUser, SOCK_DGRAM, local);
    ASSERT_GE(other, 0) << std::strerror(errno);
    if (connected) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = ip4(echo);
      to.sin_port = htons(tsl::kUdpEchoPort);
      ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    const int before = refusedSoFar();
    ASSERT_GE(before, 0);
    for (int i = 0; i < kAnswers; ++i)
      EXPECT_TRUE(sendAsEntrance(raw, tsl::kEntranceIP, filterPort,
                                 ipPacket(echo, me, IPPROTO_UDP, udpL4(tsl::kUdpEchoPort, local))));
    EXPECT_TRUE(systest::waitFor([&] { return refusedSoFar() - before >= kAnswers; }, 10s))
        << scene.admin("stats");
    EXPECT_EQ(refusedSoFar() - before, kAnswers);
    size_t delivered = 0;
    char b[64];
    while (::recv(other, b, sizeof b, 0) >= 0) ++delivered;
    EXPECT_EQ(delivered, 0u);
    ::close(other);
  }
  ::close(raw);
  // The end still unread all along: the game's socket is still the filter's.
  EXPECT_EQ(countLog(client->records(), "tslgame: UDP[0] closed"), 0u) << logs(client->records());
  ASSERT_EQ(scene.admin("release-destroy-events"), "0");
  EXPECT_TRUE(client->waitFor(
      [](auto& r) { return countLog(r, "tslgame: UDP[0] closed (elapsed ") == 1; }, 5s))
      << logs(client->records());
}

// A user's filter has the kernel refuse, at delivery, whatever came in on tamsel0 for another
// user's socket: with the daemon's own check turned off (its test hook), a TCP segment, a datagram
// and an echo reply for flows the game carried, each sent by the entrance while another user's
// socket holds the fields, go in and are dropped by the kernel, counted; the other user's socket
// reads nothing. The fields: a connection the game reset (its late segments go in) and another
// user's listener on its port; a datagram flow whose socket closed, its end not read by the
// daemon (destroy events held back), another user's socket bound to its port; the game's ping
// socket, open, and another user's on its echo id (both with SO_REUSEADDR: the kernel hands a
// reply to the newer).
TEST_F(TamselInjection, TheKernelRefusesAnswersForAnotherUsersSocket) {
  constexpr uid_t kUser = 4231, kOtherUser = 4232;
  ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
  const auto& cli = scene.cli();
  auto stats = nlohmann::json::parse(scene.admin("stats"), nullptr, false);
  ASSERT_FALSE(stats.is_discarded());
  if (!stats.value("kernel_gate", false))
    GTEST_SKIP() << "no kernel gate here: " << scene.daemonLog();
  ASSERT_TRUE(closeTheFirewall());
  pushGameRules();
  ASSERT_EQ(scene.admin("skip-socket-check"), "0");
  ASSERT_EQ(scene.admin("hold-destroy-events"), "0");
  struct Restore {
    const tsl::Scene& scene;
    ~Restore() {
      scene.admin("restore-socket-check");
      scene.admin("release-destroy-events");
    }
  } restore{scene};
  auto closed =
      scene.game("tslgame", {"--close", "reset", "--udp", kUdpEcho, "--tcp", kTcpEcho}, kUser);
  ASSERT_EQ(closed.status, 0) << closed.output;
  auto pinging = scene.startGame(
      "tslgame",
      {"--keep", "--ping-reuse", "--ping-open", tsl::kEchoIP, "--ping", tsl::kEchoIP, "--pause"},
      kUser);
  ASSERT_TRUE(
      systest::waitFor([&] { return pinging.log().find("paused") != std::string::npos; }, 20s))
      << pinging.log();
  uint16_t udpPort = 0, tcpPort = 0, pingId = 0, filterPort = 0;
  for (auto& f : scene.relayFrames()) {
    auto in = f.incoming && f.type == 400 ? tsl::innerOf(f) : std::nullopt;
    if (!in || in->dst != tsl::kEchoIP) continue;
    (in->protocol == IPPROTO_UDP   ? udpPort
     : in->protocol == IPPROTO_TCP ? tcpPort
                                   : pingId) = in->srcPort;
    filterPort = static_cast<uint16_t>(std::atoi(f.peer.substr(f.peer.find(':') + 1).c_str()));
  }
  ASSERT_TRUE(udpPort && tcpPort && pingId && filterPort);
  int raw;
  {
    systest::Netns::Enter in(scene.ent());
    ASSERT_TRUE(in.entered());
    raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP;
  struct Case {
    const char* what;
    int type, protocol;
    uint16_t port;
    uint8_t proto;
    Bytes l4;
  } cases[] = {
      {"a TCP segment, another user's listener", SOCK_STREAM, 0, tcpPort, IPPROTO_TCP,
       tcpL4(tsl::kTcpEchoPort, tcpPort, 0x02)},
      {"a datagram, another user's bound socket", SOCK_DGRAM, 0, udpPort, IPPROTO_UDP,
       udpL4(tsl::kUdpEchoPort, udpPort)},
      {"an echo reply, another user's ping socket", SOCK_DGRAM, IPPROTO_ICMP, pingId, IPPROTO_ICMP,
       icmpL4(0, 0, pingId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int other = boundSocketOf(cli, kOtherUser, c.type, c.port, nullptr, nullptr, c.protocol,
                                    c.protocol == IPPROTO_ICMP);
    ASSERT_GE(other, 0) << std::strerror(errno);
    if (c.type == SOCK_STREAM) ASSERT_EQ(::listen(other, 4), 0);
    const int refused = statOf(scene, "injected_refused"),
              dropped = statOf(scene, "kernel_refused");
    ASSERT_GE(refused, 0);
    ASSERT_GE(dropped, 0);
    EXPECT_TRUE(
        sendAsEntrance(raw, tsl::kEntranceIP, filterPort, ipPacket(echo, me, c.proto, c.l4)));
    EXPECT_TRUE(systest::waitFor([&] { return statOf(scene, "kernel_refused") > dropped; }, 5s))
        << scene.admin("stats");
    EXPECT_EQ(statOf(scene, "kernel_refused"), dropped + 1);
    EXPECT_EQ(statOf(scene, "injected_refused"), refused);
    char b[64];
    if (c.type == SOCK_STREAM)
      EXPECT_LT(::accept(other, nullptr, nullptr), 0);
    else
      EXPECT_LT(::recv(other, b, sizeof b, 0), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(other);
  }
  ::close(raw);
  pinging.signal(SIGUSR1);
  EXPECT_EQ(pinging.wait(10s), std::optional<int>(0)) << pinging.log();
}

// Processes of `uid` in `ns` that make and close UDP sockets as fast as they can (each close a
// destroy event for the daemon's monitor) until the scope ends.
class SocketChurn {
 public:
  SocketChurn(const systest::Netns& ns, uid_t uid, int processes) {
    systest::Netns::Enter in(ns);
    if (!in.entered()) return;
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Never outliving the test, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        for (;;) {
          const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
          if (fd >= 0) ::close(fd);
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~SocketChurn() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t running() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A connection whose end the daemon has not read is never taken for its user's: the game's TCP
// connection is reset while another user's processes make and close sockets as fast as they can
// (their ends flood the monitor's destroy events, and the game's waits behind them or is lost),
// or while the monitor reads no end (destroy events held back) and then either the events waiting
// are lost while the monitor's lookups fail, or the monitor stops on its own (its poll fails).
// Another user's listener on the connection's port gets none of the entrance's segments for it:
// the kernel is asked and the segment refused (or, with the kernel's gate, dropped at the
// listener by the kernel), or the daemon, told why, has ended its service
// (its log says so, its exit status is 1). The flood going on, or lookups working again, the end
// is found all the same: the monitor's look at its connections runs.
TEST_F(TamselInjection, ConnectionsWhoseEndIsUnknownAnswerNoOtherUser) {
  constexpr uid_t kUser = 4231, kOtherUser = 4232;
  const auto& cli = scene.cli();
  ASSERT_TRUE(closeTheFirewall());
  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP;
  enum class Fault { kEventsLostLookupsFailing, kEndsFlooded, kMonitorStopped };
  int mark = 31600;
  // The daemon stops in the last row.
  for (Fault fault :
       {Fault::kEventsLostLookupsFailing, Fault::kEndsFlooded, Fault::kMonitorStopped}) {
    const bool stopped = fault == Fault::kMonitorStopped;
    const bool flooded = fault == Fault::kEndsFlooded;
    SCOPED_TRACE(stopped   ? "the monitor stopped"
                 : flooded ? "another user's sockets' ends flooding the monitor"
                           : "events lost, the monitor's lookups failing");
    ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
    pushGameRules();
    if (!stopped && !flooded) ASSERT_EQ(scene.admin("fail-monitor-lookups"), "0");
    // What the segment would reach, made first: once the connection is reset, the segment follows
    // the other user's listener at once.
    ++mark;
    ASSERT_TRUE(
        cli.ok("nft 'add table ip tslunknown; add chain ip tslunknown pre "
               "{ type filter hook prerouting priority -450; }; "
               "add rule ip tslunknown pre iifname \"tamsel0\" ip ttl 7 ip id " +
               std::to_string(mark) + " counter'"));
    auto reached = [&] {
      std::string listing = cli.sh("nft list chain ip tslunknown pre").output;
      std::string key = "ip id " + std::to_string(mark) + " counter packets ";
      auto at = listing.find(key);
      return at == std::string::npos ? -1 : std::atoi(listing.c_str() + at + key.size());
    };
    int raw;
    {
      systest::Netns::Enter in(scene.ent());
      ASSERT_TRUE(in.entered());
      raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    }
    ASSERT_GE(raw, 0) << std::strerror(errno);
    std::unique_ptr<SocketChurn> churn;
    if (flooded) {
      churn = std::make_unique<SocketChurn>(cli, kOtherUser, 6);
      ASSERT_EQ(churn->running(), 6u);
    } else {
      ASSERT_EQ(scene.admin("hold-destroy-events"), "0");
    }
    auto bulk = scene.game("tslgame",
                           {"--close", "reset", "--bulk-ms", "50", "--tcp-bulk", kTcpEcho}, kUser);
    ASSERT_EQ(bulk.status, 0) << bulk.output;
    // The newest frames are this row's.
    uint16_t tcpPort = 0, filterPort = 0;
    for (auto& f : scene.relayFrames()) {
      auto in = f.incoming && f.type == 400 ? tsl::innerOf(f) : std::nullopt;
      if (!in) continue;
      filterPort = static_cast<uint16_t>(std::atoi(f.peer.substr(f.peer.find(':') + 1).c_str()));
      if (in->protocol == IPPROTO_TCP && in->dst == echo) tcpPort = in->srcPort;
    }
    ASSERT_NE(tcpPort, 0);
    ASSERT_NE(filterPort, 0);
    const int listener = boundSocketOf(cli, kOtherUser, SOCK_STREAM, tcpPort);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Each answers once the fault took effect.
    if (!flooded)
      ASSERT_EQ(scene.admin(stopped ? "fail-monitor-poll" : "lose-destroy-events"), "0");
    const int before = refusedOrDropped(scene);
    EXPECT_TRUE(sendAsEntrance(
        raw, tsl::kEntranceIP, filterPort,
        ipPacket(echo, me, IPPROTO_TCP, tcpL4(tsl::kTcpEchoPort, tcpPort, 0x02), mark, 7)));
    ::close(raw);
    if (stopped) {
      // The service ends: whatever the daemon read before, it wrote nothing in.
      EXPECT_EQ(scene.daemonExit(15s), std::optional<int>(1)) << scene.daemonLog();
      const std::string log = scene.daemonLog();
      EXPECT_NE(log.find("tamseld stopping: its socket monitor stopped (poll: "), std::string::npos)
          << log;
      EXPECT_FALSE(scene.tamseldPid().has_value());
    } else {
      ASSERT_GE(before, 0);
      EXPECT_TRUE(systest::waitFor([&] { return refusedOrDropped(scene) > before; }, 5s))
          << scene.admin("stats");
    }
    // Never on the device unless the kernel's gate refused it there.
    if (stopped || statOf(scene, "kernel_refused") <= 0) EXPECT_EQ(reached(), 0);
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    ::close(listener);
    ASSERT_TRUE(cli.ok("nft delete table ip tslunknown"));
    if (!stopped) {
      // Checked again, and found gone (its handshake never told, as the lookups failed), the
      // flood still going on.
      if (!flooded) ASSERT_EQ(scene.admin("restore-monitor-lookups"), "0");
      EXPECT_TRUE(client->waitFor(
          [](auto& r) {
            const std::string tcp = std::string(tsl::kEchoIP) + ":7001 ";
            return countLog(r, tcp + "closed") + countLog(r, tcp + "connect error") == 1;
          },
          5s))
          << logs(client->records());
    }
  }
}

// A piece of an IPv4 packet made by ipPacket: `len` bytes of what follows its header from `from`
// (a multiple of 8), flagged as more to come or not.
Bytes fragmentOf(const Bytes& packet, size_t from, size_t len, bool more) {
  Bytes f(packet.begin(), packet.begin() + 20);
  f.insert(f.end(), packet.begin() + 20 + static_cast<std::ptrdiff_t>(from),
           packet.begin() + 20 + static_cast<std::ptrdiff_t>(from + len));
  put16(f, 2, static_cast<uint16_t>(f.size()));
  put16(f, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | from / 8));
  return f;
}

// A UDP header and `text`, without a checksum.
Bytes udpWith(uint16_t sport, uint16_t dport, const std::string& text) {
  Bytes u = udpL4(sport, dport, text.size());
  std::memcpy(&u[8], text.data(), text.size());
  return u;
}

// A counter of the namespace's IP statistics ("ReasmReqds": fragments the kernel took in).
long ipStat(const systest::Netns& ns, const std::string& name) {
  std::istringstream in(ns.sh("cat /proc/net/snmp").output);
  std::string names, values;
  while (std::getline(in, names) && names.rfind("Ip: ", 0) != 0) {
  }
  std::getline(in, values);
  std::istringstream n(names), v(values);
  std::string key, value;
  while (n >> key && v >> value)
    if (key == name) return std::atol(value.c_str());
  return -1;
}

// The kernel reassembles by addresses, id and protocol whatever interface a fragment came in on,
// so an entrance's fragment written to the filter's device could complete a datagram a server
// began over the network, to a port the host's firewall closes. A server R that a carried flow
// goes to (the echo server) sends a first fragment straight to a local service's port; the
// entrance sends fragments of the same id. Only whole datagrams the filter checked go in: R's
// datagram is never completed (the service gets nothing, the kernel reassembles nothing, and
// takes in no fragment but R's), a fragmented answer to the carried flow comes in whole, and
// overlapping pieces are refused. Each case ends with a whole answer through the entrance, which
// comes in after whatever the case let in.
TEST_F(TamselInjection, OnlyWholeCheckedDatagramsComeFromFragments) {
  const auto& cli = scene.cli();
  ASSERT_TRUE(closeTheFirewall());
  const std::string me = tsl::kClientIP, echo = tsl::kEchoIP;
  constexpr uint16_t kEchoPort = tsl::kOtherUdpEchoPort, kService = 5555;
  pushGameRules({"*|" + echo + "|" + std::to_string(kEchoPort) + "|udp"});
  // The path is there before the first datagram, which is sent once.
  ASSERT_EQ(client->installPath(kOffset), 0);

  // The user's socket (this process is listed), its flow carried and answered; and root's service
  // on a port the firewall closes.
  int user = -1, service = -1;
  {
    systest::Netns::Enter in(cli);
    ASSERT_TRUE(in.entered());
    user = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    service = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  ASSERT_GE(user, 0);
  ASSERT_GE(service, 0);
  timeval tv{10, 0};  // a safety net: each receive below awaits a datagram that must come
  ::setsockopt(user, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kService);
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip4(echo);
  to.sin_port = htons(kEchoPort);
  ASSERT_EQ(::connect(user, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto receive = [&] {
    char b[2048];
    ssize_t n = ::recv(user, b, sizeof b, 0);
    return n < 0 ? std::string("(nothing: ") + std::strerror(errno) + ")"
                 : std::string(b, static_cast<size_t>(n));
  };
  ASSERT_EQ(::send(user, "hello", 5, 0), 5);
  ASSERT_EQ(receive(), "hello") << logs(client->records());
  sockaddr_in mine{};
  socklen_t ml = sizeof mine;
  ASSERT_EQ(::getsockname(user, reinterpret_cast<sockaddr*>(&mine), &ml), 0);
  const uint16_t port = ntohs(mine.sin_port);
  uint16_t filterPort = 0;
  for (auto& f : scene.relayFrames()) {
    auto in = f.incoming && f.type == 400 ? tsl::innerOf(f) : std::nullopt;
    if (in && in->protocol == IPPROTO_UDP && in->srcPort == port)
      filterPort = static_cast<uint16_t>(std::atoi(f.peer.substr(f.peer.find(':') + 1).c_str()));
  }
  ASSERT_NE(filterPort, 0) << "the flow was not carried";

  int raw = -1, rawR = -1;
  {
    systest::Netns::Enter in(scene.ent());
    ASSERT_TRUE(in.entered());
    raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  {
    systest::Netns::Enter in(scene.srv());
    ASSERT_TRUE(in.entered());
    rawR = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0) << std::strerror(errno);
  ASSERT_GE(rawR, 0) << std::strerror(errno);
  auto refusedSoFar = [&] { return statOf(scene, "injected_refused"); };

  // 48 bytes after the IP header (the UDP header and 40 of text): a first piece of 24 and a last
  // one of 24. Pieces carry more than 8 bytes: the filter takes no shorter frame.
  struct Piece {
    size_t from, len;
    bool more;
  };
  constexpr Piece kFirst{0, 24, true}, kLast{24, 24, false};
  struct Case {
    const char* what;
    bool direct;                  // R's first fragment to the service, over the network
    std::vector<Piece> entrance;  // pieces of an answer to the user's flow, through the entrance
    bool delivered;               // the answer reaches the user's socket
    int refused;
  } cases[] = {
      {"R's first fragment direct, the entrance's last", true, {kLast}, false, 0},
      // The entrance's first piece is a duplicate of R's to the kernel, which would keep R's.
      {"R's first fragment direct, the entrance's first and last", true, {kFirst, kLast}, true, 0},
      {"an answer in three pieces, the last first",
       false,
       {{32, 16, false}, {0, 16, true}, {16, 16, true}},
       true,
       0},
      {"overlapping pieces", false, {{0, 24, true}, {16, 32, false}}, false, 1},
  };
  const long reassembledBefore = ipStat(cli, "ReasmOKs"), takenBefore = ipStat(cli, "ReasmReqds");
  ASSERT_GE(reassembledBefore, 0);
  long direct = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto id = static_cast<uint16_t>(32000 + i);
    const std::string text = "answer " + std::to_string(i) + std::string(32, 'x');
    const std::string forService = std::string("for root's service ") + std::string(21, 'r');
    ASSERT_EQ(text.size(), 40u);
    ASSERT_EQ(forService.size(), 40u);
    if (c.direct) {
      const long taken = ipStat(cli, "ReasmReqds");
      Bytes theirs = ipPacket(echo, me, IPPROTO_UDP, udpWith(kEchoPort, kService, forService), id);
      Bytes first = fragmentOf(theirs, kFirst.from, kFirst.len, true);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = ip4(me);
      ASSERT_EQ(::sendto(rawR, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                         sizeof dst),
                static_cast<ssize_t>(first.size()))
          << std::strerror(errno);
      ++direct;
      // The kernel holds it before the entrance's pieces come.
      ASSERT_TRUE(systest::waitFor([&] { return ipStat(cli, "ReasmReqds") > taken; }, 5s));
    }
    const int refused = refusedSoFar();
    Bytes answer = ipPacket(echo, me, IPPROTO_UDP, udpWith(kEchoPort, port, text), id);
    for (const Piece& p : c.entrance)
      EXPECT_TRUE(sendAsEntrance(raw, tsl::kEntranceIP, filterPort,
                                 fragmentOf(answer, p.from, p.len, p.more)));
    const std::string end = "end of case " + std::to_string(i);
    EXPECT_TRUE(sendAsEntrance(raw, tsl::kEntranceIP, filterPort,
                               ipPacket(echo, me, IPPROTO_UDP, udpWith(kEchoPort, port, end))));
    if (c.delivered) {
      EXPECT_EQ(receive(), text);
    }
    EXPECT_EQ(receive(), end);
    char b[64];
    EXPECT_LT(::recv(service, b, sizeof b, 0), 0);
    EXPECT_EQ(refusedSoFar() - refused, c.refused);
  }
  // Every datagram that came through the device came whole: the kernel took in R's pieces alone
  // and completed none.
  EXPECT_EQ(ipStat(cli, "ReasmReqds") - takenBefore, direct);
  EXPECT_EQ(ipStat(cli, "ReasmOKs"), reassembledBefore);
  for (int fd : {raw, rawR, user, service}) ::close(fd);
}

// A killed daemon's leftovers are put back by the next unload: no chain, the reverse-path
// setting, an empty run folder.
TEST_F(TamselSystem, UnloadAfterAKillRestoresTheMachine) {
  pushGameRules();
  ASSERT_EQ(scene.game("tslgame", {"--udp", kUdpEcho}).status, 0);
  auto pid = scene.tamseldPid();
  ASSERT_TRUE(pid);
  const auto& cli = scene.cli();
  // Only the device is loosened.
  ASSERT_EQ(cli.sh("sysctl -n net.ipv4.conf.all.rp_filter net.ipv4.conf.tamsel0.rp_filter").output,
            "1\n2\n");
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(systest::waitFor([&] { return ::kill(*pid, 0) != 0; }, 5s));
  client->close();
  // As an earlier release, killed, left "all" loosened and its value noted.
  ASSERT_TRUE(cli.ok("sysctl -qw net.ipv4.conf.all.rp_filter=2 && printf 1 > " + scene.runDir() +
                     "/rp_filter.saved"));
  ASSERT_NE(cli.sh("nft list ruleset 2>/dev/null | grep -c tamsel").output, "0\n");

  EXPECT_EQ(scene.unload(), 0);
  EXPECT_EQ(cli.sh("nft list ruleset 2>/dev/null | grep -c tamsel").output, "0\n");
  EXPECT_EQ(cli.sh("sysctl -n net.ipv4.conf.all.rp_filter").output, "1\n");
  EXPECT_EQ(systest::sh("ls -A " + scene.runDir()).output, "");
  EXPECT_EQ(scene.unload(), 0);  // nothing left: still no failure
}

// After the daemon is killed, traffic flows untouched by the chains it left; the next load
// flushes them.
TEST_F(TamselSystem, KilledDaemonLeavesTrafficFlowingAndNextLoadFlushes) {
  pushGameRules();
  ASSERT_EQ(scene.game("tslgame", {"--udp", kUdpEcho}).status, 0);
  auto pid = scene.tamseldPid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(systest::waitFor([&] { return ::kill(*pid, 0) != 0; }, 5s));
  client->close();
  ASSERT_EQ(scene.cli().sh("nft list table ip tamsel 2>/dev/null | grep -c 'jump out$'").output,
            "1\n");

  size_t tunnelled = framesTo(tsl::kEchoIP, IPPROTO_UDP).size();
  auto run = scene.game("tslgame", {"--udp", kUdpEcho, "--tcp", kTcpEcho, "--ping", tsl::kEchoIP});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(framesTo(tsl::kEchoIP, IPPROTO_UDP).size(), tunnelled);

  ASSERT_EQ(scene.load(), 0);
  const auto& cli = scene.cli();
  auto jumps = [&] {
    return cli.sh("nft list table ip tamsel 2>/dev/null | grep -cE 'jump (out|in)$'").output;
  };
  // The stale hooks are gone; the master switch adds them again, the session's end removes them.
  EXPECT_EQ(jumps(), "0\n");
  EXPECT_EQ(cli.sh("nft list tables 2>/dev/null | grep -cx 'table ip tamsel'").output, "1\n");
  tsl::FilterClient again(scene.runDir());
  ASSERT_EQ(again.connect(), 0);
  ASSERT_EQ(again.on(KCTL_ENABLE_INTERCEPT), 0);
  EXPECT_EQ(jumps(), "2\n");
  ASSERT_EQ(again.on(KCTL_DISABLE_INTERCEPT), 0);
  EXPECT_EQ(jumps(), "0\n");
  ASSERT_EQ(again.on(KCTL_ENABLE_INTERCEPT), 0);
  again.close();
  EXPECT_TRUE(systest::waitFor([&] { return jumps() == "0\n"; }, 5s));
  // The reverse-path setting the killed daemon loosened comes back with the next stop.
  ASSERT_TRUE(systest::waitFor([&] { return scene.unload() == 0; }, 5s));
  EXPECT_EQ(cli.sh("sysctl -n net.ipv4.conf.all.rp_filter").output, "1\n");
  EXPECT_EQ(cli.sh("nft list ruleset 2>/dev/null | grep -c tamsel").output, "0\n");
}

// A filter loaded for an ordinary user (as zandrel loads it for its caller) serves that user's
// traffic only: no other user's packet is queued, redirected or held by the daemon. A caching
// stub of another user runs on 127.0.0.54, asking the resolver the games ask.
class TamselUserFilter : public TamselSystem {
 protected:
  static constexpr uid_t kUser = 4231, kOtherUser = 4232;
  static constexpr char kOtherStub[] = "127.0.0.54";

  void SetUp() override {
    TamselSystem::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(reloadFor(kUser));
    ASSERT_TRUE(scene.cli().ok("sysctl -qw net.ipv4.ip_unprivileged_port_start=0"));
    systest::SpawnOptions o;
    o.netns = &scene.cli();
    o.uid = kOtherUser;
    stub = systest::Process::spawn({tsl::Scene::serversProgram(), "--forward",
                                    std::string(kOtherStub) + ":53=" + tsl::kAskedDNS + ":53"},
                                   o);
    ASSERT_TRUE(
        systest::waitFor([&] { return stub.log().find("serving") != std::string::npos; }, 10s))
        << stub.log();
  }

  // Packets the chains queued so far: queries (output) and answers (input, from any interface).
  struct Queued {
    long queries = 0, answers = 0;
  };
  Queued queued() const {
    auto sum = [&](const std::string& chain, const std::string& match) {
      auto r =
          scene.cli().sh("nft list chain ip tamsel " + chain + " 2>/dev/null | grep -- '" + match +
                         "' | sed -E 's/.*counter packets ([0-9]+) .*/\\1/' | "
                         "awk '{s += $1} END {print s + 0}'");
      return r.ok() ? std::atol(r.output.c_str()) : -1;
    };
    return {sum("out", "udp dport 53 counter"), sum("in", "goto queue_in")};
  }

  // A lookup of `uid`'s from a socket bound to the client's uplink on port 45054, while the user's
  // own socket, bound to tamsel0 on the same address and port (sockets bound to different
  // devices may share them), asked the same resolver with the id the lookup then uses, a moment
  // before: the lookup's result as the test game prints it. The user's socket gets nothing.
  std::string lookupBesideAPlantedSocket(uid_t uid, const char* server, const std::string& name) {
    const auto& cli = scene.cli();
    constexpr uint16_t kPort = 45054, kId = 0x4d2e;
    // What leaves by tamsel0 for port 53: counted once the daemon decided the user's query.
    if (!cli.ok("nft add table ip tslplant && nft add chain ip tslplant post "
                "'{ type filter hook postrouting priority 0; }' && "
                "nft add rule ip tslplant post oifname tamsel0 udp dport 53 counter"))
      return "setup failed";
    struct Drop {
      const systest::Netns& cli;
      ~Drop() { cli.ok("nft delete table ip tslplant"); }
    } drop{cli};
    auto leftByTheDevice = [&] {
      return cli
          .sh("nft list chain ip tslplant post | sed -nE 's/.*counter packets ([0-9]+) .*/\\1/p'")
          .output;
    };
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = ip4(server);
    const int asker = boundSocketOf(cli, uid, SOCK_DGRAM, kPort, tsl::kClientIP, "c0");
    const int planted = boundSocketOf(cli, kUser, SOCK_DGRAM, kPort, tsl::kClientIP, "tamsel0");
    struct Close {
      int a, b;
      ~Close() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
      }
    } close{asker, planted};
    if (asker < 0 || planted < 0 ||
        ::connect(asker, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::connect(planted, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return std::string("sockets failed: ") + std::strerror(errno);
    const auto first = tsl::dnsQuery(kId, "elsewhere.example.test");
    if (::send(planted, first.data(), first.size(), 0) < 0) return "planted send failed";
    if (!systest::waitFor([&] { return leftByTheDevice() == "1\n"; }, 5s))
      return "the planted query never left: " + leftByTheDevice();
    const auto query = tsl::dnsQuery(kId, name);
    if (::send(asker, query.data(), query.size(), 0) < 0) return "send failed";
    pollfd p{asker, POLLIN, 0};
    uint8_t buf[1500];
    ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::recv(asker, buf, sizeof buf, 0) : -1;
    std::string out = "dns " + name;
    if (n >= 12 && buf[0] == (kId >> 8) && buf[1] == (kId & 0xff))
      out += " rcode=" + std::to_string(buf[3] & 0x0f) + " from " + server +
             " a=" + tsl::answerAddresses(buf, static_cast<size_t>(n)) + "\n";
    else
      out += " fail no answer\n";
    if (::recv(planted, buf, sizeof buf, 0) >= 0) out += "the planted socket got an answer\n";
    return out;
  }

  systest::Process stub;
};

// Whose lookup a DNS rule redirects, asked directly or through another user's stub: only the
// served user's own query to a resolver (from an AF_INET socket, or from a dual-stack AF_INET6
// one connected to the resolver's IPv4-mapped address); every other lookup reaches the resolver
// asked and gets its answer, and none of its packets is queued, its answer included: also when
// it asks from the very port the user asked from a moment before (an answer is queued only for a
// query the daemon let on, with its id, from the resolver it went to), and when the user's socket
// bound to tamsel0 on its address and port asked with its id first (the kernel hands the answer
// to the socket bound to the device it comes in on, and the daemon asks as it does: another
// user's socket bound to a device on the port leaves the user's query alone, unnoted).
TEST_F(TamselUserFilter, OnlyTheServedUsersQueriesAreRedirected) {
  ASSERT_EQ(client->dnsRule(tsl::kRuleDNS, "game.example.test"), 0);
  ASSERT_EQ(client->on(KCTL_ENABLE_INTERCEPT_DNS), 0);
  ASSERT_EQ(client->on(KCTL_ENABLE_INTERCEPT), 0);
  ASSERT_NE(scene.cli()
                .sh("nft list chain ip tamsel output")
                .output.find("meta skuid " + std::to_string(kUser) + " goto out"),
            std::string::npos);
  const std::string asker = std::string(tsl::kClientIP) + ":45053";
  struct Case {
    const char* who;
    uid_t uid;
    const char* server;
    bool redirected;
    std::vector<std::string> how = {};  // before the query: where from
    const char* ask = "--dns";
    bool planted = false;  // beside the user's socket (lookupBesideAPlantedSocket)
  };
  const Case cases[] = {
      {"the user, to a resolver", kUser, tsl::kAskedDNS, true},
      {"the user, from a dual-stack socket to the resolver's IPv4-mapped address",
       kUser,
       tsl::kAskedDNS,
       true,
       {},
       "--dns-mapped"},
      {"another user, to a resolver", kOtherUser, tsl::kAskedDNS, false},
      {"root, to a resolver", 0, tsl::kAskedDNS, false},
      {"another user, through its stub", kOtherUser, kOtherStub, false},
      // The stub's own query upstream is its user's: DNS rules there need root's filter.
      {"the user, through another user's stub", kUser, kOtherStub, false},
      // A port the user asked from a moment before (its socket closed since): the answer to the
      // other user's query from there is not the user's.
      {"the user, from port 45053", kUser, tsl::kAskedDNS, true, {"--from", asker}},
      {"another user, from the port the user just asked from",
       kOtherUser,
       tsl::kAskedDNS,
       false,
       {"--from", asker}},
      {"root, from that port", 0, tsl::kAskedDNS, false, {"--from", asker}},
      {"the user, from that port again", kUser, tsl::kAskedDNS, true, {"--from", asker}},
      {"another user, bound to its uplink, the user's socket bound to tamsel0 on its port first",
       kOtherUser,
       tsl::kAskedDNS,
       false,
       {},
       "--dns",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const Queued before = queued();
    const size_t ruleAsked = countLines(scene.serverLog(), "dns 203.0.113.54:53 from");
    const size_t asked = countLines(scene.serverLog(), "dns 203.0.113.53:53 from");
    std::string output;
    if (c.planted) {
      output = lookupBesideAPlantedSocket(c.uid, c.server, "game.example.test");
    } else {
      std::vector<std::string> args = c.how;
      args.insert(args.end(), {c.ask, c.server, "game.example.test"});
      auto run = scene.game("tslgame", args, c.uid);
      ASSERT_EQ(run.status, 0) << run.output;
      output = run.output;
    }
    // The answer comes from the address asked, with the rule's resolver's record or the asked
    // one's.
    const std::string answer = std::string("dns game.example.test rcode=0 from ") + c.server +
                               " a=" + (c.redirected ? tsl::kLearntIP : "203.0.113.99");
    EXPECT_EQ(countLines(output, answer), 1u) << output;
    EXPECT_EQ(output.find("planted socket got"), std::string::npos) << output;
    const Queued after = queued();
    EXPECT_EQ(countLines(scene.serverLog(), "dns 203.0.113.54:53 from") - ruleAsked,
              c.redirected ? 1u : 0u);
    EXPECT_EQ(countLines(scene.serverLog(), "dns 203.0.113.53:53 from") - asked,
              c.redirected ? 0u : 1u);
    if (c.redirected) {
      EXPECT_GE(after.queries - before.queries, 1);
      EXPECT_GE(after.answers - before.answers, 1);
    } else {
      // The user's own planted query alone.
      EXPECT_EQ(after.queries - before.queries, c.planted ? 1 : 0);
      EXPECT_EQ(after.answers, before.answers);
    }
  }
}

// With the served user's filter on and its daemon stopped (as a frozen cgroup would hold it),
// another user's lookup and TCP connection complete; the user's own traffic goes on once the
// daemon runs again.
TEST_F(TamselUserFilter, AnotherUsersTrafficNeverWaitsOnAStoppedDaemon) {
  ASSERT_EQ(client->dnsRule(tsl::kRuleDNS, "game.example.test"), 0);
  ASSERT_EQ(client->on(KCTL_ENABLE_INTERCEPT_DNS), 0);
  pushGameRules();
  auto pid = scene.tamseldPid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*pid};
  const Queued before = queued();
  auto other = scene.game(
      "tslgame",
      {"--dns", tsl::kAskedDNS, "game.example.test", "--tcp", kTcpEcho, "--udp", kUdpEcho},
      kOtherUser);
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(
      countLines(other.output, "dns game.example.test rcode=0 from 203.0.113.53 a=203.0.113.99"),
      1u)
      << other.output;
  EXPECT_EQ(countLines(other.output, "tcp " + kTcpEcho + " ok"), 1u) << other.output;
  const Queued after = queued();
  EXPECT_EQ(after.queries, before.queries);
  EXPECT_EQ(after.answers, before.answers);
  EXPECT_TRUE(framesTo(tsl::kEchoIP, IPPROTO_TCP).empty());

  ASSERT_EQ(::kill(*pid, SIGCONT), 0);
  auto mine = scene.game("tslgame",
                         {"--dns", tsl::kAskedDNS, "game.example.test", "--udp", kUdpEcho}, kUser);
  EXPECT_EQ(mine.status, 0) << mine.output;
  EXPECT_EQ(countLines(mine.output, "dns game.example.test rcode=0 from 203.0.113.53 a=" +
                                        std::string(tsl::kLearntIP)),
            1u)
      << mine.output;
  EXPECT_GE(framesTo(tsl::kEchoIP, IPPROTO_UDP).size(), 1u);
}

// A listed connection of the served user closed by its program with most of its data unsent: the
// rest of the data and the FIN leave after the socket lost its file (no user for meta skuid), and
// still go through the relay, none of them direct. The server reads every byte, then the end.
TEST_F(TamselUserFilter, ClosedConnectionsLastSegmentsTravelThroughTheRelay) {
  const std::string sink = at(tsl::kEchoIP, tsl::kTcpSinkPort);
  const auto& cli = scene.cli();
  // Whatever leaves the client for the sink outside the tunnel (whose frames are UDP).
  ASSERT_TRUE(cli.ok(
      "nft add table ip tsltest && nft add chain ip tsltest post "
      "'{ type filter hook postrouting priority 0; }' && "
      "nft add rule ip tsltest post ip daddr " +
      std::string(tsl::kEchoIP) + " tcp dport " + std::to_string(tsl::kTcpSinkPort) + " counter"));
  auto direct = [&] {
    auto r =
        cli.sh("nft list chain ip tsltest post | sed -nE 's/.*counter packets ([0-9]+) .*/\\1/p'");
    return r.ok() ? r.output : "?";
  };
  ASSERT_EQ(direct(), "0\n");
  pushGameRules();

  constexpr long kBytes = 262144;
  auto run =
      scene.game("tslgame", {"--send-bytes", std::to_string(kBytes), "--tcp-send", sink}, kUser);
  ASSERT_EQ(run.status, 0) << run.output;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(run.output, m, std::regex("tcp-send \\S+ ok sent=(\\d+) unsent=(\\d+)")))
      << run.output;
  EXPECT_EQ(std::stol(m[1]), kBytes);
  // Else every byte left while the socket had its file, and this shows nothing.
  EXPECT_GT(std::stol(m[2]), 0) << run.output;

  // The sink's line comes with the FIN, the client's last segment (the sink keeps its side open).
  auto sinkLine = [&] {
    std::istringstream in(scene.serverLog());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("sink " + sink + " from ", 0) == 0) return line;
    return std::string();
  };
  ASSERT_TRUE(systest::waitFor([&] { return !sinkLine().empty(); }, 20s))
      << "server: " << scene.serverLog() << "\nsent direct: " << direct();
  EXPECT_TRUE(std::regex_match(sinkLine(), std::regex(".* from 192\\.0\\.2\\.[0-9]+:[0-9]+ bytes=" +
                                                      std::to_string(kBytes) + " end")))
      << sinkLine();
  EXPECT_EQ(direct(), "0\n");
  size_t fins = 0;
  for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_TCP)) {
    auto in = tsl::innerOf(f);
    if (in->dstPort != tsl::kTcpSinkPort || in->packet.empty()) continue;
    size_t hl = static_cast<size_t>(in->packet[0] & 0x0f) * 4;
    fins += in->packet.size() >= hl + 20 && (in->packet[hl + 13] & 0x01) != 0;
  }
  EXPECT_GE(fins, 1u);
}

// A TCP connection of another user's, or of root's, is never queued nor carried by a user's
// filter, on whatever four fields. First the served user's unlisted program (this process, as the
// user) sends a SYN on exactly the victim's fields and closes at once (the chain used to note such
// fields for its user); in half the rows the user's listed game then holds a connection carried
// through the relay on the same ports from tamsel0's address (169.254.255.1, which any user may
// bind). The victim's connection completes directly; no frame with its ports reaches the relay;
// none of its packets is queued (its SYN, its data, its FIN, nor the last ACK its socket sends
// once it has lost its file); the set of carried connections holds only the user's. In the last
// row the user's listed game carried a connection on the victim's very fields and reset it while
// the daemon read no socket's end (as when the kernel drops destroy events): the victim's
// TIME_WAIT on those fields is not that connection's (another socket cookie), so the daemon keeps
// none of it and takes none of its segments; the first of them, queued on the fields the daemon
// still held, takes the fields out of the set.
TEST_F(TamselUserFilter, AnotherUsersConnectionIsNeverQueuedNorCarried) {
  pushGameRules();
  const auto& cli = scene.cli();
  auto queuedSoFar = [&] { return queuedInAll(cli); };
  auto framesFrom = [&](const std::string& src, uint16_t port) {
    size_t n = 0;
    for (const auto& f : framesTo(tsl::kEchoIP, IPPROTO_TCP)) {
      auto in = tsl::innerOf(f);
      n += in && in->src == src && in->srcPort == port;
    }
    return n;
  };
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(tsl::kTcpEchoPort);
  server.sin_addr.s_addr = ip4(tsl::kEchoIP);
  struct Row {
    const char* what;
    uid_t victim;
    bool held;
    bool resetUnseen = false;  // the user's carried connection on its fields, reset unseen
  } rows[] = {
      {"another user, nothing of the user's on its ports", kOtherUser, false},
      {"another user, the user's connection carried on its ports", kOtherUser, true},
      {"root, nothing of the user's on its ports", 0, false},
      {"root, the user's connection carried on its ports", 0, true},
      {"another user, on the fields of the user's connection reset unseen", kOtherUser, false,
       true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    const auto port = static_cast<uint16_t>(41000 + i);
    // The user's SYN on the victim's very fields, its socket closed at once. Aborted, not closed:
    // on a busy machine the handshake may complete before the close, and an orderly close would
    // leave the fields in TIME_WAIT, where the victim could not bind them.
    const long planted = queuedSoFar();
    int plant = boundSocketOf(cli, kUser, SOCK_STREAM, port, tsl::kClientIP);
    ASSERT_GE(plant, 0) << std::strerror(errno);
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(plant, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ASSERT_NE(::connect(plant, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    ::close(plant);
    ASSERT_TRUE(systest::waitFor([&] { return queuedSoFar() > planted; }, 5s));
    systest::Process held;
    if (r.held) {
      held = scene.startGame("tslgame",
                             {"--keep", "--from", "169.254.255.1:" + std::to_string(port), "--tcp",
                              kTcpEcho, "--pause"},
                             kUser);
      ASSERT_TRUE(
          systest::waitFor([&] { return held.log().find("paused") != std::string::npos; }, 10s))
          << held.log();
      ASSERT_EQ(countLines(held.log(), "tcp " + kTcpEcho + " ok"), 1u) << held.log();
      EXPECT_GE(framesFrom("169.254.255.1", port), 1u);
    }
    struct Release {
      const tsl::Scene* scene = nullptr;
      ~Release() {
        if (scene) scene->admin("release-destroy-events");
      }
    } release;
    size_t usersFrames = 0;
    if (r.resetUnseen) {
      ASSERT_EQ(scene.admin("hold-destroy-events"), "0");
      release.scene = &scene;
      auto reset = scene.game(
          "tslgame", {"--from", at(tsl::kClientIP, port), "--close", "reset", "--tcp", kTcpEcho},
          kUser);
      ASSERT_EQ(reset.status, 0) << reset.output;
      usersFrames = framesFrom(tsl::kClientIP, port);
      ASSERT_GE(usersFrames, 1u);
    } else {
      // Settled: the user's packets so far are all counted. (Not in the reset row: the monitor's
      // next look would find the reset connection gone before the victim comes.)
      std::this_thread::sleep_for(200ms);
    }
    const long before = queuedSoFar();

    int v = boundSocketOf(cli, r.victim, SOCK_STREAM, port, tsl::kClientIP);
    ASSERT_GE(v, 0) << std::strerror(errno) << "\n" << cli.sh("ss -Htanpeo 2>&1").output;
    const int rc = ::connect(v, reinterpret_cast<sockaddr*>(&server), sizeof server);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pollfd p{v, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(v, SOL_SOCKET, SO_ERROR, &err, &len);
    ASSERT_EQ(err, 0) << std::strerror(err);
    const std::string line = "the victim's line " + std::to_string(i) + "\n";
    ASSERT_EQ(::send(v, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    std::string echo;
    char b[256];
    while (echo.size() < line.size()) {
      pollfd in{v, POLLIN, 0};
      if (::poll(&in, 1, 5000) != 1) break;
      ssize_t n = ::recv(v, b, sizeof b, 0);
      if (n <= 0) break;
      echo.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(echo, line);
    ::close(v);
    // The server closes on the victim's FIN; the victim's last ACK then leaves from a socket
    // without a file, which goes to TIME_WAIT.
    EXPECT_TRUE(systest::waitFor(
        [&] {
          return !cli.sh("ss -Htan state time-wait '( sport = :" + std::to_string(port) +
                         " )' | grep -F 198.51.100.1")
                      .output.empty();
        },
        5s));
    std::this_thread::sleep_for(200ms);

    if (r.resetUnseen) {
      // At most the victim's first segment without a socket file, on fields the daemon still
      // held for the user; it is never carried, and the fields leave the set at once.
      EXPECT_LE(queuedSoFar() - before, 1);
      release.scene = nullptr;
      ASSERT_EQ(scene.admin("release-destroy-events"), "0");
    } else {
      EXPECT_EQ(queuedSoFar(), before);
    }
    EXPECT_EQ(framesFrom(tsl::kClientIP, port), usersFrames);
    EXPECT_GE(countLines(scene.serverLog(),
                         "tcp " + kTcpEcho + " from 198.51.100.1:" + std::to_string(port)),
              1u);
    const std::string carried = cli.sh("nft list set ip tamsel tamsel_user_tcp 2>&1").output;
    EXPECT_EQ(carried.find("198.51.100.1 . " + std::to_string(port)), std::string::npos) << carried;
    if (r.held) {
      EXPECT_NE(carried.find("169.254.255.1 . " + std::to_string(port)), std::string::npos)
          << carried;
      held.signal(SIGUSR1);
      EXPECT_EQ(held.wait(10s), std::optional<int>(0)) << held.log();
    }
  }
}

}  // namespace
