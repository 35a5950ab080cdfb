// Path probing against the stand-in relay on loopback addresses, the reading of type-301
// answers, the order of the measured list, the best path per flow group and the report that the
// older-service stand-in receives.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Galvent/Tunnel/Base/Q5Protocol.h"
#include "OlderTestSupport.h"
#include "gelmora/General/Helper/TsSystemInformation.h"
#include "gelmora/Service/Speed/Timing.h"
#include "gelmora/Service/Speed/TsPathService.h"
#include "gelmora/Service/Speed/TsPathWatch.h"
#include "standin/relay/Relay.h"

using nlohmann::json;
using Result = TsPathService::ProbeResult;

namespace {

constexpr const char* kReportPath = "/q5client/path/batch-report";
// Base64 of "10.0.0.1", "10.0.0.2", ...: the exit's NAT text as the service sends it.
std::string natOf(int n) {
  static const char* kNats[] = {
      "MTAuMC4wLjE=", "MTAuMC4wLjI=", "MTAuMC4wLjM=", "MTAuMC4wLjQ=", "MTAuMC4wLjU=",
      "MTAuMC4wLjY=", "MTAuMC4wLjc=", "MTAuMC4wLjg=", "MTAuMC4wLjk="};
  // Indexes from 1, so natOf(1) is the first entry; an n outside 1 to 9 reads past the table.
  return kNats[n - 1];
}

EntranceServer entranceAt(const std::string& ip, uint16_t port, int32_t delay = 5) {
  EntranceServer e;
  e.setIp(ip);
  e.setPort(port);
  e.setDelay(delay);
  return e;
}

ExitServer exitOf(const std::string& addr, const std::string& nat, int32_t group = 2,
                  int32_t level = 3, int32_t ruleId = 11) {
  ExitServer x;
  x.setAddr(addr);
  x.setNat(nat);
  x.setFlowGroupId(group);
  x.setLevel(level);
  x.setRule_id(ruleId);
  return x;
}

TsPathObject pathWith(int32_t entranceDelay, int32_t delay, const std::string& tag,
                      int32_t group = 2) {
  // The entrance address ends in the tag, the exit address is "1-" plus the tag and the NAT text
  // is empty, so tags() can tell paths apart by exit address alone.
  TsPathObject p(entranceAt("198.51.100." + tag, 7000, entranceDelay),
                 exitOf("1-" + tag, "", group));
  p.setDelay(delay);
  return p;
}

std::vector<std::string> tags(const std::vector<TsPathObject>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.exit().addr());
  return out;
}

// Builds a frame of the given type around the body, then overwrites the length field at the start
// of the frame with the true size plus lengthSkew, so a skew of 1 or -1 gives a frame whose length
// field disagrees with its real size.
std::vector<uint8_t> frame(uint32_t type, const std::string& body, int lengthSkew = 0) {
  auto f =
      Q5Protocol::wrapWithType(type, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  Q5Protocol::storeU32(f.data(), static_cast<uint32_t>(static_cast<int>(f.size()) + lengthSkew));
  return f;
}

class PathProbeTest : public OlderServiceTest {
 protected:
  void SetUp() override {
    OlderServiceTest::SetUp();
    // The uid 42 set here shows up as flow_id in the request body and as uid in the report, while
    // the flow id "77" shows up only as the report's flow_id.
    TsParams::updateWithLoginReturnObject({{"data", {{"uid", 42}}}});
    TsParams::setFlowId("77");
    // An answering relay is waited for, however busy the machine; only the silent cases wait
    // the probe time out.
    Timing t;
    // A 3 s receive time-out is also the failure delay seen in the case table, where a failed path
    // reads 3000 ms.
    t.pathProbe = std::chrono::seconds(3);
    t.pathWait = std::chrono::seconds(10);
    Timing::set(t);
  }
  void TearDown() override {
    // Restores the default timings and flow id so later tests, including those without this
    // fixture, do not inherit the shortened waits.
    Timing::set(Timing{});
    TsParams::setFlowId("0");
    OlderServiceTest::TearDown();
  }
  // Incoming type-300 frames the relay saw on ip:port.
  static std::vector<standin::relay::Record> detectsIn(
      const std::vector<standin::relay::Record>& all, const std::string& local) {
    // Only frames the relay received, of type 300, on the given "ip:port" text are kept; answers
    // and other endpoints are dropped.
    std::vector<standin::relay::Record> out;
    for (const auto& r : all) {
      if (r.incoming && r.type == 300 && r.local == local) out.push_back(r);
    }
    return out;
  }
  standin::relay::Relay relay;
};

}  // namespace

