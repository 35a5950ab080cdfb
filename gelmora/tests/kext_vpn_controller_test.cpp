// The filter-mode acceleration controller: real loader calls (a fake loader that starts
// tamseld-sim), the real control client, and stand-in rule steps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "KextSimFixture.h"
#include "OlderTestSupport.h"
#include "gelmora/Core/AccelerationMode.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/SpeedEngines.h"
#include "gelmora/Core/TsKextVPNController.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Core/WayOut.h"
#include "gelmora/Service/Params/TsParamsKext.h"
#include "gelmora/Service/Speed/EntranceServer.h"
#include "gelmora/Service/Speed/KextHelper.h"
#include "gelmora/Service/Speed/Timing.h"
#include "gelmora/Service/Speed/TsPathService.h"
#include "gelmora/Service/Tools/Utils.h"
#include "gelmora/Service/Web/TsHttpHelper.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/PumpedQueue.h"
#include "platform/netext/VpnStatus.h"
#include "standin/relay/Relay.h"

namespace rx = platform::reactive;

namespace {

constexpr const char* kAlertA =
    "安装加速引擎失败，请尝试重新启动加速\n如果仍然失败 请尝试重新启动软件";

class KextControllerTest : public KextSimFixture {
 public:
  void SetUp() override {
    KextSimFixture::SetUp();
    WriteFakeLoader("$1", true);
    Utils::setKextPath("/opt/filter/tamseld");
    Utils::setKextstatPath(TAMSELSTAT_PATH);
  }
  void TearDown() override {
    KextHelper::unloadMessagePipe();
    Utils::unloadKEXT();
    KextSimFixture::TearDown();
  }
  TsKextVPNController::Steps steps() {
    auto s = TsKextVPNController::defaultSteps();
    s.getRules = [this](rx::Error* e, const std::atomic<bool>*) -> std::optional<nlohmann::json> {
      if (ruleFailures_ > 0) {
        --ruleFailures_;
        e->code = ruleCode_;
        e->description = "rule error " + std::to_string(ruleFailures_);
        return std::nullopt;
      }
      return nlohmann::json{{"data", nlohmann::json::object()}};
    };
    s.updateIpPacket = [this](const std::atomic<bool>*) {
      return libraryFailures_ > 0 ? (--libraryFailures_, false) : true;
    };
    s.parseRules = [this](const nlohmann::json&) { return parseText_; };
    s.pushRules = [this] {
      ++pushCalls_;
      if (closeBeforePush_) KextHelper::unloadMessagePipe();
      KextRuleSet r;
      r.flowId = "7";
      return TsParamsKext::setRulesToKext(r);
    };
    return s;
  }
  std::string loaderCalls() { return LoaderCalls(); }
  struct Outcome {
    std::vector<std::string> events;
    long long statusInHandler = -1;
  };
  Outcome runStart(TsKextVPNController& c) {
    Outcome o;
    c.setAlertSink([&](const std::string& text) { o.events.push_back("alert:" + text); });
    auto obs = platform::notifications::NotificationCenter::defaultCenter().observe(
        TsUserCenterTopupNotification, [&](const auto&) { o.events.push_back("topup"); });
    bool ended = false;
    c.start().subscribe({nullptr,
                         [&](const rx::Error& e) {
                           o.events.push_back("error:" + std::to_string(e.code));
                           o.statusInHandler = c.status();
                           ended = true;
                         },
                         [&] {
                           o.events.push_back("completed");
                           o.statusInHandler = c.status();
                           ended = true;
                         }});
    EXPECT_TRUE(main_.queue().runUntil([&] { return ended; }, std::chrono::seconds(30)));
    c.drain();
    main_.queue().pump();
    return o;
  }

