// The game variant against the game-service stand-in, the relay and the log sink on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "Galvent/Logger/GVLogReport.h"
#include "Galvent/Logger/GVLogger.h"
#include "Galvent/Models/GVTunnelOptions.h"
#include "Galvent/Tunnel/Pexara/PexaraPacketProxy.h"
#include "PexaraAPI/PXAOrgServiceEngine.h"
#include "ProxyTestSupport.h"
#include "standin/GameStandin.h"
#include "standin/logsink/LogSink.h"

using namespace flowtest;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

namespace {

// The game service names an entrance's port list "port".
nlohmann::json gameEntrance(const GVEntrance& e) { return {{"ip", e.ip}, {"port", e.ports}}; }

class GameVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GVFlowGroup::setRandomSeed(11);
    ASSERT_TRUE(game.start());
    set_PXAOrgDomain(game.address());
    // The pid in the folder name keeps parallel runs of the suite from sharing or removing each
    // other's folder.
    dir = fs::temp_directory_path() / ("flow-game-" + std::to_string(::getpid()));
    fs::create_directories(dir / "grp");
    GVLogger::setContainerRoot(dir);
    // Log report is off by default. The log-report test calls setOptions(true) again before
    // make().
    setOptions(false);
  }
  void TearDown() override {
    // The proxy exists only if the test called make().
    if (proxy) proxy->stop();
    settle(main.queue());
    set_PXAOrgDomain(std::nullopt);
    game.stop();
    GVTunnelOptions::setCurrentOptions(nullptr);
    fs::remove_all(dir);
  }
  // With groupIdentifier "grp" and errorFile "exit.txt", the exit reason lands in
  // dir/grp/exit.txt, which exitReason() reads back.
  void setOptions(bool logReport) {
    GVTunnelOptions o = GVTunnelOptions::defaultOptions();
    o.groupIdentifier = "grp";
    o.errorFile = "exit.txt";
    o.logReportEnable = logReport;
    GVTunnelOptions::setCurrentOptions(std::make_shared<const GVTunnelOptions>(o));
  }

  // Builds three rules in "vni-array". Rules 11 and 12 share entrance rig.a, exits and level 4, so
  // the tests expect them in one flow group with ids {11, 12}. Rule 13 has level 5 and a second
  // entrance, so it does not join that group. The down limit 65536 + 9 = 65545 is expected to come
  // out as rx 9, and the up limit 8 as tx 8.
  GVQ5Session session() {
    nlohmann::json shared = {{"entrance", {gameEntrance(rig.a)}},
                             {"exits", {{{"addr", "3-7"}, {"nat", "127.0.0.1"}}}},
                             {"traffic_level", 4},
                             {"down_stream_limit", 65536 + 9},
                             {"up_stream_limit", 8}};
    nlohmann::json g1 = shared, g2 = shared, g3 = shared;
    g1["id"] = 11;
    g1["dest"] = {{{"process", "*"}, {"host", "127.0.0.1"}, {"protocol", "UDP,TCP"}}};
    g2["id"] = 12;
    g2["dest"] = {{{"process", "*"}, {"host", "192.0.2.77"}}};
    // A third group on both entrances, one of them shared: its address is routed once.
    g3["id"] = 13;
    g3["entrance"] = {gameEntrance(rig.b), gameEntrance(rig.a)};
    g3["traffic_level"] = 5;
    // Rule 13 has no destinations of its own.
    g3["dest"] = nlohmann::json::array();
    nlohmann::json info = {{"flow_id", 900}, {"vni-array", {g1, g2, g3}}};
    GVQ5Session s;
    s.mac = "02:00:00:00:00:02";
    s.gameId = 321;
    s.appVersion = "1.2.3";
    s.userInfo = PXA_USER_INFO{};
    s.userInfo->uid = 4242;
    s.speedInfo = tq::fromDictionary<PXA_SPEED_START_INFO>(info);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_TRUE(s.speedInfo);
    return s;
  }
  void make() {
    proxy = PexaraPacketProxy::initWithSession(session());
    proxy->setDelegate(delegate);
  }
  // Moves the virtual clock forward by d and runs the main-queue work that comes due.
  void advance(std::chrono::nanoseconds d) { flowtest::advance(clock.clock(), main.queue(), d); }
  std::string exitReason() const {
    std::ifstream in(dir / "grp" / "exit.txt");
    // If the file is missing, the stream fails and this yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the proxy and delegate go first and the main queue
  // and clock outlive everything that schedules on them.
  dispatch::ScopedMainQueue main;
  dispatch::ScopedVirtualClock clock;
  RelayRig rig;
  UdpEcho echo;
  standin::GameStandin game;
  fs::path dir;
  // Collects the packets the proxy hands back out, read through count() and at().
  std::shared_ptr<RecordingProxyDelegate> delegate = std::make_shared<RecordingProxyDelegate>();
  std::shared_ptr<PexaraPacketProxy> proxy;
};