// Three paths but two distinct ones, because the third repeats the first's entrance address, port,
// exit address and NAT text.
TEST_F(PathProbeTest, EqualPathsAreProbedOnceAndShareTheResult) {
  const uint16_t port = relay.addEndpoint("127.0.0.2");
  ASSERT_NE(port, 0);
  // The relay reports delays in microseconds: 12000 µs with 9 of 10 replies becomes 12 ms and 10%
  // loss, and 4000 µs with 10 of 10 becomes 4 ms and 0%.
  relay.setDetectFigures("127.0.0.2", natOf(1),
                         {.delay = 12000, .replyCount = 9, .totalCount = 10});
  relay.setDetectFigures("127.0.0.2", natOf(2),
                         {.delay = 4000, .replyCount = 10, .totalCount = 10});

  TsPathService paths_;
  paths_.addPath(entranceAt("127.0.0.2", port), exitOf("1-2", natOf(1)));
  paths_.addPath(entranceAt("127.0.0.2", port), exitOf("3-4", natOf(2), 3));
  // Equal to the first (same entrance address and port, same addr and nat), other group.
  paths_.addPath(entranceAt("127.0.0.2", port), exitOf("1-2", natOf(1), 4));
  // VelocityMeasurement returns true here because at least one probe answered.
  EXPECT_TRUE(paths_.VelocityMeasurement());

  const auto& paths = paths_.pathArray();
  ASSERT_EQ(paths.size(), 3u);
  // Sorted: the 4 ms path first, then the two equal ones in their order.
  EXPECT_EQ(paths[0].exit().addr(), "3-4");
  EXPECT_EQ(paths[0].delay(), 4);
  EXPECT_EQ(paths[0].lost(), 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(paths[i].exit().addr(), "1-2");
    EXPECT_EQ(paths[i].delay(), 12);
    // The duplicate path gets the same figures as the first one without being probed again.
    EXPECT_DOUBLE_EQ(paths[i].lost(), 10);
  }
  EXPECT_EQ(paths[1].exit().flowGroupId(), 2);
  EXPECT_EQ(paths[2].exit().flowGroupId(), 4);
  EXPECT_TRUE(console.anyContains("开始B段探测,一共有 2 条不重复路径"));

  // Two distinct paths, each request frame sent twice.
  const std::string local = "127.0.0.2:" + std::to_string(port);
  // Up to 30 s is given for all four frames to reach the relay, since the second copy of each
  // request may still be in flight after the measurement returns.
  ASSERT_TRUE(relay.waitFor([&](const auto& all) { return detectsIn(all, local).size() >= 4; },
                            std::chrono::seconds(30)));
  auto seen = detectsIn(relay.records(), local);
  ASSERT_EQ(seen.size(), 4u);
  std::multiset<std::string> bodies;
  for (const auto& r : seen) {
    // Each request's length field matches the datagram's real size.
    EXPECT_EQ(r.lengthField, r.size);
    bodies.insert(std::string(r.body.begin(), r.body.end()));
  }
  // 65538 is 1·65536+2 and 196612 is 3·65536+4, which matches the exit addresses 1-2 and 3-4;
  // flow_id carries the uid 42, not the flow id 77.
  const std::string first =
      R"({"exit":65538,"flag":"B","flow_id":42,"flow_level":1,"nat_ip":"MTAuMC4wLjE=","target_ip":"127.0.0.1"})";
  const std::string second =
      R"({"exit":196612,"flag":"B","flow_id":42,"flow_level":1,"nat_ip":"MTAuMC4wLjI=","target_ip":"127.0.0.1"})";
  // A multiset is compared because the two probes run side by side, so the order of their frames
  // is not fixed.
  EXPECT_EQ(bodies, (std::multiset<std::string>{first, first, second, second}));
}