  platform::dispatch::ScopedMainQueue main_;
  int ruleFailures_ = 0;
  long long ruleCode_ = 1;
  int libraryFailures_ = 0;
  std::optional<std::string> parseText_;
  bool closeBeforePush_ = false;
  int pushCalls_ = 0;
};

TEST_F(KextControllerTest, StartCompletesThenStopAndRestart) {
  TsKextVPNController c(steps());
  ruleFailures_ = 1;  // a second try succeeds
  libraryFailures_ = 1;
  Outcome o = runStart(c);
  EXPECT_EQ(o.events, (std::vector<std::string>{"completed"}));
  EXPECT_EQ(o.statusInHandler, 2);
  EXPECT_EQ(c.status(), 3);
  EXPECT_TRUE(KextHelper::isConnected());
  EXPECT_TRUE(WaitStats([](const std::string& s) {
    return s.find("\"intercept\":1") != s.npos && s.find("\"vni\":7") != s.npos;
  }));

  // A resign while connecting does nothing; while connected it stops.
  c.setStatus(2);
  platform::notifications::NotificationCenter::defaultCenter().post(TsUserWillResignNotification);
  EXPECT_EQ(c.status(), 2);
  c.setStatus(3);

  // Restart from 3 reruns the whole sequence with a fresh filter and client.
  Outcome again = runStart(c);
  EXPECT_EQ(again.events, (std::vector<std::string>{"completed"}));
  EXPECT_EQ(c.status(), 3);

  platform::notifications::NotificationCenter::defaultCenter().post(TsUserWillResignNotification);
  EXPECT_EQ(c.status(), 1);
  c.drain();
  EXPECT_FALSE(KextHelper::isConnected());
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_EQ(loaderCalls(), "unload;load;unload;load;unload;");

  bool done = false;
  c.sendStopCMD([&] { done = true; });
  c.drain();
  main_.queue().pump();
  EXPECT_TRUE(done);
  c.sendStopCMD(nullptr);
  c.drain();
}

TEST_F(KextControllerTest, FailingSteps) {
  // `pushes`: how far the start came. A dead channel at the push gives the same alert as a
  // failed load, so only the push count tells that the load succeeded.
  struct Case {
    const char* what;
    std::function<void(KextControllerTest&)> arrange;
    std::vector<std::string> events;
    int pushes;
  };
  std::vector<Case> cases = {
      {"load does nothing",
       [](KextControllerTest& t) { std::ofstream(t.run_ + "/no-load") << ""; },
       {"error:100", std::string("alert:") + kAlertA},
       0},
      {"rules fail twice",
       [](KextControllerTest& t) { t.ruleFailures_ = 2; },
       {"error:100", "alert:rule error 0"},
       0},
      {"code 102",
       [](KextControllerTest& t) { t.ruleFailures_ = 2, t.ruleCode_ = 102; },
       {"error:100", "alert:rule error 0", "topup"},
       0},
      {"library fails twice",
       [](KextControllerTest& t) { t.libraryFailures_ = 2; },
       {"error:100", "alert:IP库更新失败"},
       0},
      {"rules missing",
       [](KextControllerTest& t) { t.parseText_ = "加速规则获取失败"; },
       {"error:100", "alert:加速规则获取失败"},
       0},
      {"rules empty",
       [](KextControllerTest& t) { t.parseText_ = "加速规则为空"; },
       {"error:100", "alert:加速规则为空"},
       0},
      {"no entrance",
       [](KextControllerTest& t) { t.parseText_ = "无可用入口服务器"; },
       {"error:100", "alert:无可用入口服务器"},
       0},
      {"entrance probe",
       [](KextControllerTest& t) { t.parseText_ = "入口测试失败，无可用入口服务器"; },
       {"error:100", "alert:入口测试失败，无可用入口服务器"},
       0},
      {"channel dead at the push",
       [](KextControllerTest& t) { t.closeBeforePush_ = true; },
       {"error:100", std::string("alert:") + kAlertA},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ruleFailures_ = 0, ruleCode_ = 1, libraryFailures_ = 0, parseText_.reset();
    closeBeforePush_ = false;
    pushCalls_ = 0;
    std::filesystem::remove(run_ + "/no-load");
    std::filesystem::remove(run_ + "/loader-calls");
    c.arrange(*this);
    TsKextVPNController controller(steps());
    Outcome o = runStart(controller);
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(pushCalls_, c.pushes);
    EXPECT_EQ(o.statusInHandler, 1);
    EXPECT_EQ(controller.status(), 1);
    EXPECT_FALSE(KextHelper::isConnected());
    EXPECT_EQ(loaderCalls(), "unload;load;unload;");
    EXPECT_FALSE(Utils::existKEXT());
  }
}

// A presenter that knows which window is key, as the application's does.
struct WindowRecorder : AlertSheetPresenter {
  int keyWindow = 1;
  std::vector<std::string> shown;  // "window:text"
  void showErrorSheet(std::optional<std::string>, std::optional<std::string>) override {}
  void showSheet(std::optional<std::string>, std::optional<std::string>, Completion) override {}
  WindowAlert keyWindowAlert() override {
    return [this, window = keyWindow](const std::string& text) {
      shown.push_back(std::to_string(window) + ":" + text);
    };
  }
};

TEST_F(KextControllerTest, AlertGoesToTheWindowKeyAtStart) {
  WindowRecorder windows;
  TsKextVPNController c(steps());
  c.setAlertPresenter(&windows);
  parseText_ = "加速规则为空";
  bool ended = false;
  auto signal = c.start();
  windows.keyWindow = 2;  // another window comes to the front while the start runs
  signal.subscribe({nullptr, [&](const rx::Error&) { ended = true; }, [&] { ended = true; }});
  ASSERT_TRUE(main_.queue().runUntil([&] { return ended; }, std::chrono::seconds(30)));
  c.drain();
  main_.queue().pump();
  EXPECT_EQ(windows.shown, (std::vector<std::string>{"1:加速规则为空"}));
}

TEST_F(KextControllerTest, ClientRefused) {
  // Another client holds the control: the filter refuses ours.
  Utils::loakKEXT();  // returns once the control answers, as the real loader does
  std::string path;
  ASSERT_EQ(platform::kctl::resolve(tamsel::abi::kControlName, &path), 0);
  platform::kctl::Client other;
  ASSERT_EQ(other.connect(path), 0);
  // Keep the held filter: a loader that loads nothing new and unloads nothing.
  Utils::setZandrelPath("/bin/true");
  TsKextVPNController c(steps());
  Outcome o = runStart(c);
  EXPECT_EQ(o.events, (std::vector<std::string>{"error:100", std::string("alert:") + kAlertA}));
  EXPECT_EQ(KextHelper::getLastError().code, KextHelper::kErrorRefused);
  EXPECT_EQ(c.status(), 1);
  other.close();
  Utils::setZandrelPath(run_ + "/zandrel");
}

// Status numbers announced with the VPN status notification, as the screens read them.
struct StatusLog {
  explicit StatusLog(const AccelerationController& c)
      : observation(platform::notifications::NotificationCenter::defaultCenter().observe(
            platform::netext::NEVPNStatusDidChangeNotification,
            [this, &c](const auto&) { seen.push_back(c.status()); })) {}
  std::vector<long long> seen;
  platform::notifications::Observation observation;
};

// The filter ends under a running acceleration, whoever ends it: killed outright (no goodbye on
// the control, only the end of the connection), or stopped over its client (root's unload, another
// user's app, ends the client's session first). Either way the acceleration ends, and the app
// unloads what is left.
TEST_F(KextControllerTest, FilterThatEndsWhileConnectedEndsTheAcceleration) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped over its client");
    std::filesystem::remove(run_ + "/loader-calls");
    TsKextVPNController c(steps());
    ASSERT_EQ(runStart(c).events, (std::vector<std::string>{"completed"}));
    ASSERT_EQ(c.status(), 3);
    StatusLog log(c);
    std::ifstream pidFile(run_ + "/sim.pid");
    pid_t sim = 0;
    ASSERT_TRUE(pidFile >> sim);
    if (killed) {
      ASSERT_EQ(::kill(sim, SIGKILL), 0);
      std::filesystem::remove(platform::kctl::wire::admin_path(run_, tamsel::abi::kControlName));
    } else {
      ASSERT_EQ(Admin("end"), "0");
    }
    ASSERT_TRUE(
        main_.queue().runUntil([&] { return !log.seen.empty(); }, std::chrono::seconds(30)));
    c.drain();
    main_.queue().pump();
    EXPECT_EQ(log.seen, (std::vector<long long>{1}));
    EXPECT_EQ(c.status(), 1);
    EXPECT_FALSE(KextHelper::isConnected());
    EXPECT_EQ(loaderCalls(), "unload;load;unload;");
  }
}

