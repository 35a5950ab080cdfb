// Path failover in filter mode: the acceleration controller starts tamseld, probes both entrances
// and answers the filter's path request with A, the faster one; the game streams its echo
// through A. When A goes silent the controller's path watch notices and gives the filter B: the
// game's echo comes back through B on the socket it already had. When B goes silent too, no path
// of the game's group answers: acceleration ends, the status leaves 3, and the user is alerted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "FailoverScene.h"
#include "FilterAcceleration.h"
#include "gelmora/Core/TsKextVPNController.h"
#include "gelmora/Service/Speed/TsPathWatch.h"

using namespace std::chrono_literals;
using failover::kEntranceA;
using failover::kEntranceB;

namespace {

// The game's UDP source ports in the 400 frames that reached one entrance since `sinceMs`.
std::set<uint16_t> gamePortsOn(const std::vector<tsl::RelayFrame>& frames, const std::string& ip,
                               int64_t sinceMs) {
  std::set<uint16_t> ports;
  for (const auto& f : frames) {
    if (f.local != failover::pairOf(ip) || f.timeMs < sinceMs || f.type != 400 || !f.incoming)
      continue;
    if (auto in = tsl::innerOf(f); in && in->protocol == 17 && in->dst == tsl::kEchoIP)
      ports.insert(in->srcPort);
  }
  return ports;
}

TEST(FailoverFilter, SilentEntranceMovesTheGameAndAllSilentEndsTheAcceleration) {
  if (auto r = systest::skipReason(); !r.empty()) GTEST_SKIP() << r;
  tsl::Scene scene;
  std::string why;
  ASSERT_TRUE(scene.setUp(&why, failover::sceneOptions())) << why;
  // Into cli before any client thread exists, so all of them live there with tamseld.
  systest::Netns::Enter inside(scene.cli());
  ASSERT_TRUE(inside.entered());
  failover::FilterAcceleration accel(scene);
  const int64_t began = failover::nowMs();
  ASSERT_EQ(accel.start(), std::vector<std::string>{"completed"}) << scene.admin("stats");
  ASSERT_EQ(accel.status(), 3);

  failover::Stream stream;
  ASSERT_TRUE(stream.start(scene, 90s));
  ASSERT_TRUE(systest::waitFor(
      [&] { return failover::trafficOn(scene.relayFrames(), kEntranceA, began).answersOut > 0; },
      10s))
      << "the stream never ran through A\n"
      << stream.log() << scene.admin("stats");
  ASSERT_TRUE(stream.waitFirstAnswer(5s)) << stream.log();
  ASSERT_EQ(accel.pathRequests(), 1u);
  EXPECT_TRUE(accel.consoleContains("in(" + failover::pairOf(kEntranceA) + ")"));
  const auto portsOnA = gamePortsOn(scene.relayFrames(), kEntranceA, began);
  ASSERT_EQ(portsOnA.size(), 1u);

  // A goes silent mid-stream: the game's echo comes back through B.
  ASSERT_EQ(failover::setEntrance(scene, kEntranceA, "silent"), "ok");
  const int64_t cutA = failover::switchedAt(scene.relayFrames(), kEntranceA, "silent", began);
  ASSERT_GT(cutA, 0);
  const TsPathWatch::Options watch;
  // Safety net only: the move comes after two missed probes.
  ASSERT_TRUE(systest::waitFor(
      [&] { return failover::trafficOn(scene.relayFrames(), kEntranceB, cutA).answersOut > 0; },
      watch.darkLimit + 10s))
      << "the game never ran through B\n"
      << stream.log();
  auto gap = stream.waitGapEndingAfter(cutA, 5s);
  ASSERT_TRUE(gap) << stream.log();
  const auto b = failover::trafficOn(scene.relayFrames(), kEntranceB, cutA);
  EXPECT_GT(b.framesIn, 0u);
  EXPECT_GE(gap->to, b.firstAnswer);
  // The same socket of the game, moved without a new path request: the filter was given B.
  EXPECT_EQ(gamePortsOn(scene.relayFrames(), kEntranceB, cutA), portsOnA);
  EXPECT_EQ(accel.pathRequests(), 1u);
  EXPECT_TRUE(accel.consoleContains("in(" + failover::pairOf(kEntranceB) + ")"));
  EXPECT_EQ(accel.status(), 3);
  // B keeps the game's frames: A, silent, gets none of them once the move is done.
  ASSERT_TRUE(systest::waitFor(
      [&] { return failover::trafficOn(scene.relayFrames(), kEntranceB, cutA).answersOut >= 20; },
      10s));
  const int64_t moved = failover::trafficOn(scene.relayFrames(), kEntranceB, cutA).firstAnswer;
  EXPECT_EQ(failover::trafficOn(scene.relayFrames(), kEntranceA, moved + 500).framesIn, 0u);
  std::printf("filter mode: A silent, no echo for %lld ms, through B %lld ms after the cut\n",
              static_cast<long long>(gap->ms), static_cast<long long>(b.firstAnswer - cutA));

  // B goes silent as well, A still is: no path of the group answers. The status leaves 3 and the
  // user is alerted within the silence limit.
  ASSERT_EQ(failover::setEntrance(scene, kEntranceB, "silent"), "ok");
  const int64_t cutB = failover::switchedAt(scene.relayFrames(), kEntranceB, "silent", cutA);
  ASSERT_GT(cutB, 0);
  auto alerts = accel.waitAlert(watch.darkLimit + 20s);
  const int64_t alerted = failover::nowMs();
  ASSERT_EQ(alerts, std::vector<std::string>{TsKextVPNController::kAlertPathsSilent});
  EXPECT_NE(accel.status(), 3);
  // The limit counts from B's last answered probe, which left before the cut; one probe
  // interval of slack for a loaded machine.
  EXPECT_LE(alerted - cutB, (watch.darkLimit + watch.probeInterval).count());
  std::printf("filter mode: A and B silent, acceleration ended and alerted %lld ms after B's cut\n",
              static_cast<long long>(alerted - cutB));
  // The filter goes with the acceleration, just after the alert.
  EXPECT_TRUE(systest::waitFor(
      [&] { return scene.admin("stats").find("\"intercept\":1") == std::string::npos; }, 10s))
      << scene.admin("stats");
  EXPECT_NE(stream.stop().find("stream end"), std::string::npos);
}

}  // namespace