TEST_F(PathProbeTest, AnswersGiveDelayAndLossOrTheFailureValues) {
  // Every case on its own port of 127.0.0.3 or its own NAT text, all probed in one round.
  struct Case {
    std::string name;
    standin::relay::DetectFigures figures;
    standin::relay::Switches switches;
    Result expected;
  };
  // Each Switches value changes one thing about how an endpoint answers; plain leaves the answer
  // as the relay normally sends it.
  standin::relay::Switches plain, silent, wrongType, wrongLength, garbage, notObject, zeroTotal;
  silent.silent = true;
  wrongType.wrongType = true;
  wrongLength.wrongLength = true;
  garbage.garbage = true;
  notObject.detectNotObject = true;
  zeroTotal.detectZeroTotal = true;
  standin::relay::Switches hugeDelay, textDelay, twice;
  hugeDelay.detectBody = R"({"delay":1e300,"reply_count":7,"total_count":10})";
  textDelay.detectBody = R"({"delay":"400","reply_count":7,"total_count":10})";
  twice.copies = 2;
  // Expected pairs are {delay ms, loss %}: 25999 µs truncates to 25 ms and 7 of 10 back is 30%
  // loss, 400 µs is raised to 1 ms, more replies than sent clamp loss to 0, and every unreadable
  // or missing answer gives the failure values 3000 and 100.
  const std::vector<Case> cases = {
      {"400 us is 1 ms, not 0", {400, 10, 10}, plain, {1, 0}},
      {"10 sent, 7 back", {25999, 7, 10}, plain, {25, 30}},
      {"nothing back", {1000, 0, 10}, plain, {1, 100}},
      {"negative delay", {-5000, 10, 10}, plain, {3000, 100}},
      {"delay beyond int32 ms", {INT64_MAX, 10, 10}, plain, {3000, 100}},
      {"more back than sent", {2000, 12, 10}, plain, {2, 0}},
      {"silence", {1000, 10, 10}, silent, {3000, 100}},
      {"wrong type", {1000, 10, 10}, wrongType, {3000, 100}},
      {"wrong length field", {1000, 10, 10}, wrongLength, {3000, 100}},
      {"garbage", {1000, 10, 10}, garbage, {3000, 100}},
      {"body not an object", {1000, 10, 10}, notObject, {3000, 100}},
      {"total 0", {1000, 10, 10}, zeroTotal, {1, 100}},
      {"huge delay", {}, hugeDelay, {3000, 100}},
      {"delay as text", {}, textDelay, {3000, 100}},
      {"answer twice", {3000, 9, 10}, twice, {3, 10}},
  };
  TsPathService paths_;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const uint16_t port = relay.addEndpoint("127.0.0.3");
    ASSERT_NE(port, 0);
    relay.setSwitches("127.0.0.3", port, cases[i].switches);
    const std::string nat = "case-" + std::to_string(i);
    relay.setDetectFigures("127.0.0.3", nat, cases[i].figures);
    paths_.addPath(entranceAt("127.0.0.3", port), exitOf("1-" + std::to_string(i), nat));
  }
  // Every case is probed in the same round, so the silent and broken cases share one time-out
  // instead of adding up.
  paths_.VelocityMeasurement();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& paths = paths_.pathArray();
    // The list is sorted by delay after measuring, so each case is found by its exit address
    // rather than by position.
    auto it = std::find_if(paths.begin(), paths.end(), [&](const TsPathObject& p) {
      return p.exit().addr() == "1-" + std::to_string(i);
    });
    ASSERT_NE(it, paths.end());
    EXPECT_EQ(it->delay(), c.expected.delay);
    EXPECT_DOUBLE_EQ(it->lost(), c.expected.lost);
  }
}