// No path of a flow group answers any more: the acceleration ends as after a failed start, with
// the status leaving 3 and the start's alert; a report of an acceleration since stopped does
// nothing.
TEST_F(KextControllerTest, PathsThatAllFellSilentEndTheAcceleration) {
  std::vector<std::function<void()>> silent;
  auto s = steps();
  s.watchPaths = [&](std::function<void()> f) { silent.push_back(std::move(f)); };
  TsKextVPNController c(s);
  std::vector<std::string> alerts;
  c.setAlertSink([&](const std::string& text) { alerts.push_back(text); });
  auto startOnce = [&] {
    bool ended = false;
    c.start().subscribe({nullptr, [&](const rx::Error&) { ended = true; }, [&] { ended = true; }});
    ASSERT_TRUE(main_.queue().runUntil([&] { return ended; }, std::chrono::seconds(30)));
    c.drain();
    main_.queue().pump();
  };
  startOnce();
  ASSERT_EQ(c.status(), 3);
  ASSERT_EQ(silent.size(), 1u);
  StatusLog log(c);
  silent[0]();
  c.drain();
  main_.queue().pump();
  EXPECT_EQ(log.seen, (std::vector<long long>{1}));
  EXPECT_EQ(alerts, std::vector<std::string>{TsKextVPNController::kAlertPathsSilent});
  EXPECT_FALSE(KextHelper::isConnected());
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_EQ(loaderCalls(), "unload;load;unload;");

  // Started again: the first watch's late report leaves the new acceleration alone.
  startOnce();
  ASSERT_EQ(c.status(), 3);
  ASSERT_EQ(silent.size(), 2u);
  silent[0]();
  c.drain();
  main_.queue().pump();
  EXPECT_EQ(c.status(), 3);
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(KextHelper::isConnected());
  c.stop();
  c.drain();
}
TEST_F(KextControllerTest, StopStartStopNeverEndsConnected) {
  TsKextVPNController c(steps());
  ASSERT_EQ(runStart(c).events, (std::vector<std::string>{"completed"}));
  std::ofstream(run_ + "/slow-unload") << "";
  StatusLog log(c);
  std::vector<std::string> events;
  bool ended = false;
  c.setAlertSink([&](const std::string& text) { events.push_back("alert:" + text); });
  c.stop();
  c.start().subscribe({nullptr,
                       [&](const rx::Error& e) {
                         events.push_back("error:" + std::to_string(e.code));
                         ended = true;
                       },
                       [&] {
                         events.push_back("completed");
                         ended = true;
                       }});
  c.stop();
  ASSERT_TRUE(main_.queue().runUntil([&] { return ended; }, std::chrono::seconds(30)));
  c.drain();
  main_.queue().pump();
  EXPECT_EQ(events, (std::vector<std::string>{"error:100"}));
  EXPECT_EQ(std::count(log.seen.begin(), log.seen.end(), 3), 0);
  EXPECT_EQ(c.status(), 1);
  EXPECT_FALSE(KextHelper::isConnected());
  EXPECT_FALSE(Utils::existKEXT());
}

