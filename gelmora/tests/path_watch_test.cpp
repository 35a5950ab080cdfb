// The path watch of filter mode in virtual time: a group whose path stops answering moves to the
// next best path that answers, a failed path comes back only by answering a probe, and a group
// none of whose paths answers is reported once, after the silence limit.
#include <gtest/gtest.h>

#include <set>

#include "gelmora/Service/Speed/TsPathWatch.h"
#include "platform/dispatch/PumpedQueue.h"

namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

namespace {

constexpr auto kInterval = 2000ms;

TsPathObject pathOf(const std::string& entrance, int32_t group, int32_t delay) {
  EntranceServer e;
  e.setIp(entrance);
  e.setPort(4400);
  ExitServer x;
  x.setAddr("3-7");
  x.setNat("MjAzLjAuMTEzLjIwMA==");
  x.setFlowGroupId(group);
  TsPathObject p(e, x);
  p.setDelay(delay);
  return p;
}

// Answers a probe at once unless its entrance is silent; the answer is read at the next tick.
class FakeProber : public TsPathWatch::Prober {
 public:
  std::set<std::string>* silent;
  std::vector<std::string>* sent;
  std::vector<std::size_t> pending;
  void send(std::size_t index, const TsPathObject& path) override {
    sent->push_back(path.entrance().ip());
    if (!silent->count(path.entrance().ip())) pending.push_back(index);
  }
  std::vector<std::size_t> answered() override { return std::exchange(pending, {}); }
};

class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = std::make_shared<TsPathService>();
    service->setPathArray({pathOf("198.51.100.254", 2, 5), pathOf("198.51.100.253", 2, 40),
                           pathOf("198.51.100.252", 2, 60), pathOf("198.51.100.250", 3, 5)});
    paths = service;
    auto prober = std::make_unique<FakeProber>();
    prober->silent = &silent;
    prober->sent = &sent;
    TsPathWatch::Options o;
    o.probeInterval = kInterval;
    o.missLimit = 2;
    o.darkLimit = 10s;
    watch =
        std::make_unique<TsPathWatch>([this] { return paths; }, std::move(prober), o, clock, queue);
  }
  void TearDown() override { watch->stop(); }

  // As the control reader does: the filter gets pathFor again.
  void start() {
    watch->start(
        [this](int32_t offset) {
          auto p = watch->pathFor(offset);
          moves.push_back(std::to_string(offset) + ">" + (p ? p->entrance().ip() : "none"));
        },
        [this](int32_t offset) {
          dark.push_back(offset);
          darkAt.push_back(clock->now());
        });
    clock->advance(0ms);
    queue->pump();
  }
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock->advance(kInterval);
      queue->pump();
    }
  }
  std::string currentOf(int32_t offset) {
    auto p = watch->current(offset);
    return p ? p->entrance().ip() : "none";
  }

  std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
  std::shared_ptr<dispatch::PumpedQueue> queue = std::make_shared<dispatch::PumpedQueue>("watch");
  TsPathServiceSnapshot paths;
  std::set<std::string> silent;
  std::vector<std::string> sent;
  std::vector<std::string> moves;
  std::vector<int32_t> dark;
  std::vector<dispatch::TimePoint> darkAt;
  std::unique_ptr<TsPathWatch> watch;
};

TEST_F(PathWatchTest, ASilentPathIsLeftForTheNextBestAndTheGroupStaysWhereItWorks) {
  ASSERT_EQ(watch->pathFor(2)->entrance().ip(), "198.51.100.254");
  ASSERT_EQ(watch->pathFor(3)->entrance().ip(), "198.51.100.250");
  start();
  // One probe per distinct path of the groups in use, each tick.
  EXPECT_EQ(sent.size(), 4u);
  tick(3);
  EXPECT_EQ(sent.size(), 16u);
  EXPECT_TRUE(moves.empty());

  // A goes silent: its first missed probe is no failure, the second is.
  silent.insert("198.51.100.254");
  tick(2);
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(currentOf(2), "198.51.100.254");
  tick();
  EXPECT_EQ(moves, std::vector<std::string>{"2>198.51.100.253"});
  EXPECT_EQ(currentOf(3), "198.51.100.250");
  // Asked again, the filter keeps getting B.
  EXPECT_EQ(watch->pathFor(2)->entrance().ip(), "198.51.100.253");

  // A answers again: it may serve again, but the group is not moved back while B works.
  silent.erase("198.51.100.254");
  tick(5);
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(currentOf(2), "198.51.100.253");

  // B goes silent: A, answering again, is the best that answers.
  silent.insert("198.51.100.253");
  tick(3);
  EXPECT_EQ(moves, (std::vector<std::string>{"2>198.51.100.253", "2>198.51.100.254"}));
  EXPECT_TRUE(dark.empty());
}