TEST(PathAnswerTest, DatagramsAreReadStrictly) {
  // Wraps the given JSON members in braces inside a correct type-301 frame.
  const auto ok = [](std::string figures) { return frame(301, "{" + figures + "}"); };
  const struct {
    std::string name;
    std::vector<uint8_t> datagram;
    Result expected;
  } cases[] = {
      {"plain", ok(R"("delay":2500,"total_count":4,"reply_count":3)"), {2, 25}},
      {"fractions", ok(R"("delay":1999.9,"total_count":3.0,"reply_count":1)"), {1, 200.0 / 3}},
      {"zero delay", ok(R"("delay":0,"total_count":1,"reply_count":1)"), {1, 0}},
      {"2 s", ok(R"("delay":2000000,"total_count":1,"reply_count":1)"), {2000, 0}},
      {"counts missing", ok(R"("delay":3000)"), {3, 100}},
      {"count as text", ok(R"("delay":3000,"total_count":"10","reply_count":7)"), {3, 100}},
      {"delay missing", ok(R"("total_count":10,"reply_count":7)"), {3000, 100}},
      {"delay as text", ok(R"("delay":"400","total_count":10,"reply_count":7)"), {3000, 100}},
      {"delay null", ok(R"("delay":null,"total_count":10,"reply_count":7)"), {3000, 100}},
      {"delay huge", ok(R"("delay":1e300,"total_count":10,"reply_count":7)"), {3000, 100}},
      {"delay overflowing", ok(R"("delay":1e400,"total_count":10,"reply_count":7)"), {3000, 100}},
      {"delay negative", ok(R"("delay":-1,"total_count":10,"reply_count":7)"), {3000, 100}},
      {"negative counts", ok(R"("delay":1000,"total_count":-10,"reply_count":-7)"), {1, 100}},
      {"array body", frame(301, "[1,2]"), {3000, 100}},
      {"not JSON", frame(301, "delay=1"), {3000, 100}},
      {"empty body", frame(301, ""), {3000, 100}},
      {"length one more", frame(301, R"({"delay":1000})", 1), {3000, 100}},
      {"length one less", frame(301, R"({"delay":1000})", -1), {3000, 100}},
      {"type 101", frame(101, R"({"delay":1000})"), {3000, 100}},
      {"seven bytes", {7, 0, 0, 0, 45, 1, 0}, {3000, 100}},
      {"nothing", {}, {3000, 100}},
  };
  // The failure cases log; a sink that drops lines keeps them off the console and is removed at
  // the end.
  LOG::setConsoleSink([](const std::string&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // readProbeAnswer is static and needs no socket, so every datagram is checked directly.
    const Result r = TsPathService::readProbeAnswer(c.datagram);
    EXPECT_EQ(r.delay, c.expected.delay);
    EXPECT_DOUBLE_EQ(r.lost, c.expected.lost);
  }
  LOG::setConsoleSink({});
}

TEST(PathOrderTest, ExchangeSortByEntrancePlusPathDelay) {
  // Keys 5, 3, 3, 1: the exchange sort leaves the two 3s in swapped order.
  std::vector<TsPathObject> paths = {pathWith(0, 5, "1"), pathWith(1, 2, "2"), pathWith(3, 0, "3"),
                                     pathWith(1, 0, "4")};
  // With keys entrance delay plus path delay, a stable sort would put 1-2 before 1-3; the expected
  // order shows they are reversed.
  TsPathService::sortPaths(paths);
  EXPECT_EQ(tags(paths), (std::vector<std::string>{"1-4", "1-3", "1-2", "1-1"}));

  // Sums beyond int32 do not wrap.
  paths = {pathWith(INT32_MAX, INT32_MAX, "1"), pathWith(0, 3000, "2")};
  // The two int32 maxima add to a value that would turn negative in 32 bits and sort first; 1-2
  // staying first shows the sum is taken wider.
  TsPathService::sortPaths(paths);
  EXPECT_EQ(tags(paths), (std::vector<std::string>{"1-2", "1-1"}));
}

TEST(PathOrderTest, BestPathOfAFlowGroup) {
  ConsoleCapture console;
  TsPathService paths_;
  // Loss does not count, a tie keeps the earlier path, a failed path still serves its group.
  std::vector<TsPathObject> paths = {pathWith(0, 30, "1", 2), pathWith(0, 20, "2", 2),
                                     pathWith(0, 20, "3", 2), pathWith(0, 3000, "4", 3),
                                     pathWith(0, 1, "5", 4)};
  // Loss is set on paths 1-3 and 1-2 to show it plays no part in the choice: both have delay 20 in
  // group 2.
  paths[2].setLost(0);
  paths[1].setLost(90);
  paths_.setPathArray(paths);

  // Group 2 has delays 30, 20 and 20; the first 20 wins, even though it has 90% loss.
  auto best = paths_.getPathWithOffset(2);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->exit().addr(), "1-2");
  best = paths_.getPathWithOffset(3);
  ASSERT_TRUE(best);
  // Group 3 has only a path at the failure delay of 3000, and it is still returned.
  EXPECT_EQ(best->exit().addr(), "1-4");
  EXPECT_TRUE(
      console.anyContains("获取路径成功 from [198.51.100.2:7000] to [:1-2] --- delay:20 lost:90%"));

  // No path has group 9, so nothing is returned and exactly one failure line is logged.
  EXPECT_FALSE(paths_.getPathWithOffset(9));
  EXPECT_EQ(console.startingWith("获取路径失败，offset=9").size(), 1u);
  // A fresh service has no paths and returns nothing for any group.
  EXPECT_FALSE(TsPathService().getPathWithOffset(2));
}

