// Tunnel-mode acceleration controller over the engine's line-service controller, against the
// account stand-in on loopback and a fake tunnel daemon, with the engine's delays in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "FakeTunnelDaemon.h"
#include "SessionTestSupport.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/TsVPNController.h"
#include "platform/dispatch/Clock.h"
#include "platform/netext/TunnelConnection.h"

namespace fs = std::filesystem;
using platform::netext::ControlError;
using platform::netext::TunnelProviderManager;
using platform::netext::VpnStatus;
using platform::netext::testing::FakeDaemon;

namespace {

const TsVPNController::Resolvers kResolvers{"192.0.2.53", "198.51.100.53"};

class TsVPNControllerTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    account.setRuleList({{"flow_id", 4242},
                         {"entrance", {{{"ip", "198.51.100.50"}, {"ports", {40001}}}}},
                         {"exists", {{{"addr", "3-7"}, {"nat", "10.0.0.7"}}}},
                         {"rules", nlohmann::json::array()}});
    runDir = tmp.path() / "run";
    fs::create_directories(runDir);
    ::setenv("GALVENT_RUN_DIR", runDir.c_str(), 1);
    TunnelProviderManager::setPreferencesPath((runDir / "tunnels.json").string());
    daemon = std::make_unique<FakeDaemon>(
        (runDir / (std::string(TsVPNController::kProviderIdentifier) + ".sock")).string());
    controller = std::make_unique<TsVPNController>(*user, nullptr, kResolvers);
    setLaunch({});
  }
  // The fake daemon as the launch starts it: at once, or listening only `late` after the
  // launcher returned, as a real daemon does once it has set itself up.
  void setLaunch(platform::netext::TunnelLaunchSettings launch,
                 std::chrono::milliseconds late = std::chrono::milliseconds(0)) {
    launch.launcher = [this, late](const std::string&, const std::vector<std::string>&,
                                   const platform::netext::LaunchCancel&) {
      ++launches;
      if (late.count() == 0)
        return daemon->start() ? std::nullopt
                               : std::optional<ControlError>(ControlError{"test", 1, "listen"});
      lateStart = std::thread([this, late] {
        std::this_thread::sleep_for(late);
        daemon->start();
      });
      return std::optional<ControlError>();
    };
    controller->vpn()->setLaunchSettings(launch);
  }
  void TearDown() override {
    if (lateStart.joinable()) lateStart.join();
    // A test that stopped early (a failed assertion) still lets its hung launch go, and the
    // launch ends before what it uses goes.
    letTheLaunchesGo();
    EXPECT_TRUE(
        main.queue().runUntil([&] { return launchesHeld.load() == 0; }, std::chrono::seconds(30)));
    controller.reset();
    daemon.reset();
    TunnelProviderManager::setPreferencesPath("");
    ::unsetenv("GALVENT_RUN_DIR");
    SessionFixture::TearDown();
  }

  // Starts, past the engine's 1.0 s delay; the outcome fills in as the start goes on.
  std::shared_ptr<Outcome<bool>> startPastTheDelay() {
    controller->loadVPNManagerPreferences();
    main.pump();
    auto out = std::make_shared<Outcome<bool>>();
    started = controller->start().subscribe(
        {[out](const bool& v) { out->values.push_back(v); },
         [out](const platform::reactive::Error& e) { out->error = e; },
         [out] { out->completed = true; }});
    main.pump();
    clock.advance(std::chrono::seconds(1));
    return out;
  }

  // A start past the engine's delay once the program is ending: whether it failed.
  bool startFailsAtOnce(AccelerationController& vpn) {
    auto refused = std::make_shared<Outcome<bool>>();
    auto again = vpn.start().subscribe(
        {nullptr, [refused](const platform::reactive::Error& e) { refused->error = e; },
         [refused] { refused->completed = true; }});
    main.pump();
    clock.advance(std::chrono::seconds(1));
    main.pump();
    return static_cast<bool>(refused->error);
  }

  // Runs a start through the engine's 1.0 s delay.
  Outcome<bool> startAndWait() {
    auto out = startPastTheDelay();
    EXPECT_TRUE(main.queue().runUntil([&] { return out->done(); }));
    return *out;
  }

  // Lets the engine's 3.0 s end-report delay pass and the answers come in.
  void passStopDelay() {
    main.pump();
    clock.advance(std::chrono::seconds(3));
    main.pump();
  }

  // Log lines, gathered from any thread.
  struct LogLines {
    LogLines() {
      gelmora::setLogSink([this](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      });
    }
    ~LogLines() { gelmora::setLogSink(nullptr); }
    long count(const std::string& line) {
      std::lock_guard lock(mutex);
      return std::count(lines.begin(), lines.end(), line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  // Launches that no close can call off: each waits until letTheLaunchesGo, then starts the
  // daemon.
  void hangLaunches() {
    std::shared_future<void> released = hung.get_future().share();
    platform::netext::TunnelLaunchSettings launch;
    launch.launcher = [this, released](const std::string&, const std::vector<std::string>&,
                                       const platform::netext::LaunchCancel&) {
      ++launches;
      ++launchesHeld;
      released.wait();
      const bool listens = daemon->start();
      --launchesHeld;
      return listens ? std::nullopt
                     : std::optional<ControlError>(ControlError{"test", 1, "listen"});
    };
    controller->vpn()->setLaunchSettings(launch);
  }
  void letTheLaunchesGo() {
    if (!std::exchange(hungLetGo, true)) hung.set_value();
  }

  // A hung launch let go after the end: it finds the engine closed behind it, the start ends and
  // no "start" reaches the daemon.
  void expectTheLaunchLetGoStartsNothing(const std::shared_ptr<Outcome<bool>>& out);

  void startAndStop(int region, const char* resolver);
  void resignWith(VpnStatus daemonStatus, bool stops);
  void quitWhileHeld(bool daemonSilent, bool signOutHeld);

  platform::dispatch::ScopedVirtualClock clock;
  platform::reactive::Disposable started;  // the last start's subscription
  fs::path runDir;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<TsVPNController> controller;
  std::atomic<int> launches{0};
  // Launches of hangLaunches that have not returned yet.
  std::atomic<int> launchesHeld{0};
  std::promise<void> hung;
  bool hungLetGo = false;
  std::thread lateStart;
};

// Whether the connection is closed: a message is then answered at once, empty. An open one
// answers later, after this has returned: the answer's place outlives the call.
bool connectionClosed(TsVPNController& controller) {
  auto answer = std::make_shared<std::optional<std::string>>();
  controller.vpn()->manager()->connection()->sendProviderMessage(
      "ping", [answer](std::string data) { *answer = std::move(data); });
  return *answer && (*answer)->empty();
}

// One start and stop for a user of `region` (1: mainland China), who must get `resolver`.
void TsVPNControllerTest::startAndStop(int region, const char* resolver) {
  signIn(accountPayload({{"region", region}}));
  ASSERT_TRUE(user->session());

  auto out = startAndWait();
  ASSERT_TRUE(out.completed) << (out.error ? out.error->description : "");
  EXPECT_EQ(out.values, std::vector<bool>{true});
  EXPECT_EQ(controller->status(), 3);
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(seen(account, "/q5client/rule/list").size(), 1u);

  auto expected = GVTunnelOptions::defaultOptions();
  expected.logEnable = false;
  expected.globalProxy = false;
  expected.groupIdentifier = "com.pelmoor.tessaryn.mac.tunnel";
  expected.ipDataFile = "q5_area_isp.data";
  expected.dnsServer = resolver;
  EXPECT_EQ(controller->tunnelOptions(), expected);
  auto sent = daemon->lastOptions();
  ASSERT_TRUE(sent.contains("tunnelOptions"));
  EXPECT_EQ(sent["tunnelOptions"], tq::toDictionary(expected));
  ASSERT_TRUE(sent.contains("tssession"));
  EXPECT_EQ(sent["tssession"]["baseDomain"], account.host());

  // The run's flow id from the rule list reached the user's session and its stored copy.
  ASSERT_TRUE(user->session()->speedInfo);
  EXPECT_EQ(user->session()->speedInfo->flow_id, tq::Number(4242));
  auto stored = TsUserController::sessionFromStoredData(defaults->sessionData().value_or(""));
  ASSERT_TRUE(stored && stored->speedInfo);
  EXPECT_EQ(stored->speedInfo->flow_id, tq::Number(4242));

  controller->stop();
  passStopDelay();
  EXPECT_TRUE(waitFor(account, "/q5client/speed/end", 1));
  EXPECT_NE(controller->status(), 3);
}

// Every option is the engine's default but the five this mode sets; the resolver follows the
// user's region.
TEST_F(TsVPNControllerTest, StartOutsideChinaTakesTheOtherResolver) {
  startAndStop(0, "198.51.100.53");
}
TEST_F(TsVPNControllerTest, StartInChinaTakesTheChinaResolver) { startAndStop(1, "192.0.2.53"); }

TEST_F(TsVPNControllerTest, EngineErrorsArriveAsTheStartError) {
  // Signed out: the engine has no session to start.
  auto none = startAndWait();
  ASSERT_TRUE(none.error);
  EXPECT_EQ(launches.load(), 0);

  // The daemon refuses the start: the error comes through and nothing is saved.
  signIn();
  const auto before = defaults->sessionData();
  daemon->refuseStart = true;
  auto refused = startAndWait();
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.completed);
  EXPECT_EQ(defaults->sessionData(), before);
  EXPECT_NE(controller->status(), 3);
}

// A resign while the tunnel is connecting leaves it; while connected it stops it.
void TsVPNControllerTest::resignWith(VpnStatus daemonStatus, bool stops) {
  ASSERT_TRUE(daemon->start(daemonStatus));
  controller->loadVPNManagerPreferences();
  ASSERT_TRUE(main.queue().runUntil(
      [&] { return controller->status() == static_cast<long long>(daemonStatus); }));
  center().post(TsUserWillResignNotification);
  if (stops) {
    EXPECT_TRUE(main.queue().runUntil([&] { return daemon->lastStopReason.load() >= 0; },
                                      std::chrono::seconds(30)));
    return;
  }
  // A message sent after the resign is answered only after whatever the resign sent on the same
  // connection: once it is, a stop would have been seen.
  std::optional<std::string> answer;
  controller->vpn()->manager()->connection()->sendProviderMessage(
      "ping", [&](std::string data) { answer = std::move(data); });
  ASSERT_TRUE(main.queue().runUntil([&] { return answer.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*answer, "gnip");
  EXPECT_EQ(daemon->lastStopReason.load(), -1);
}
TEST_F(TsVPNControllerTest, ResignLeavesAConnectingTunnel) {
  resignWith(VpnStatus::Connecting, false);
}
TEST_F(TsVPNControllerTest, ResignStopsAConnectedTunnel) { resignWith(VpnStatus::Connected, true); }

TEST_F(TsVPNControllerTest, SendStopCMDStopsThenSignsOutAndRunsTheBlockOnce) {
  signIn();
  ASSERT_TRUE(startAndWait().completed);

  int calls = 0;
  controller->sendStopCMD([&] { ++calls; });
  passStopDelay();
  ASSERT_TRUE(main.queue().runUntil([&] { return calls > 0; }));
  settle();
  EXPECT_EQ(calls, 1);
  auto requests = account.requests();
  size_t end = requests.size(), logout = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == "/q5client/speed/end") end = i;
    if (requests[i].path == "/q5client/user/logout") logout = i;
  }
  ASSERT_LT(end, requests.size());
  ASSERT_LT(logout, requests.size());
  EXPECT_LT(end, logout) << "the end report goes out before the sign-out";
  EXPECT_FALSE(user->session());

  // Signed out now: the stop errs at once, the sign-out is skipped, the block still runs once;
  // an empty block is simply not called.
  calls = 0;
  controller->sendStopCMD([&] { ++calls; });
  controller->sendStopCMD(nullptr);
  passStopDelay();
  ASSERT_TRUE(main.queue().runUntil([&] { return calls > 0; }));
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen(account, "/q5client/user/logout").size(), 1u);
}