// The way out's stop (stopThen) ends the controller's starts: one under way or queued gives way
// without loading anything after the stop's unload, and one asked for afterwards fails at once
// with the start error, loading nothing and announcing no status. The program's last step
// (closeBeforeExit) closes the filter's connection and refuses starts the same way.
TEST_F(KextControllerTest, NoStartLoadsTheFilterOnceTheProcessIsEnding) {
  // Whether a start asked for now fails at once, before anything runs on any queue.
  auto refusedAtOnce = [](TsKextVPNController& c) {
    std::optional<long long> code;
    c.start().subscribe({nullptr, [&](const rx::Error& e) { code = e.code; }, [&] { code = 0; }});
    return code == TsKextVPNController::kStartFailureCode;
  };
  struct Case {
    const char* name;
    bool queuedBehindAStop;  // else the start is under way (its load begun)
    const char* loads;
  };
  for (const Case& k : {Case{"a start under way", false, "unload;load;unload;"},
                        Case{"a start queued behind a stop", true, "unload;unload;"}}) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(run_ + "/loader-calls");
    std::filesystem::remove(run_ + "/slow-unload");
    // The start under way waits in its rule request, its filter loaded and connected, until
    // the way out has been asked for.
    std::atomic<bool> inRules{false}, release{false};
    auto s = steps();
    s.getRules = [&](rx::Error*, const std::atomic<bool>*) -> std::optional<nlohmann::json> {
      inRules = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!release && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return nlohmann::json{{"data", nlohmann::json::object()}};
    };
    TsKextVPNController c(s);
    StatusLog log(c);
    std::vector<std::string> events;
    if (k.queuedBehindAStop) {
      std::ofstream(run_ + "/slow-unload") << "";
      c.stop();
    }
    c.start().subscribe(
        {nullptr, [&](const rx::Error& e) { events.push_back("error:" + std::to_string(e.code)); },
         [&] { events.push_back("completed"); }});
    if (!k.queuedBehindAStop) {
      ASSERT_TRUE(main_.queue().runUntil([&] { return inRules.load(); }, std::chrono::seconds(30)));
      EXPECT_TRUE(KextHelper::isConnected());
    }
    main_.queue().pump();
    const size_t announced = log.seen.size();
    bool stopped = false;
    c.stopThen([&] { stopped = true; });
    EXPECT_TRUE(refusedAtOnce(c));
    release = true;
    ASSERT_TRUE(main_.queue().runUntil([&] { return stopped; }, std::chrono::seconds(30)));
    c.drain();
    main_.queue().pump();
    EXPECT_EQ(events, (std::vector<std::string>{"error:100"}));
    EXPECT_TRUE(refusedAtOnce(c));
    c.drain();
    main_.queue().pump();
    EXPECT_EQ(loaderCalls(), k.loads);
    EXPECT_FALSE(Utils::existKEXT());
    EXPECT_FALSE(KextHelper::isConnected());
    EXPECT_EQ(c.status(), 1);
    EXPECT_EQ(std::count(log.seen.begin(), log.seen.end(), 3), 0);
    EXPECT_EQ(
        std::count(log.seen.begin() + static_cast<std::ptrdiff_t>(announced), log.seen.end(), 2),
        0);
  }
  {
    SCOPED_TRACE("the program's last step while connected");
    std::filesystem::remove(run_ + "/slow-unload");
    TsKextVPNController c(steps());
    ASSERT_EQ(runStart(c).events, (std::vector<std::string>{"completed"}));
    ASSERT_TRUE(KextHelper::isConnected());
    std::filesystem::remove(run_ + "/loader-calls");
    c.closeBeforeExit();
    EXPECT_FALSE(KextHelper::isConnected());
    EXPECT_TRUE(refusedAtOnce(c));
    c.drain();
    main_.queue().pump();
    // The filter itself is the program's to unload after this (what it loaded).
    EXPECT_EQ(loaderCalls(), "");
  }
}