TEST_F(PathProbeTest, ReportCarriesTheSortedListAsTexts) {
  const uint16_t a = relay.addEndpoint("127.0.0.2");
  const uint16_t b = relay.addEndpoint("127.0.0.3");
  // 9000 µs with 3 of 4 replies gives 9 ms and 25% loss, while 2000 µs with 4 of 4 gives 2 ms and
  // 0%.
  relay.setDetectFigures("127.0.0.2", "*", {.delay = 9000, .replyCount = 3, .totalCount = 4});
  relay.setDetectFigures("127.0.0.3", "*", {.delay = 2000, .replyCount = 4, .totalCount = 4});
  {
    // The scope ends the service only after waitForReport, so the report request is already
    // recorded when it is read below.
    TsPathService paths_;
    paths_.addPath(entranceAt("127.0.0.2", a, 10), exitOf("1-2", natOf(1), 2, 3, 11));
    paths_.addPath(entranceAt("127.0.0.3", b, 20), exitOf("5-6", natOf(2), 1, 1, -1));
    paths_.VelocityMeasurement();
    paths_.waitForReport();
  }
  auto request = service.lastRequest(kReportPath);
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->payload);
  EXPECT_NE(request->payload->find("\n"), std::string::npos);  // pretty-printed
  const json body = json::parse(*request->payload);
  const std::string mac = TsSystemInformation::macAddress();
  // 10 + 9 comes before 20 + 2.
  const json expected = json::array({
      {{"uid", "42"},
       {"mac", mac},
       {"flow_id", "77"},
       {"entrance_ip", "127.0.0.2"},
       {"entrance_port", std::to_string(a)},
       {"exit_addr", "1-2"},
       {"exit_nat", natOf(1)},
       {"delay_a", "10"},
       {"delay_b", "9"},
       {"lost_a", "0"},
       {"lost_b", "25"},
       {"traffic_level", "3"},
       {"rule_id", "11"}},
      {{"uid", "42"},
       {"mac", mac},
       {"flow_id", "77"},
       {"entrance_ip", "127.0.0.3"},
       {"entrance_port", std::to_string(b)},
       {"exit_addr", "5-6"},
       {"exit_nat", natOf(2)},
       {"delay_a", "20"},
       {"delay_b", "2"},
       {"lost_a", "0"},
       {"lost_b", "0"},
       {"traffic_level", "1"},
       {"rule_id", "-1"}},
  });
  EXPECT_EQ(body, expected);
}