TEST_F(PathWatchTest, AFailedPathIsNotGivenAgainUntilAProbeSawItAnswer) {
  ASSERT_EQ(watch->pathFor(2)->entrance().ip(), "198.51.100.254");
  start();
  tick();
  silent = {"198.51.100.254", "198.51.100.253"};
  tick(3);
  // A and B failed together: C, the one left that answers.
  EXPECT_EQ(moves, std::vector<std::string>{"2>198.51.100.252"});
  // C's probe of this tick is the last one answered.
  const auto lastAnswer = clock->now();
  silent.insert("198.51.100.252");
  tick(2);
  // Nothing left that answers: the group stays where it is, reported once the limit passed.
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(currentOf(2), "198.51.100.252");
  EXPECT_EQ(watch->pathFor(2)->entrance().ip(), "198.51.100.252");
  tick(10);
  ASSERT_EQ(dark, std::vector<int32_t>{2});
  EXPECT_GE(darkAt[0] - lastAnswer, 10s);
  EXPECT_LT(darkAt[0] - lastAnswer, 10s + kInterval);
  EXPECT_EQ(moves.size(), 1u);

  // B answers first: the group goes to B, the only path seen answering, and may be reported again
  // only after a new silence.
  silent.erase("198.51.100.253");
  tick(2);
  EXPECT_EQ(moves, (std::vector<std::string>{"2>198.51.100.252", "2>198.51.100.253"}));
  tick(3);
  EXPECT_EQ(dark.size(), 1u);
}

TEST_F(PathWatchTest, PacketsComingBackKeepAPathWhoseProbesAreLost) {
  ASSERT_EQ(watch->pathFor(2)->entrance().ip(), "198.51.100.254");
  start();
  tick();
  // The probes to A are lost, yet the filter reports the game's answers through it.
  silent.insert("198.51.100.254");
  for (int i = 0; i < 8; ++i) {
    watch->noteAnswer(2);
    tick();
  }
  EXPECT_TRUE(moves.empty());
  EXPECT_TRUE(dark.empty());
  // The answers stop too: the group moves on.
  tick(3);
  EXPECT_EQ(moves, std::vector<std::string>{"2>198.51.100.253"});
}

TEST(PathWatch, PathsTheStartCouldNotReachAreGivenOnlyWhenNoneElseIs) {
  auto service = std::make_shared<TsPathService>();
  TsPathObject failedA = pathOf("198.51.100.254", 2, TsPathObject::kFailedDelay);
  failedA.setLost(TsPathObject::kFailedLost);
  TsPathObject failedB = pathOf("198.51.100.253", 4, TsPathObject::kFailedDelay);
  failedB.setLost(TsPathObject::kFailedLost);
  service->setPathArray({failedA, pathOf("198.51.100.252", 2, 2900), failedB});
  TsPathServiceSnapshot snapshot = service;
  class Silent : public TsPathWatch::Prober {
    void send(std::size_t, const TsPathObject&) override {}
    std::vector<std::size_t> answered() override { return {}; }
  };
  auto clock = std::make_shared<dispatch::VirtualClock>();
  auto queue = std::make_shared<dispatch::PumpedQueue>("watch");
  TsPathWatch watch([&] { return snapshot; }, std::make_unique<Silent>(), {}, clock, queue);
  EXPECT_EQ(watch.pathFor(2)->entrance().ip(), "198.51.100.252");
  EXPECT_EQ(watch.pathFor(4)->entrance().ip(), "198.51.100.253");
  EXPECT_FALSE(watch.pathFor(9));
}

}  // namespace