// The program's last step waits for the controller's queue at most its bound: a stop's unload
// held as one waiting on the loader's lock is left to end by itself, with a log line, and the
// way out's own unload of the filter loaded here does not queue behind it on that lock. Once
// the held unload ends, nothing of the filter is left.
TEST_F(KextControllerTest, TheLastStepLeavesAHeldUnloadToEndByItself) {
  ConsoleCapture console;
  TsKextVPNController c(steps());
  ASSERT_EQ(runStart(c).events, (std::vector<std::string>{"completed"}));
  const std::string held = run_ + "/held-unload";
  std::ofstream(held) << "";
  std::filesystem::remove(run_ + "/loader-calls");
  c.stop();
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (loaderCalls() != "unload;" && std::chrono::steady_clock::now() < asked)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(loaderCalls(), "unload;");
  c.setCloseLimit(std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  c.closeBeforeExit();
  EXPECT_FALSE(Utils::unloadKEXTLoadedHere());
  // The held unload's own bound is 30 s: only a step that stopped waiting ends well before.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_EQ(loaderCalls(), "unload;");
  EXPECT_TRUE(console.anyContains("the filter's queue did not end in 200 ms"));
  std::filesystem::remove(held);
  c.drain();
  EXPECT_FALSE(Utils::existKEXT());
  EXPECT_FALSE(KextHelper::isConnected());
  EXPECT_EQ(loaderCalls(), "unload;");
}

// A way out's stop (stopThen, and the quit's sendStopCMD while accelerating) waits behind the
// queue at most the close limit: while a loader call waits on the loader's lock (a start's load,
// the user's stop's unload), its block runs once the limit has passed, on the main queue and only
// once, with a log line, and the program's last step then waits no further. The loader call is
// left to end by itself; once it has, the stop runs behind it and nothing of the filter is left.
TEST_F(KextControllerTest, AWayOutWaitsForTheLoadersLockOnlyUntilTheCloseLimit) {
  struct Case {
    const char* what;
    const char* held;  // the loader call that waits on the lock
    bool started;      // accelerating before the way out, else a start under way
    bool userStop;     // the user's stop before the way out
    bool quit;         // the quit's sendStopCMD, else stopThen
    const char* loads;
  };
  for (const Case& k :
       {Case{"a start's load held, then stopThen", "load", false, false, false,
             "unload;load;unload;"},
        Case{"the user's stop held, then stopThen", "unload", true, true, false, "unload;unload;"},
        Case{"the quit's stop held while accelerating", "unload", true, false, true, "unload;"}}) {
    SCOPED_TRACE(k.what);
    platform::dispatch::ScopedVirtualClock clock;
    ConsoleCapture console;
    TsKextVPNController c(steps());
    if (k.started) ASSERT_EQ(runStart(c).events, (std::vector<std::string>{"completed"}));
    std::filesystem::remove(run_ + "/loader-calls");
    const std::string held = run_ + "/held-" + k.held;
    std::ofstream(held) << "";
    // Let go whatever the row ends with; the controller's end waits for its queue.
    struct Release {
      std::string path;
      ~Release() { std::filesystem::remove(path); }
    } release{held};
    std::vector<std::string> events;
    if (!k.started) {
      c.start().subscribe(
          {nullptr,
           [&](const rx::Error& e) { events.push_back("error:" + std::to_string(e.code)); },
           [&] { events.push_back("completed"); }});
    }
    if (k.userStop) c.stop();
    auto calls = std::make_shared<int>(0);
    auto block = [calls] { ++*calls; };
    if (k.quit) c.sendStopCMD(block);
    const std::string waiting = k.started ? "unload;" : "unload;load;";
    ASSERT_TRUE(
        main_.queue().runUntil([&] { return loaderCalls() == waiting; }, std::chrono::seconds(30)));
    if (!k.quit) c.stopThen(block);
    main_.queue().pump();
    clock.advance(std::chrono::milliseconds(2999));
    main_.queue().pump();
    EXPECT_EQ(*calls, 0) << "ran before the queue ended or the limit passed";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(main_.queue().runUntil([&] { return *calls > 0; }));
    const std::string gaveUp =
        "the filter's queue did not end in 3000 ms; the program ends without waiting further";
    EXPECT_EQ(console.startingWith("DEBUG: " + gaveUp).size(), 1u);
    EXPECT_EQ(loaderCalls(), waiting);

    // The last step finds the queue given up on: it neither waits nor logs again.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.closeBeforeExit());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(console.startingWith("DEBUG: " + gaveUp).size(), 1u);

    std::filesystem::remove(held);
    c.drain();
    main_.queue().pump();
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(loaderCalls(), k.loads);
    if (!k.started) {
      EXPECT_EQ(events, (std::vector<std::string>{"error:100"}));
    }
    EXPECT_FALSE(Utils::existKEXT());
    EXPECT_FALSE(KextHelper::isConnected());
  }
}

TEST_F(KextControllerTest, AlertOfAFailedStartReachesThePresenterSetThroughTheLocator) {
  if (std::string(gelmora::entry::accelerationModeName()) != "kext")
    GTEST_SKIP() << "the locator's controller is the tunnel mode in this build";
  std::ofstream(run_ + "/no-load") << "";
  WindowRecorder windows;
  AccelerationController& vpn = app().vpn();
  vpn.setAlertPresenter(&windows);
  vpn.prepare();
  StatusLog log(vpn);
  bool ended = false;
  vpn.start().subscribe({nullptr, [&](const rx::Error&) { ended = true; }, [&] { ended = true; }});
  ASSERT_TRUE(main_.queue().runUntil([&] { return ended; }, std::chrono::seconds(30)));
  TsKextVPNController::sharedInstance().drain();
  main_.queue().pump();
  vpn.setAlertPresenter(nullptr);
  EXPECT_EQ(windows.shown, (std::vector<std::string>{std::string("1:") + kAlertA}));
  // Two changes (2, then 1), each read when it arrives.
  EXPECT_EQ(log.seen.size(), 2u);
  EXPECT_EQ(vpn.status(), 1);
}

// The production steps end to end on loopback: the rule list and the address library from the
// older-service stand-in, entrance and path probes against the relay stand-in, the push into the
// simulated filter, and the filter's path request and traffic reports answered through the rule
// store.
class KextControllerRulesTest : public KextControllerTest {
 public:
  void SetUp() override {
    KextControllerTest::SetUp();
    ASSERT_TRUE(service.start());
    TQAPIConfig::sharedInstance().setConfigValue(service.address(), "JVXDomain");
    store = std::make_shared<platform::defaults::Store>(dir.path() / "defaults.json");
    TsParamsDirectory::setStore(store);
    // Never asks the outside world for the public address.
    AppEnvironment::setCurrentEnvironment(std::make_shared<OfflineEnvironment>());
    MLOG().setUuid(std::nullopt);
    TsParams::resetLoginValues();
    TsParams::resetRuleLists();
    TsParams::setProbes({});
    TsPathService::setHooks({});
    Timing::set(Timing{});
    EntranceServer::setRandomSource([] { return 0u; });

    auto library = dir.path() / "Resources" / "area_isp.txt";
    std::filesystem::create_directories(library.parent_path());
    TsParams::setAreaispPath(library.string());
    service.putFile("/files/area_isp.txt", fixtureText("area_isp.txt"));

    port = relay.addEndpoint("127.0.0.2");
    ASSERT_NE(port, 0);
    answer = nlohmann::json::parse(fixtureText("rule_list_full.json"));
    answer["data"]["entrance"] = {{{"ip", "127.0.0.2"}, {"ports", {port}}}};
    service.setAnswer("/q5client/rule/list", answer);
    TsParams::updateWithLoginReturnObject({{"data", {{"uid", 31}, {"package_id", 7}}}});
  }
  void TearDown() override {
    KextControllerTest::TearDown();
    EntranceServer::setRandomSource({});
    TsParams::resetRuleLists();
    service.stop();
    TsParamsDirectory::setStore(nullptr);
  }
  static std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(OLDER_SERVICE_FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir;
  standin::OlderService service;
  std::shared_ptr<platform::defaults::Store> store;
  standin::relay::Relay relay;
  ConsoleCapture console;
  std::uint16_t port = 0;
  nlohmann::json answer;
};

TEST_F(KextControllerRulesTest, StartRunsOnTheServiceRulesAndServesTheFilter) {
  TsKextVPNController c(TsKextVPNController::defaultSteps());
  Outcome o = runStart(c);
  ASSERT_EQ(o.events, (std::vector<std::string>{"completed"}));
  EXPECT_EQ(c.status(), 3);
  EXPECT_EQ(service.requests("/q5client/rule/list").size(), 1u);

  // The parse's lists reached the filter: address rules as rules, rules by name waiting for
  // their names, the DNS records and the flow id; interception is on.
  EXPECT_EQ(TsParams::getWhiteArray().size(), 7u);
  EXPECT_TRUE(WaitStats([](const std::string& s) {
    return s.find("\"white_rule\":5,") != s.npos && s.find("\"unanalyzed_domain\":4,") != s.npos &&
           s.find("\"dns_rule\":3,") != s.npos && s.find("\"vni\":5001") != s.npos &&
           s.find("\"intercept\":1") != s.npos;
  })) << Admin("stats");
  // Entrance and paths were probed through the relay.
  bool portProbe = false, pathProbe = false;
  for (const auto& r : relay.records()) {
    portProbe |= r.incoming && r.type == 100;
    pathProbe |= r.incoming && r.type == 300;
  }
  EXPECT_TRUE(portProbe);
  EXPECT_TRUE(pathProbe);

  // The filter asks for the path of the first rule group: it gets the probed entrance and its
  // server socket is installed.
  namespace kabi = tamsel::abi;
  kabi::k2u_req_path req{};
  req.offset = 2;
  req.level = 3;
  req.ip = htonl(0xC0000263);
  ASSERT_EQ(Admin("emit 2 " + Hex(&req, sizeof req)), "0");
  EXPECT_TRUE(WaitStats([](const std::string& s) {
    return s.find("\"server_sockets\":1") != s.npos;
  })) << Admin("stats");
  EXPECT_TRUE(console.anyContains("offset(2) in(127.0.0.2:" + std::to_string(port) + ")"));

  // Traffic reports add up in the rule store by direction.
  kabi::k2u_ippacket_desc out{}, in{};
  out.desc.length = 60;
  out.direction = kabi::K2U_DIR_OUT;
  in.desc.length = 28;
  in.direction = kabi::K2U_DIR_IN;
  ASSERT_EQ(Admin("emit 3 " + Hex(&out, sizeof out)), "0");
  ASSERT_EQ(Admin("emit 3 " + Hex(&out, sizeof out)), "0");
  ASSERT_EQ(Admin("emit 3 " + Hex(&in, sizeof in)), "0");
  for (int i = 0; i < 500 && TsParams::getDownstreamlimit() != 28; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(TsParams::getUpstreamlimit(), 120);
  EXPECT_EQ(TsParams::getDownstreamlimit(), 28);

  c.stop();
  c.drain();
  EXPECT_EQ(c.status(), 1);
  EXPECT_FALSE(KextHelper::isConnected());
  EXPECT_FALSE(Utils::existKEXT());
}

TEST_F(KextControllerRulesTest, ServiceAnswersThatEndTheStart) {
  struct Case {
    const char* what;
    std::function<void(KextControllerRulesTest&)> arrange;
    std::string alert;
  };
  std::vector<Case> cases = {
      {"rule request refused twice",
       [](KextControllerRulesTest& t) {
         t.service.setAnswer("/q5client/rule/list", {{"code", 102}, {"info", "no traffic"}});
       },
       ""},
      {"no rules",
       [](KextControllerRulesTest& t) {
         auto a = t.answer;
         a["data"].erase("rules");
         t.service.setAnswer("/q5client/rule/list", a);
       },
       "加速规则为空"},
      {"entrance silent",
       [](KextControllerRulesTest& t) {
         standin::relay::Switches quiet;
         quiet.silent = true;
         t.relay.setSwitches("127.0.0.2", t.port, quiet);
       },
       "入口测试失败，无可用入口服务器"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    service.setAnswer("/q5client/rule/list", answer);
    relay.setSwitches("127.0.0.2", port, {});
    k.arrange(*this);
    const size_t asked = service.requests("/q5client/rule/list").size();
    TsKextVPNController c(TsKextVPNController::defaultSteps());
    Outcome o = runStart(c);
    ASSERT_GE(o.events.size(), 2u);
    EXPECT_EQ(o.events[0], "error:100");
    if (k.alert.empty()) {
      // The service's code 102 also asks for the shop, after the alert.
      EXPECT_EQ(o.events.back(), "topup");
      EXPECT_EQ(o.events.size(), 3u);
      EXPECT_EQ(service.requests("/q5client/rule/list").size(), asked + 2);
    } else {
      EXPECT_EQ(o.events, (std::vector<std::string>{"error:100", "alert:" + k.alert}));
    }
    EXPECT_EQ(c.status(), 1);
    EXPECT_FALSE(KextHelper::isConnected());
    EXPECT_FALSE(Utils::existKEXT());
  }
}

// A way out at each step of a start that waits on the service: the rule request or the address
// library's request held unanswered, or the library's download trickling. What waits is cancelled,
// so the way out's stop (quit, session end) and the program's last step end long before the
// request's or download's own limits, and the start gives way without an alert.
TEST_F(KextControllerRulesTest, AWayOutCancelsWhatTheStartWaitsOn) {
  // Far beyond the wait below: only a cancelled request or download ends within it.
  const auto limit = std::chrono::seconds(120);
  TsHttpHelper::setTimeoutInterval(limit);
  Timing slow;
  slow.downloadIdle = limit;
  slow.downloadDeadline = limit;
  Timing::set(slow);
  constexpr const char* kRules = "/q5client/rule/list";
  constexpr const char* kLibrary = "/q5client/rule/area-isp-list";
  constexpr const char* kFile = "/files/area_isp.txt";
  standin::OlderService::Script silent;
  silent.mode = standin::OlderService::Mode::Silence;
  standin::OlderService::Script trickle;
  trickle.mode = standin::OlderService::Mode::Trickle;
  trickle.delay = std::chrono::seconds(1);  // the 100-byte file in 100 s
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<std::size_t()> asked;  // requests of the step that is held
  };
  const std::vector<Case> cases = {
      {"rule request held", [&] { service.setScript(kRules, silent); },
       [&] { return service.requests(kRules).size(); }},
      {"library request held", [&] { service.setScript(kLibrary, silent); },
       [&] { return service.requests(kLibrary).size(); }},
      {"library download trickling", [&] { service.setFileScript(kFile, trickle); },
       [&] { return service.fileHits(kFile); }},
  };
  for (const Case& k : cases) {
    service.clearScripts();
    service.setAnswer(kRules, answer);
    service.setFileScript(kFile, {});
    k.arrange();
    for (bool lastStep : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (lastStep ? ", the program's last step" : ", the stop"));
      const size_t asked = k.asked();
      TsKextVPNController c(TsKextVPNController::defaultSteps());
      std::vector<std::string> events;
      c.setAlertSink([&](const std::string& text) { events.push_back("alert:" + text); });
      c.start().subscribe(
          {nullptr,
           [&](const rx::Error& e) { events.push_back("error:" + std::to_string(e.code)); },
           [&] { events.push_back("completed"); }});
      ASSERT_TRUE(
          main_.queue().runUntil([&] { return k.asked() > asked; }, std::chrono::seconds(30)));
      const auto began = std::chrono::steady_clock::now();
      if (lastStep) {
        c.closeBeforeExit();
      } else {
        bool stopped = false;
        c.stopThen([&] { stopped = true; });
        ASSERT_TRUE(main_.queue().runUntil([&] { return stopped; }, std::chrono::seconds(60)));
      }
      EXPECT_LT(std::chrono::steady_clock::now() - began, limit / 2);
      c.drain();
      ASSERT_TRUE(
          main_.queue().runUntil([&] { return !events.empty(); }, std::chrono::seconds(30)));
      main_.queue().pump();
      EXPECT_EQ(events, (std::vector<std::string>{"error:100"}));
      EXPECT_EQ(k.asked(), asked + 1) << "asked again after the way out";
      EXPECT_FALSE(KextHelper::isConnected());
      if (lastStep) continue;  // the filter and the status are the program's and the stop's
      EXPECT_FALSE(Utils::existKEXT());
      EXPECT_EQ(c.status(), 1);
    }
    service.releaseSilent();
  }
  // The library was never replaced by a cancelled download.
  EXPECT_FALSE(std::filesystem::exists(TsParams::getAreaispPath()));
  TsHttpHelper::setTimeoutInterval(std::chrono::seconds(15));
}

// The older start pair on the same production steps: no reload of its own, so the filter is
// loaded first.
TEST_F(KextControllerRulesTest, OlderStartPushesTheServiceRules) {
  Utils::loakKEXT();
  ASSERT_TRUE(Utils::existKEXT());
  SpeedEngines::setSteps(SpeedEngines::defaultSteps());
  rx::Error error;
  auto reply = SpeedEngines::start(&error);
  ASSERT_TRUE(reply) << error.description;
  EXPECT_EQ((*reply)["data"]["flow_id"], 5001);
  EXPECT_EQ(TsParams::getProgressBar(), 100);
  EXPECT_TRUE(WaitStats([](const std::string& s) {
    return s.find("\"vni\":5001") != s.npos && s.find("\"intercept\":1") != s.npos &&
           s.find("\"dns_rule\":3,") != s.npos;
  })) << Admin("stats");
  SpeedEngines::stop();
  EXPECT_FALSE(KextHelper::isConnected());
}

// What the queue's thread shares with the process's end below; never freed, as the program's own
// controller is not.
struct GivenUp {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;  // the loader's lock, as the held unload sees it
  long stops = 0;         // unloads the queue has reached
  TsKextVPNController* controller = nullptr;
};
GivenUp* givenUp = nullptr;

// Run by exit() once the statics made after it was registered (the log's among them) are gone:
// a held loader call that returns during exit's teardown, here waited for. Never reached when the
// process ends without static destructors.
void waitForTheThreadDuringTeardown() {
  std::unique_lock lock(givenUp->mutex);
  const long seen = givenUp->stops;
  givenUp->changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return givenUp->stops > seen + 1; });
}