TEST(PathReportTest, LossIsWrittenWithoutDecimalsAndBadTextIsReplaced) {
  TsPathObject p(entranceAt("198.51.100.1", 7000, 3000), exitOf("1-2", "\xff\xfe"));
  p.setDelay(3000);
  p.setLost(200.0 / 3);
  // 200/3 is about 66.67 and is written rounded as "67", with no decimals.
  const json body = json::parse(TsPathService::reportBody({p}, 7, "AABBCCDDEEFF", "9"));
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["lost_b"], "67");
  // Each invalid byte of the NAT text becomes one replacement character, not an error.
  EXPECT_EQ(body[0]["exit_nat"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(body[0].size(), 13u);
  // An empty list still yields a JSON array, and an empty mac is accepted.
  EXPECT_EQ(TsPathService::reportBody({}, 7, "", "9"), "[]");
}

TEST_F(PathProbeTest, ProbeStillWaitingAtTheDeadlineFailsAndIsStopped) {
  const uint16_t quick = relay.addEndpoint("127.0.0.2");
  // Two endpoints on one address: the quick one answers at once, while the slow one answers only
  // after 1500 ms, past the 300 ms wait set below.
  const uint16_t slow = relay.addEndpoint("127.0.0.2");
  standin::relay::Switches late;
  late.delay = std::chrono::milliseconds(1500);
  relay.setSwitches("127.0.0.2", slow, late);
  Timing t;
  t.pathProbe = std::chrono::seconds(30);  // the receive time-out alone would block 30 s
  // pathWait bounds the whole round, so the slow probe is cut off after about 300 ms instead of
  // running into its 30 s receive time-out.
  t.pathWait = std::chrono::milliseconds(300);
  Timing::set(t);

  TsPathService paths_;
  paths_.addPath(entranceAt("127.0.0.2", slow), exitOf("1-1", natOf(1)));
  paths_.addPath(entranceAt("127.0.0.2", quick), exitOf("1-2", natOf(2)));
  const auto start = std::chrono::steady_clock::now();
  paths_.VelocityMeasurement();
  // Hang guard only: the probe's socket was shut down rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto& paths = paths_.pathArray();
  ASSERT_EQ(paths.size(), 2u);
  // The quick path still gets its real figures and sorts ahead of the stopped one, which gets the
  // failure values.
  EXPECT_EQ(paths[0].exit().addr(), "1-2");
  EXPECT_EQ(paths[0].delay(), 1);
  EXPECT_EQ(paths[1].exit().addr(), "1-1");
  EXPECT_EQ(paths[1].delay(), 3000);
  EXPECT_EQ(paths[1].lost(), 100);
  EXPECT_TRUE(console.anyContains("路径探测超时"));
}

TEST_F(PathProbeTest, UnusableEntranceFailsThePathOnly) {
  const uint16_t port = relay.addEndpoint("127.0.0.2");
  TsPathService paths_;
  // An entrance text that is not an address and a port of 0 both fail at socket setup, which gives
  // the two socket-failure log lines below.
  paths_.addPath(entranceAt("not an address", 7000), exitOf("1-1", natOf(1)));
  paths_.addPath(entranceAt("127.0.0.2", 0), exitOf("1-2", natOf(2)));
  // A request body past 1024 bytes is never sent.
  paths_.addPath(entranceAt("127.0.0.2", port), exitOf("1-3", std::string(1100, 'A')));
  paths_.VelocityMeasurement();
  ASSERT_EQ(paths_.pathArray().size(), 3u);
  for (const auto& p : paths_.pathArray()) {
    EXPECT_EQ(p.delay(), 3000);
    EXPECT_EQ(p.lost(), 100);
  }
  EXPECT_EQ(console.startingWith("socket连接失败").size(), 2u);
  EXPECT_EQ(console.startingWith("探测请求过长").size(), 1u);
  // The relay saw no datagram at all, so none of the three paths reached the wire.
  EXPECT_TRUE(relay.records().empty());
}

TEST_F(PathProbeTest, ProberSeamReplacesTheDatagrams) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> reports;
  // The probe hook stands in for the UDP exchange and the report hook for the HTTP call; a mutex
  // guards the shared vectors because probes may run on other threads.
  TsPathService::setHooks({.probe =
                               [&](const TsPathObject& p, const std::vector<uint8_t>& f) {
                                 std::lock_guard lock(mu);
                                 asked.push_back(p.exit().addr() + " " + std::to_string(f.size()));
                                 // 1-1 gets 40 ms and 1-2 gets 7 ms, both with 5% loss, so 1-2
                                 // sorts first.
                                 return Result{p.exit().addr() == "1-1" ? 40 : 7, 5};
                               },
                           .report =
                               [&](const std::string& path, const std::string&) {
                                 std::lock_guard lock(mu);
                                 reports.push_back(path);
                               }});
  {
    TsPathService paths_;
    paths_.addPath(entranceAt("198.51.100.1", 7000), exitOf("1-1", natOf(1)));
    paths_.addPath(entranceAt("198.51.100.1", 7000), exitOf("1-2", natOf(2)));
    // This repeats the first path, so it is not handed to the probe hook again and gets the first
    // path's result.
    paths_.addPath(entranceAt("198.51.100.1", 7000), exitOf("1-1", natOf(1)));
    paths_.VelocityMeasurement();
    EXPECT_EQ(tags(paths_.pathArray()), (std::vector<std::string>{"1-2", "1-1", "1-1"}));
  }
  // The block has already closed, so the service is gone before the hooks are cleared and the
  // captured vectors are read.
  TsPathService::setHooks({});
  std::sort(asked.begin(), asked.end());
  // Sorted because the probes run side by side; both request frames come to 109 bytes, and the
  // duplicate adds no third entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"1-1 109", "1-2 109"}));
  EXPECT_EQ(reports, std::vector<std::string>{kReportPath});
  EXPECT_TRUE(relay.records().empty());
}