TEST_F(GameVariantTest, SharedGroupReportsOnePathPerTrafficGroup) {
  make();
  auto groups = proxy->flowManager()->flowGroups();
  // Only two groups, because rules 11 and 12 merged.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->ruleIds(), (std::vector<int64_t>{11, 12}));
  // 65545 keeps its low 16 bits: 65545 - 65536 = 9.
  EXPECT_EQ(groups[0]->rx(), 9) << "limits are cut to 16 bits";
  EXPECT_EQ(groups[0]->tx(), 8);
  // Each entrance IP gets one host route, even though rig.a appears in two rules.
  EXPECT_EQ(proxy->blackRoutes(), (std::vector<GVRoute>{{"127.0.0.2", "255.255.255.255"},
                                                        {"127.0.0.3", "255.255.255.255"}}));
  EXPECT_FALSE(proxy->autoProxyDNS());

  proxy->start();
  advance(5s);
  // Three reports from two groups: one path report per rule id, carried in "offset".
  ASSERT_TRUE(main.queue().runUntil([&] { return game.pathReports().size() >= 3; }));
  auto reports = game.pathReports();
  ASSERT_EQ(reports.size(), 3u);
  std::set<std::string> offsets;
  for (auto& r : reports) offsets.insert(r["offset"].get<std::string>());
  EXPECT_EQ(offsets, (std::set<std::string>{"11", "12", "13"}));
  const nlohmann::json* first = nullptr;
  for (auto& r : reports)
    if (r["offset"] == "11") first = &r;
  ASSERT_TRUE(first);
  // Unlike the log-report lines, the path report sends every value as a string.
  EXPECT_EQ((*first)["uid"], "4242");
  EXPECT_EQ((*first)["gameId"], "321");
  EXPECT_EQ((*first)["flowId"], "900");
  EXPECT_EQ((*first)["flowLevel"], "4");
  EXPECT_EQ((*first)["version"], "1.2.3");
  EXPECT_EQ((*first)["result"], "ok");
  const nlohmann::json& info = (*first)["info"];
  ASSERT_TRUE(info.is_array());
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["enterIp"], "127.0.0.2");
  EXPECT_EQ(info[0]["outAddr"], "3-7");
  EXPECT_EQ(info[0]["outIp"], "127.0.0.1");
  // The entrance port reported is the local socket port of the group that owns rule 11.
  EXPECT_EQ(info[0]["enterPort"], groups[0]->socketPort());
  for (const char* key : {"delayA", "delayB", "lostA", "lostB"})
    EXPECT_TRUE(info[0].contains(key)) << key;

  // White UDP reaches the echo through the relay and comes back whole.
  Bytes out = testpkt::udp(kClient, 41000, testpkt::ip("127.0.0.1"), echo.port(), Bytes(64, 3));
  // The echo's reply comes back through the proxy to the delegate, and its checksums must still be
  // valid.
  EXPECT_TRUE(proxy->inputPacket(out));
  ASSERT_TRUE(main.queue().runUntil([&] { return delegate->count() == 1; }));
  EXPECT_TRUE(brevant::verify_checksums(delegate->at(0)));
}