// The user's stop waits on the loader's lock and a way out gives up on it; the program's last
// step gives up on the queue too and the process ends. The lock comes free just then: the queue's
// thread goes on stopping and logging (each stop's log line through the console's logger, each
// unload queueing another stop) while the process ends. It ends with 0, and under the sanitizer
// build without a report: nothing the thread uses is torn down under it.
void endWhileAGivenUpStopRunsOn() {
  // The thread's console lines would flood the test's output.
  const int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nul >= 0) ::dup2(nul, STDOUT_FILENO);
  givenUp = new GivenUp;
  std::atexit(waitForTheThreadDuringTeardown);
  TsKextVPNController::Steps s;
  s.closeConnection = [] {};
  s.unloadKEXT = [] {
    std::unique_lock lock(givenUp->mutex);
    ++givenUp->stops;
    givenUp->changed.notify_all();
    givenUp->changed.wait(lock, [] { return givenUp->released; });
    lock.unlock();
    givenUp->controller->stop();
  };
  givenUp->controller = new TsKextVPNController(s);
  TsKextVPNController& c = *givenUp->controller;
  c.setCloseLimit(std::chrono::milliseconds(100));
  // A wait of this test that fails ends the process with its own status.
  auto waitFor = [](auto done) {
    std::unique_lock lock(givenUp->mutex);
    if (!givenUp->changed.wait_for(lock, std::chrono::seconds(30), done)) ::_exit(3);
  };
  c.stop();
  waitFor([] { return givenUp->stops == 1; });
  const bool ended = c.closeBeforeExit();
  if (ended) ::_exit(4);  // the last step did not give up on the held queue
  {
    std::lock_guard lock(givenUp->mutex);
    givenUp->released = true;
  }
  givenUp->changed.notify_all();
  waitFor([] { return givenUp->stops > 2; });
  gelmora::endProcess(0, !ended);
}

TEST(KextControllerEndTest, AThreadGivenUpOnRunsOnThroughTheProcessEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endWhileAGivenUpStopRunsOn(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