// A report still waiting on a silent service is dropped when the path service goes away: the
// owner (a new rule list, or the app quitting) never waits for the call's time-out.
TEST_F(PathProbeTest, GoingAwayDropsAReportStillOnTheWire) {
  standin::OlderService::Script silent;
  silent.mode = standin::OlderService::Mode::Silence;
  service.setScript(kReportPath, silent);
  // A 120 s time-out would block the destructor for a long time if the call were waited out.
  TsHttpHelper::setTimeoutInterval(std::chrono::seconds(120));
  auto paths = std::make_unique<TsPathService>();
  paths->reportPathOfResult({pathWith(1, 2, "1")});
  // Polls for up to 10 s until the silent service has received the report request.
  for (int i = 0; i < 1000 && !service.lastRequest(kReportPath); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(service.lastRequest(kReportPath));
  const auto before = std::chrono::steady_clock::now();
  // Destroying the service must cancel the report that is still pending, not wait for the 120 s
  // time-out.
  paths.reset();
  // Far below the call's time-out; the cancel is seen at curl's next progress check.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

// The path watch's prober: one frame per probe, an answer read later without blocking; entrances
// that are silent or answer with something other than a 301 count as unanswered.
TEST_F(PathProbeTest, WatchProberReadsAnswersWithoutWaiting) {
  const uint16_t good = relay.addEndpoint("127.0.0.2");
  const uint16_t quiet = relay.addEndpoint("127.0.0.2");
  const uint16_t wrong = relay.addEndpoint("127.0.0.3");
  standin::relay::Switches silent, wrongType;
  silent.silent = true;
  wrongType.wrongType = true;
  relay.setSwitches("127.0.0.2", quiet, silent);
  relay.setSwitches("127.0.0.3", wrong, wrongType);
  // The prober sends without waiting, and answered() returns the indexes whose answers have
  // arrived since the last call.
  auto prober = TsPathWatch::udpProber();
  EXPECT_TRUE(prober->answered().empty());
  prober->send(0, TsPathObject(entranceAt("127.0.0.2", good), exitOf("1-1", natOf(1))));
  prober->send(1, TsPathObject(entranceAt("127.0.0.2", quiet), exitOf("1-1", natOf(1))));
  prober->send(2, TsPathObject(entranceAt("127.0.0.3", wrong), exitOf("1-1", natOf(1))));
  // A port of 0 cannot be sent to, so index 3 never reaches the relay and never counts as
  // answered.
  prober->send(3, TsPathObject(entranceAt("127.0.0.3", 0), exitOf("1-1", natOf(1))));
  // Every probe reached the relay and every answer left it; one datagram each.
  ASSERT_TRUE(relay.waitFor(
      [&](const auto& all) {
        // Only the good and wrong endpoints answer, so two outgoing records mean all answers have
        // been sent.
        size_t answers = 0;
        for (const auto& r : all) answers += !r.incoming;
        return answers >= 2;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(detectsIn(relay.records(), "127.0.0.2:" + std::to_string(good)).size(), 1u);
  EXPECT_EQ(detectsIn(relay.records(), "127.0.0.2:" + std::to_string(quiet)).size(), 1u);
  std::vector<std::size_t> answered;
  // Polls for up to 5 s, because the good answer is read only when answered() is called.
  for (int i = 0; i < 500 && answered.empty(); ++i) {
    answered = prober->answered();
    if (answered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only index 0 counts: the quiet endpoint never answers, and the wrong one answers with a type
  // other than 301.
  EXPECT_EQ(answered, std::vector<std::size_t>{0});
  EXPECT_TRUE(prober->answered().empty());  // each answer is read once
}