TEST_F(GameVariantTest, HeartbeatCodes) {
  make();
  // Shared pointer captured by value, so the callback holds no reference into this frame.
  auto kicked = std::make_shared<std::vector<TQError>>();
  auto observation = platform::notifications::NotificationCenter::defaultCenter().observe(
      GVPacketProxyServerKickOff, [kicked](const platform::notifications::Notification& n) {
        kicked->push_back(std::any_cast<TQError>(n.object));
      });
  auto beat = [&] {
    size_t before = game.requests().size();
    proxy->doHeartBeat();
    ASSERT_TRUE(main.queue().runUntil([&] { return game.requests().size() > before; }));
    // The answer handled on the main queue.
    ASSERT_TRUE(answersHandled(main.queue()));
  };

  beat();  // code 0
  advance(2s);
  EXPECT_TRUE(kicked->empty());
  auto req = game.lastRequest("/api/user/heartbeat");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->params["uid"], "4242");
  EXPECT_EQ(req->params["mac"], "02:00:00:00:00:02");

  // Code 7 must produce exactly one kick-off notification, delayed by 1 s, and an exit reason
  // containing "Error: ".
  game.setCode("/api/user/heartbeat", 7, "kicked");
  beat();
  advance(999ms);
  // 999 ms plus 1 ms pins the delay to exactly one second.
  EXPECT_TRUE(kicked->empty()) << "the kick-off waits one second";
  advance(1ms);
  ASSERT_EQ(kicked->size(), 1u);
  EXPECT_EQ(kicked->at(0).code, 7);
  EXPECT_NE(exitReason().find("Error: "), std::string::npos) << exitReason();

  // No answer at all (nothing listens): only logged.
  set_PXAOrgDomain("127.0.0.1:1");
  proxy->doHeartBeat();
  ASSERT_TRUE(answersHandled(main.queue()));  // the refused connection's failure
  advance(2s);
  EXPECT_EQ(kicked->size(), 1u);
}

TEST_F(GameVariantTest, TrafficLinesForTCPAndUDPWithLogReport) {
  // The report goes to its fixed port. A loopback address of this process's own keeps another
  // run of this suite beside it from holding that port there.
  const std::string host = processLoopback(5);
  std::optional<standin::logsink::LogSink> listening;
  try {
    listening.emplace(host, GVLogReport::kDefaultLogPort);
  } catch (const std::runtime_error&) {
    // The sink constructor throws runtime_error when it cannot bind, so the test is skipped
    // instead of failing.
    GTEST_SKIP() << host << ":" << GVLogReport::kDefaultLogPort << " is taken on this machine";
  }
  auto& sink = *listening;
  GVLogReport::setDefaultLogHost(host);
  // The proxy is made after the host and the claim reset, so it picks up this sink.
  GVPacketProxy::resetLogStreamClaim();
  setOptions(true);
  make();
  proxy->start();
  advance(5s);
  EXPECT_TRUE(proxy->inputPacket(udpTo("127.0.0.1", 5000)));
  EXPECT_TRUE(proxy->inputPacket(testpkt::tcp(kClient, 40002, testpkt::ip("127.0.0.1"), 5001)));
  // ICMP to the second rule's host must not produce a traffic line.
  EXPECT_TRUE(proxy->inputPacket(testpkt::icmp_echo(kClient, testpkt::ip("192.0.2.77"))));
  // One upload pass on the report's clock.
  for (int i = 0; i < 3 && sink.texts().size() < 2; ++i) {
    advance(GVLogReport::kPassInterval);
    sink.waitForLines(2, 3s);
  }
  auto lines = sink.texts();
  ASSERT_EQ(lines.size(), 2u);
  std::string all = lines[0] + "\n" + lines[1];
  EXPECT_NE(all.find("[UDP] host: 127.0.0.1:5000, domain: , flow_id: 900"), std::string::npos)
      << all;
  EXPECT_NE(all.find("[TCP] host: 127.0.0.1:5001"), std::string::npos) << all;
  EXPECT_EQ(all.find("192.0.2.77"), std::string::npos) << "no line for ICMP";
  // With allow_exceptions false, bad JSON parses to a discarded value, so the is_object check
  // reports it instead of throwing.
  auto line = nlohmann::json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(line.is_object()) << lines[0];
  // Here uid and gid are numbers, not the strings of the path reports.
  EXPECT_EQ(line["uid"], 4242);
  EXPECT_EQ(line["gid"], 321);
  EXPECT_EQ(line["version"], "1.2.3");
}

}  // namespace