// The quit while accelerating, with the daemon silent on "stop" or the service holding the
// sign-out: the block runs at the close limit, not before, on the main queue and once, with the
// user signed out on this side all the same (session and stored copy gone) and a log line naming
// what held it; the end report went out at once, before the sign-out. The program's last step
// then waits no further on a close given up on, and calls off what is left of the report.
void TsVPNControllerTest::quitWhileHeld(bool daemonSilent, bool signOutHeld) {
  signIn();
  ASSERT_TRUE(startAndWait().completed);
  ASSERT_TRUE(defaults->sessionData());
  LogLines log;
  daemon->ignoreStop = daemonSilent;
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  if (signOutHeld) {
    account.setRequestObserver([released](const standin::account::SeenRequest& r) {
      if (r.path == "/q5client/user/logout") released.wait();
    });
  }
  bool letGoDone = false;
  auto letItGo = [&] {
    if (!std::exchange(letGoDone, true)) letGo.set_value();
  };
  // A test that stops early still lets the held request go before the stand-in stops.
  struct Release {
    std::function<void()> now;
    ~Release() { now(); }
  } release{letItGo};

  account.clearRequests();
  auto calls = std::make_shared<int>(0);
  bool signedInAtTheBlock = true;
  controller->sendStopCMD([this, calls, &signedInAtTheBlock] {
    ++*calls;
    signedInAtTheBlock = user->session().has_value() || defaults->sessionData().has_value();
  });
  ASSERT_TRUE(main.queue().runUntil(
      [&] {
        return seen(account, signOutHeld ? "/q5client/user/logout" : "/q5client/speed/end")
                   .size() == 1;
      },
      std::chrono::seconds(30)));
  clock.advance(std::chrono::milliseconds(2999));
  main.pump();
  EXPECT_EQ(*calls, 0) << "ran before what it waits for ended or the limit passed";
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(main.queue().runUntil([&] { return *calls > 0; }));
  EXPECT_FALSE(signedInAtTheBlock);
  const std::string closeGaveUp =
      "the tunnel engine did not close in 3000 ms; the program ends without waiting further";
  const std::string signOutGaveUp =
      "the sign-out did not end in 3000 ms; the sign-in is cleared here and the program ends";
  EXPECT_EQ(log.count(closeGaveUp), daemonSilent ? 1 : 0);
  EXPECT_EQ(log.count(signOutGaveUp), daemonSilent ? 0 : 1);
  auto requests = account.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/q5client/speed/end") << "the end report comes first";
  EXPECT_EQ(requests[1].path, "/q5client/user/logout");

  AccelerationController& vpn = *controller;
  const auto began = std::chrono::steady_clock::now();
  vpn.closeBeforeExit();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(log.count(closeGaveUp), daemonSilent ? 1 : 0) << "the last step waited again";

  // Let go, nothing of the quit runs the block again.
  letItGo();
  daemon->stop();
  EXPECT_TRUE(main.queue().runUntil([&] { return connectionClosed(*controller); },
                                    std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(settle());
  EXPECT_EQ(*calls, 1);
  EXPECT_FALSE(user->session());
  EXPECT_EQ(seen(account, "/q5client/speed/end").size(), 1u) << "a second end report";
}
TEST_F(TsVPNControllerTest, TheQuitWithTheDaemonSilentAndTheSignOutHeldEndsAtTheLimit) {
  quitWhileHeld(true, true);
}
TEST_F(TsVPNControllerTest, TheQuitWithTheSignOutHeldEndsAtTheLimit) { quitWhileHeld(false, true); }

// The way out at the session's end: the tunnel is asked down, the daemon's answer awaited and the
// connection closed, then the block runs once, on the main queue, with the user still signed in
// (session and stored copy kept, no sign-out sent, not even once the report's delay has passed).
TEST_F(TsVPNControllerTest, StopThenStopsTheTunnelAndKeepsTheUserSignedIn) {
  signIn();
  ASSERT_TRUE(startAndWait().completed);
  const auto stored = defaults->sessionData();
  ASSERT_TRUE(stored);

  int calls = 0;
  bool closedWhenDone = false;
  AccelerationController& vpn = *controller;
  vpn.stopThen([&] {
    ++calls;
    closedWhenDone = connectionClosed(*controller);
  });
  EXPECT_EQ(calls, 0) << "the block runs on the main queue, not inside the call";
  ASSERT_TRUE(main.queue().runUntil([&] { return calls > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(closedWhenDone);
  EXPECT_GE(daemon->lastStopReason.load(), 0);
  ASSERT_TRUE(main.queue().runUntil([&] { return vpn.status() == 1; }));
  passStopDelay();
  EXPECT_TRUE(settle());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen(account, "/q5client/user/logout").empty());
  ASSERT_TRUE(user->session());
  EXPECT_NE(user->status(), TsUserStatusNone);
  EXPECT_EQ(defaults->sessionData(), stored);

  // Nothing to stop now: the block still runs once; an empty block is simply not called.
  calls = 0;
  vpn.stopThen([&] { ++calls; });
  vpn.stopThen(nullptr);
  ASSERT_TRUE(main.queue().runUntil([&] { return calls > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(settle());
  EXPECT_EQ(calls, 1);
}

// The session ends while a start waits for its daemon to listen: the start sends no "start" (or,
// had it gone out already, the stop follows it), the daemon it launched is stopped, and the block
// runs only then, with the connection closed; nothing reaches the daemon afterwards, and no start
// is taken any more.
TEST_F(TsVPNControllerTest, StopThenDuringAStartStopsWhatIsStarting) {
  signIn();
  setLaunch({}, std::chrono::milliseconds(300));
  auto out = startPastTheDelay();
  // The launch is under way: the launcher returned, the daemon does not listen yet.
  ASSERT_TRUE(main.queue().runUntil([&] { return launches.load() > 0; }));

  int calls = 0;
  bool closedWhenDone = false;
  std::vector<platform::netext::ControlCommand> seenWhenDone;
  int connectionsWhenDone = 0;
  AccelerationController& vpn = *controller;
  vpn.stopThen([&] {
    ++calls;
    closedWhenDone = connectionClosed(*controller);
    seenWhenDone = daemon->commands();
    connectionsWhenDone = daemon->connections.load();
  });
  ASSERT_TRUE(main.queue().runUntil([&] { return calls > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(closedWhenDone);
  using platform::netext::ControlCommand;
  const auto start = std::find(seenWhenDone.begin(), seenWhenDone.end(), ControlCommand::Start);
  const auto stop = std::find(seenWhenDone.begin(), seenWhenDone.end(), ControlCommand::Stop);
  ASSERT_NE(stop, seenWhenDone.end()) << "the launched daemon was not stopped";
  if (start != seenWhenDone.end()) {
    EXPECT_LT(start, stop) << "\"start\" after the stop";
  }
  ASSERT_TRUE(main.queue().runUntil([&] { return out->done(); }));
  if (start == seenWhenDone.end()) {
    EXPECT_TRUE(out->error) << "a start that sent no \"start\" completed";
  }

  // A second of quiet: the start ended, nothing of this process reaches the daemon again.
  main.queue().runUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(daemon->commands(), seenWhenDone);
  EXPECT_EQ(daemon->connections.load(), connectionsWhenDone);

  // The window's next "go" is refused at once: no launch, no rule list asked for.
  const auto ruleLists = seen(account, "/q5client/rule/list").size();
  EXPECT_TRUE(startFailsAtOnce(vpn));
  EXPECT_EQ(launches.load(), 1);
  EXPECT_EQ(seen(account, "/q5client/rule/list").size(), ruleLists);
  EXPECT_TRUE(settle());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen(account, "/q5client/user/logout").empty());
}

// A way out that ended the loop at once while a launch was queued (the status read just before
// the start announced it): the program's last step returns only once the daemon that launch
// started has been stopped and the connection closed, and no start is taken after it.
TEST_F(TsVPNControllerTest, CloseBeforeExitStopsALaunchStillUnderWay) {
  signIn();
  setLaunch({}, std::chrono::milliseconds(300));
  auto out = startPastTheDelay();
  ASSERT_TRUE(main.queue().runUntil([&] { return launches.load() > 0; }));

  // Blocks this thread, as after the program's loop: nothing it waits for runs on it.
  AccelerationController& vpn = *controller;
  vpn.closeBeforeExit();
  EXPECT_TRUE(connectionClosed(*controller));
  using platform::netext::ControlCommand;
  const auto commands = daemon->commands();
  const auto start = std::find(commands.begin(), commands.end(), ControlCommand::Start);
  const auto stop = std::find(commands.begin(), commands.end(), ControlCommand::Stop);
  ASSERT_NE(stop, commands.end()) << "the launched daemon was not stopped";
  if (start != commands.end()) {
    EXPECT_LT(start, stop) << "\"start\" after the stop";
  }
  EXPECT_TRUE(startFailsAtOnce(vpn));
  EXPECT_EQ(launches.load(), 1);
  EXPECT_TRUE(settle());
}

// A launch that hangs past its own limits (an elevation nobody answers) holds the program's last
// step only for its bound: it returns with a log line while the launch still waits; let go, that
// launch finds the engine closed behind it and its daemon is stopped.
TEST_F(TsVPNControllerTest, CloseBeforeExitGivesUpOnAHungLaunchAfterItsBound) {
  signIn();
  LogLines log;
  hangLaunches();
  controller->setCloseLimit(std::chrono::milliseconds(200));
  auto out = startPastTheDelay();
  ASSERT_TRUE(main.queue().runUntil([&] { return launches.load() > 0; }));

  AccelerationController& vpn = *controller;
  vpn.closeBeforeExit();
  EXPECT_EQ(log.count("the tunnel engine did not close in 200 ms; the program ends without "
                      "waiting further"),
            1);
  EXPECT_EQ(launches.load(), 1);

  letTheLaunchesGo();
  expectTheLaunchLetGoStartsNothing(out);
}

// A launch that no close can call off (a launcher of its own that hangs) holds the way out only
// for the close limit: the block runs then, on the main queue, with a log line, and the program's
// last step waits no further, leaving that launch unjoined; let go, the launch finds the engine
// closed behind it and no "start" reaches its daemon.
TEST_F(TsVPNControllerTest, StopThenGoesOnAfterItsBoundWhenTheCloseHangs) {
  signIn();
  LogLines log;
  hangLaunches();
  controller->setCloseLimit(std::chrono::milliseconds(3000));
  auto out = startPastTheDelay();
  ASSERT_TRUE(main.queue().runUntil([&] { return launches.load() > 0; }));

  // Counted where a block run after an early end of the test still finds it.
  auto calls = std::make_shared<int>(0);
  AccelerationController& vpn = *controller;
  vpn.stopThen([calls] { ++*calls; });
  main.pump();
  clock.advance(std::chrono::milliseconds(2999));
  main.pump();
  EXPECT_EQ(*calls, 0) << "ran before the engine closed or the limit passed";
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(main.queue().runUntil([&] { return *calls > 0; }));
  const std::string gaveUp =
      "the tunnel engine did not close in 3000 ms; the program ends without waiting further";
  EXPECT_EQ(log.count(gaveUp), 1);

  vpn.closeBeforeExit();
  EXPECT_EQ(log.count(gaveUp), 1) << "the last step waited again";
  EXPECT_EQ(log.count("a tunnel launch still runs at the program's end"), 1);
  EXPECT_EQ(launches.load(), 1);

  letTheLaunchesGo();
  expectTheLaunchLetGoStartsNothing(out);
  EXPECT_EQ(*calls, 1);
}

void TsVPNControllerTest::expectTheLaunchLetGoStartsNothing(
    const std::shared_ptr<Outcome<bool>>& out) {
  EXPECT_TRUE(main.queue().runUntil([&] { return connectionClosed(*controller); },
                                    std::chrono::seconds(30)));
  EXPECT_TRUE(main.queue().runUntil([&] { return out->done(); }, std::chrono::seconds(30)));
  const auto commands = daemon->commands();
  EXPECT_EQ(std::find(commands.begin(), commands.end(), platform::netext::ControlCommand::Start),
            commands.end())
      << "\"start\" sent after the end";
  EXPECT_TRUE(settle());
}

// A daemon that never answers "stop" holds the way out only for the answer time-out: the block
// runs after it, with the connection closed.
TEST_F(TsVPNControllerTest, StopThenWaitsForAnUnansweredStopOnlyUntilTheAnswerTimeout) {
  signIn();
  platform::netext::TunnelLaunchSettings launch;
  launch.answerTimeout = std::chrono::milliseconds(300);
  setLaunch(launch);
  ASSERT_TRUE(startAndWait().completed);
  daemon->ignoreStop = true;

  int calls = 0;
  bool closedWhenDone = false;
  const auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  controller->stopThen([&] {
    ++calls;
    took = std::chrono::steady_clock::now() - asked;
    closedWhenDone = connectionClosed(*controller);
  });
  ASSERT_TRUE(main.queue().runUntil([&] { return calls > 0; }, std::chrono::seconds(30)));
  EXPECT_GE(took, launch.answerTimeout);
  EXPECT_TRUE(closedWhenDone);
  EXPECT_GE(daemon->lastStopReason.load(), 0);
  EXPECT_TRUE(settle());
  EXPECT_EQ(calls, 1);
}

// What the screens see, through the mode-independent interface alone: prepare() takes a fresh
// controller out of status 0, and each change of a start is announced on the main queue.
TEST_F(TsVPNControllerTest, PrepareAndStatusAnnouncementsThroughTheInterface) {
  signIn();
  AccelerationController& vpn = *controller;
  EXPECT_EQ(vpn.status(), 0);
  std::vector<long long> announced;
  auto observation = center().observe(platform::netext::NEVPNStatusDidChangeNotification,
                                      [&](const auto&) { announced.push_back(vpn.status()); });
  vpn.prepare();
  ASSERT_TRUE(main.queue().runUntil([&] { return vpn.status() == 1; }));

  bool completed = false;
  auto d = vpn.start().subscribe({nullptr, nullptr, [&] { completed = true; }});
  main.pump();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.queue().runUntil([&] { return completed && vpn.status() == 3; }));
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(), 3);
  EXPECT_NE(std::find(announced.begin(), announced.end(), 2), announced.end());

  announced.clear();
  vpn.stop();
  passStopDelay();
  ASSERT_TRUE(main.queue().runUntil([&] { return vpn.status() == 1; }));
  settle();
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(), 1);
}

}  // namespace
