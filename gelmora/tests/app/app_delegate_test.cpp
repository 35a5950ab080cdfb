// The application delegate on real widgets: launch, the tray menu by session and acceleration
// status, the acceleration toggle, launch at login, quitting, closing the window, the ending
// signals, feedback windows, and acceleration alerts on the window active at start; the start's
// warm-up of the first screen's images.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPixmapCache>
#include <QTest>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "../ui/UiTestSupport.h"
#include "AppDelegate.h"
#include "StartupWarmUp.h"
#include "gelmora/Core/AccelerationController.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/TsKextVPNController.h"
#include "gelmora/Core/TsUserController.h"
#include "platform/netext/VpnStatus.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/reactive/Subject.h"
#include "ui/Application/QtAlertSheetPresenter.h"
#include "ui/Application/RecordingCollaborators.h"
#include "ui/Application/Windows.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsWindow.h"

namespace rx = platform::reactive;
using gelmora::app::AppDelegate;
using gelmora::ui::test::waitFor;

namespace {

// An acceleration controller that only records; start fails or succeeds as told.
class FakeVpn : public AccelerationController {
 public:
  rx::Signal<bool> start() override {
    return rx::Signal<bool>::create([this](const rx::SubscriberPtr<bool>& s) {
      ++starts;
      // A controller that connects at once: a second branch of the toggle must not stop it.
      if (connectsAtOnce) status_ = 3;
      if (failStart) {
        s->sendError(rx::Error{"test", 100, "start failed", std::nullopt});
      } else {
        s->sendCompleted();
      }
      return rx::Disposable();
    });
  }
  void stop() override { ++stops; }
  void sendStopCMD(std::function<void()> done) override {
    ++stopCommands;
    finish(std::move(done));
  }
  void stopThen(std::function<void()> stopped) override {
    ++plainStops;
    finish(std::move(stopped));
  }
  long long status() const override { return status_; }
  // The stops still running on the controller's queue.
  void finish(std::function<void()> done) {
    if (holdStop)
      held.push_back(std::move(done));
    else if (done)
      done();
  }
  // Lets the held stops end, in order.
  void release() {
    auto ending = std::exchange(held, {});
    for (auto& done : ending)
      if (done) done();
  }

  long long status_ = 1;
  bool failStart = false;
  bool connectsAtOnce = false;
  bool holdStop = false;
  std::vector<std::function<void()>> held;
  // stop(), sendStopCMD (the sign-out's) and stopThen (the way out's).
  int starts = 0, stops = 0, stopCommands = 0, plainStops = 0;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started in the background of a script, the test would inherit SIGINT and SIGQUIT ignored,
    // and the delegate leaves those alone: the keys are taken as a terminal's program has them.
    for (int sig : {SIGINT, SIGQUIT}) {
      struct sigaction was {};
      if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
    }
    // A way out gives the terminal's keys their default action back: the next test finds them as
    // this one did.
    ::sigaction(SIGINT, nullptr, &savedInt_);
    ::sigaction(SIGQUIT, nullptr, &savedQuit_);
    char tmpl[] = "/tmp/app-delegate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    defaults_ = std::make_unique<AppUserDefaults>(
        std::make_shared<platform::defaults::Store>(dir_ + "/defaults.json"));
    user_ = std::make_unique<TsUserController>(*defaults_);
    AppEnvironment::setCurrentEnvironment(AppEnvironment::make<AppOxlaEnvironment>());
  }
  void TearDown() override {
    ::sigaction(SIGINT, &savedInt_, nullptr);
    ::sigaction(SIGQUIT, &savedQuit_, nullptr);
    delegate_.reset();
    user_.reset();
    AppEnvironment::setCurrentEnvironment(nullptr);
    std::filesystem::remove_all(dir_);
  }
  AppDelegate& launch() {
    AppDelegate::Collaborators c;
    c.alerts = &alerts_;
    c.urlOpener = &opener_;
    c.process = &process_;
    c.clipboard = &clipboard_;
    c.user = user_.get();
    c.defaults = defaults_.get();
    c.vpn = &vpn_;
    c.enableLoginItem = [this](bool on) {
      loginItemCalls_.push_back(on);
      return loginItemWorks_;
    };
    c.startAnalytics = [this] { ++analytics_; };
    c.quitAlert = [this] {
      ++quitAsked_;
      return quitAnswer_;
    };
    c.feedbackWindow = [this](const std::string& url) {
      feedbackUrls_.push_back(url);
      return new QWidget();
    };
    c.container = [](AppDependencies::Collaborators) { return std::unique_ptr<AppDependencies>(); };
    c.systemTray = [this] { return tray_; };
    delegate_ = std::make_unique<AppDelegate>(c);
    delegate_->applicationDidFinishLaunching();
    return *delegate_;
  }
  void signIn() {
    user_->setSession(GVTsSession{});
    user_->updateStatus(false);
    ASSERT_NE(user_->status(), 0);
  }
  // The menu as the user sees it: titles, "-" for separators.
  std::vector<QString> menuTitles() {
    delegate_->menuNeedsUpdate();
    std::vector<QString> titles;
    for (QAction* a : delegate_->menu()->actions())
      titles.push_back(a->isSeparator() ? "-" : a->text());
    return titles;
  }
  QAction* item(const char* key) {
    for (QAction* a : delegate_->menu()->actions())
      if (a->text() == gelmora::ui::L10n::text(key)) return a;
    return nullptr;
  }

  struct sigaction savedInt_ {
  }, savedQuit_{};
  std::string dir_;
  std::unique_ptr<AppUserDefaults> defaults_;
  std::unique_ptr<TsUserController> user_;
  FakeVpn vpn_;
  gelmora::ui::RecordingAlertSheetPresenter alerts_;
  gelmora::ui::RecordingUrlOpener opener_;
  gelmora::ui::RecordingProcessControl process_;
  gelmora::ui::RecordingClipboard clipboard_;
  std::vector<bool> loginItemCalls_;
  bool loginItemWorks_ = true;
  int analytics_ = 0;
  long quitAnswer_ = AppDelegate::kFirstButton;
  int quitAsked_ = 0;
  bool tray_ = true;
  std::vector<std::string> feedbackUrls_;
  std::unique_ptr<AppDelegate> delegate_;
};

// Every image the warm-up decodes ahead is one the resources hold (a stale name would only cost
// time, silently); once it has finished, the screens get each from the cache with the very pixels
// a plain load gives.
TEST(StartupWarmUpTest, ImagesDecodedAheadAreTheOnesAPlainLoadGives) {
  QPixmapCache::clear();
  {
    gelmora::app::StartupWarmUp warmUp;
    warmUp.warmFonts();
    warmUp.finish();
  }
  for (const char* name : gelmora::app::StartupWarmUp::images()) {
    ASSERT_TRUE(gelmora::ui::Images::exists(name)) << name;
    QPixmap cached;
    const QString path = QStringLiteral(":/images/%1.png").arg(QLatin1String(name));
    ASSERT_TRUE(QPixmapCache::find(path, &cached)) << name;
    QPixmap plain;
    ASSERT_TRUE(plain.load(path)) << name;
    EXPECT_EQ(cached.toImage(), plain.toImage()) << name;
    EXPECT_EQ(gelmora::ui::Images::named(name).cacheKey(), cached.cacheKey()) << name;
  }
  // A warm-up left unfinished (a start that ends at its checks) drops what it made.
  QPixmapCache::clear();
  { gelmora::app::StartupWarmUp unfinished; }
  QPixmap none;
  EXPECT_FALSE(QPixmapCache::find(QStringLiteral(":/images/ic_status.png"), &none));
}

TEST_F(AppDelegateTest, LaunchShowsTheOneWindowAndStartsAnalytics) {
  AppDelegate& d = launch();
  ASSERT_NE(d.window(), nullptr);
  EXPECT_TRUE(d.window()->isVisible());
  EXPECT_EQ(d.window()->size(), QSize(950, 600));
  EXPECT_EQ(gelmora::ui::mainWindow(), d.window());
  EXPECT_EQ(analytics_, 1);
  EXPECT_EQ(d.barImage(), "ic_status");
  EXPECT_TRUE(process_.exits.empty());
}

TEST_F(AppDelegateTest, PasteboardAnalyticsParameters) {
  const struct {
    std::vector<std::string> texts;
    std::optional<std::string> stored;
    bool cleared;
  } cases[] = {
      {{"dravik-ga:"}, std::nullopt, false},
      {{"dravik-ga:abc"}, "abc", true},
      {{"abc"}, std::nullopt, false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    defaults_->setGaParams(std::nullopt);
    clipboard_.contents = c.texts;
    clipboard_.clears = 0;
    launch();
    EXPECT_EQ(defaults_->gaParams(), c.stored);
    EXPECT_EQ(clipboard_.clears > 0, c.cleared);
    EXPECT_EQ(clipboard_.contents.empty(), c.cleared || c.texts.empty());
  }
}

TEST_F(AppDelegateTest, MenuBySessionAndStatus) {
  launch();
  using gelmora::ui::L10n::text;
  const QString common[] = {text("系统启动时运行 OxlaVPN"),
                            text("联系我们"),
                            "-",
                            text("隐藏"),
                            "-",
                            text("退出 OxlaVPN")};
  for (bool signedIn : {false, true}) {
    if (signedIn) signIn();
    for (long long status = 0; status <= 5; ++status) {
      vpn_.status_ = status;
      std::vector<QString> want;
      if (signedIn) {
        const char* key = status == 1   ? "start_button"
                          : status == 2 ? "starting_button"
                          : status == 3 ? "stop_button"
                                        : "----";
        want = {text(key), "-", text("注销"), "-"};
      } else {
        want = {text("登录"), "-"};
      }
      want.insert(want.end(), std::begin(common), std::end(common));
      EXPECT_EQ(menuTitles(), want) << "signed in " << signedIn << " status " << status;
      if (signedIn) {
        QAction* first = delegate_->menu()->actions().front();
        EXPECT_TRUE(first->isEnabled());
        // Only start (1) and stop (3) do anything.
        const int starts = vpn_.starts, stops = vpn_.stops;
        first->trigger();
        EXPECT_EQ(vpn_.starts - starts, status == 1 ? 1 : 0) << status;
        EXPECT_EQ(vpn_.stops - stops, status == 3 ? 1 : 0) << status;
      }
    }
  }
  // The window hidden: "open" in place of "hide", and it shows the same window again.
  QWidget* window = delegate_->window();
  delegate_->hideKeyWindow();
  menuTitles();
  ASSERT_NE(item("打开"), nullptr);
  EXPECT_EQ(item("隐藏"), nullptr);
  item("打开")->trigger();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(delegate_->window(), window);
}

TEST_F(AppDelegateTest, ToggleStartsOrStopsNeverBoth) {
  launch();
  signIn();
  vpn_.connectsAtOnce = true;
  menuTitles();
  QAction* start = item("start_button");
  ASSERT_NE(start, nullptr);
  start->trigger();
  EXPECT_EQ(vpn_.starts, 1);
  EXPECT_EQ(vpn_.stops, 0);
  EXPECT_FALSE(start->isEnabled());
  // A failed start gives the item back.
  vpn_.status_ = 1;
  vpn_.failStart = true;
  vpn_.connectsAtOnce = false;
  menuTitles();
  start = item("start_button");
  start->trigger();
  EXPECT_EQ(vpn_.starts, 2);
  EXPECT_TRUE(start->isEnabled());
  // Connected: one press stops.
  vpn_.status_ = 3;
  menuTitles();
  item("stop_button")->trigger();
  EXPECT_EQ(vpn_.stops, 1);
  EXPECT_EQ(vpn_.starts, 2);
}

TEST_F(AppDelegateTest, LaunchAtLoginMarkFollowsTheOutcome) {
  launch();
  menuTitles();
  QAction* boot = item("系统启动时运行 OxlaVPN");
  ASSERT_TRUE(boot->isCheckable());
  EXPECT_FALSE(boot->isChecked());
  boot->trigger();
  EXPECT_TRUE(boot->isChecked());
  EXPECT_TRUE(defaults_->launchAtLogin());
  // Refused: the mark goes back and the unchanged state is stored.
  loginItemWorks_ = false;
  boot->trigger();
  EXPECT_TRUE(boot->isChecked());
  EXPECT_TRUE(defaults_->launchAtLogin());
  EXPECT_EQ(loginItemCalls_, (std::vector<bool>{true, false}));
  menuTitles();
  EXPECT_TRUE(item("系统启动时运行 OxlaVPN")->isChecked());
}

TEST_F(AppDelegateTest, QuittingStopsAccelerationFirst) {
  AppDelegate& d = launch();
  quitAnswer_ = AppDelegate::kFirstButton + 1;
  EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Cancel);
  EXPECT_EQ(vpn_.stopCommands, 0);
  EXPECT_TRUE(process_.exits.empty());

  quitAnswer_ = AppDelegate::kFirstButton;
  vpn_.status_ = 1;
  EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Now);
  EXPECT_EQ(vpn_.stopCommands, 0);

  vpn_.status_ = 3;
  EXPECT_EQ(d.applicationShouldTerminate(), AppDelegate::TerminateReply::Later);
  EXPECT_EQ(vpn_.stopCommands, 1);
  EXPECT_EQ(process_.exits, std::vector<int>{0});  // from the stop's callback

  // Through the menu item: disconnected ends at once.
  process_.exits.clear();
  vpn_.status_ = 1;
  menuTitles();
  item("退出 OxlaVPN")->trigger();
  EXPECT_EQ(process_.exits, std::vector<int>{0});
}

TEST_F(AppDelegateTest, QuitKeysOfTheWindowAskAndStopFirst) {
  AppDelegate& d = launch();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(d.window()));
  d.window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(d.window()));
  quitAnswer_ = AppDelegate::kFirstButton + 1;
  QTest::keyClick(d.window(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quitAsked_, 1);
  EXPECT_TRUE(process_.exits.empty());
  EXPECT_EQ(vpn_.stopCommands, 0);

  quitAnswer_ = AppDelegate::kFirstButton;
  vpn_.status_ = 3;
  QTest::keyClick(d.window(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(vpn_.stopCommands, 1);
  EXPECT_EQ(process_.exits, std::vector<int>{0});  // from the stop's callback
}

TEST_F(AppDelegateTest, ClosingTheWindowEndsOnlyWithCloseAppOn) {
  AppDelegate& d = launch();
  d.window()->close();
  EXPECT_FALSE(d.window()->isVisible());
  EXPECT_FALSE(d.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_TRUE(process_.exits.empty());
  EXPECT_EQ(vpn_.stopCommands + vpn_.plainStops, 0);
}

// With a tray and "close app" on, the close takes the quit's road by status. Connected: the
// user's stop, then the end once it has run. Disconnected, which in tunnel mode is also a start
// still in the engine's first-second delay: the end at once, no stop and no sign-out, so that
// start never launches (the program's end closes the engine).
TEST_F(AppDelegateTest, ClosingTheWindowWithCloseAppOnEndsAsTheQuitDoes) {
  const struct {
    long long status;
    int stopCommands;
  } cases[] = {{0, 0}, {1, 0}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    vpn_.stopCommands = vpn_.plainStops = 0;
    process_.exits.clear();
    defaults_->setCloseApp(true);
    AppDelegate& d = launch();
    vpn_.status_ = c.status;
    vpn_.holdStop = true;
    d.window()->close();
    EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_EQ(vpn_.stopCommands, c.stopCommands);
    EXPECT_EQ(vpn_.plainStops, 0);
    if (c.stopCommands > 0) {
      EXPECT_TRUE(process_.exits.empty()) << "ended before the stop had run";
      vpn_.release();
    }
    EXPECT_EQ(process_.exits, std::vector<int>{0});
    // Closed again or quit meanwhile: nothing more.
    EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
    d.quit();
    EXPECT_EQ(vpn_.stopCommands, c.stopCommands);
    EXPECT_EQ(process_.exits, std::vector<int>{0});
    delegate_.reset();
  }
}

// Without a tray the closed window could never come back: closing it is the tray's quit, asked
// and stopping acceleration first; called off, the window shows again.
TEST_F(AppDelegateTest, WithoutATrayClosingTheWindowQuitsStoppingFirst) {
  tray_ = false;
  AppDelegate& d = launch();
  vpn_.status_ = 3;
  quitAnswer_ = AppDelegate::kFirstButton + 1;
  EXPECT_FALSE(d.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_EQ(quitAsked_, 1);
  EXPECT_TRUE(d.window()->isVisible());
  EXPECT_EQ(vpn_.stopCommands, 0);
  EXPECT_TRUE(process_.exits.empty());

  quitAnswer_ = AppDelegate::kFirstButton;
  d.window()->hide();
  EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_EQ(quitAsked_, 2);
  EXPECT_EQ(vpn_.stopCommands, 1);
  EXPECT_EQ(process_.exits, std::vector<int>{0});  // from the stop's callback
}

// A way out asked for while acceleration's threads are at work (connecting: a start under way;
// reasserting; disconnecting) stops what runs as the session's end does: one stopThen, no
// sign-out, and the end with 0 only once that stop has run, never at once.
TEST_F(AppDelegateTest, WaysOutWhileAStartRunsStopItAndEndOnceStopped) {
  struct Road {
    const char* name;
    bool tray;
    bool closeApp;
    std::function<void(AppDelegate&)> take;
  };
  const Road roads[] = {
      {"quit answered yes", true, false, [](AppDelegate& d) { d.quit(); }},
      {"the tray's quit item", true, false,
       [this](AppDelegate&) {
         menuTitles();
         item("退出 OxlaVPN")->trigger();
       }},
      {"the window closed with close app on", true, true,
       [](AppDelegate& d) {
         d.window()->hide();
         EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
       }},
      {"the window closed without a tray, quit answered yes", false, false,
       [](AppDelegate& d) {
         d.window()->hide();
         EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
       }},
  };
  for (const Road& road : roads) {
    for (long long status : {2, 4, 5}) {
      SCOPED_TRACE(std::string(road.name) + ", status " + std::to_string(status));
      vpn_.stops = vpn_.stopCommands = vpn_.plainStops = 0;
      process_.exits.clear();
      tray_ = road.tray;
      defaults_->setCloseApp(road.closeApp);
      AppDelegate& d = launch();
      vpn_.status_ = status;
      vpn_.holdStop = true;
      road.take(d);
      EXPECT_EQ(vpn_.plainStops, 1);
      EXPECT_EQ(vpn_.stopCommands, 0) << "signed out";
      EXPECT_EQ(vpn_.stops, 0);
      QCoreApplication::processEvents();
      EXPECT_TRUE(process_.exits.empty()) << "ended before what was starting had stopped";
      // Asked again meanwhile (the key pressed twice): nothing more.
      d.quit();
      EXPECT_EQ(vpn_.plainStops + vpn_.stopCommands, 1);
      ASSERT_EQ(vpn_.held.size(), 1u);
      vpn_.release();
      EXPECT_EQ(process_.exits, std::vector<int>{0});
      delegate_.reset();
    }
  }
}

// The session's end and the terminal's keys (SIGTERM, SIGHUP, Ctrl+C's SIGINT, Ctrl+\'s SIGQUIT)
// stop without signing out (stopThen, never sendStopCMD) and end with 0 once that stop has run,
// while accelerating and during a start.
TEST_F(AppDelegateTest, EndingSignalsStopAndEndWithZeroOnceTheStopHasRun) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    for (long long status : {1, 2, 3}) {
      SCOPED_TRACE(std::string(::sigabbrev_np(signal)) + ", status " + std::to_string(status));
      vpn_.stopCommands = vpn_.plainStops = 0;
      process_.exits.clear();
      AppDelegate& d = launch();
      vpn_.status_ = status;
      vpn_.holdStop = true;
      d.installTerminationSignals();
      ::raise(signal);
      ASSERT_TRUE(waitFor([&] { return vpn_.plainStops == 1; }));
      // Ended while the stop still ran, the exit would tear down what the stop's thread uses.
      QCoreApplication::processEvents();
      EXPECT_TRUE(process_.exits.empty());
      EXPECT_EQ(vpn_.stopCommands, 0);
      ASSERT_EQ(vpn_.held.size(), 1u);
      vpn_.release();
      EXPECT_EQ(process_.exits, std::vector<int>{0});
      delegate_.reset();
    }
  }
}

// Whatever way out came first, the session's end after it adds no stop: one stop, then one exit
// once it has run, and nothing of a second stop left to run while the process ends.
TEST_F(AppDelegateTest, ASignalWhileAlreadyEndingAddsNoStop) {
  struct Case {
    const char* name;
    bool quitFirst;  // quit answered "later" (acceleration on), else a first signal
    int first;
    int signal;
  };
  for (const Case& c : {Case{"second signal while the stop is held", false, SIGTERM, SIGTERM},
                        Case{"SIGHUP while the stop is held", false, SIGTERM, SIGHUP},
                        Case{"SIGTERM after Ctrl+C", false, SIGINT, SIGTERM},
                        Case{"quit answered later, then a signal", true, 0, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    vpn_.stopCommands = vpn_.plainStops = 0;
    process_.exits.clear();
    AppDelegate& d = launch();
    vpn_.status_ = 3;
    vpn_.holdStop = true;
    d.installTerminationSignals();
    if (c.quitFirst) {
      d.quit();
      EXPECT_EQ(vpn_.stopCommands, 1);
    } else {
      ::raise(c.first);
      ASSERT_TRUE(waitFor([&] { return vpn_.plainStops == 1; }));
    }
    ASSERT_EQ(vpn_.held.size(), 1u);
    // The handler has written its byte when raise returns; the loop's next turn reads it.
    ::raise(c.signal);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(vpn_.held.size(), 1u);
    EXPECT_EQ(vpn_.stopCommands + vpn_.plainStops, 1);
    EXPECT_TRUE(process_.exits.empty());
    vpn_.release();
    EXPECT_EQ(process_.exits, std::vector<int>{0});
    EXPECT_TRUE(vpn_.held.empty());
    delegate_.reset();
  }
}

// Once a way out has begun, whichever it was, Ctrl+C and Ctrl+\ end the program at once while it
// waits for its stop, as after the loop: here a child of the program, which has its signal
// handling, raises the key and dies of it. A key the program was started ignoring (a background
// job's) stays ignored.
TEST_F(AppDelegateTest, OnceAWayOutHasBegunTheTerminalKeysEndTheProgramAtOnce) {
  // The signal that ends a child raising `sig` now, or 0 when it lives on.
  auto endsAChild = [](int sig) {
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::raise(sig);
      ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  };
  struct Road {
    const char* name;
    long long status;
    std::function<void(AppDelegate&)> take;
  };
  const Road roads[] = {
      {"quit answered while accelerating", 3, [](AppDelegate& d) { d.quit(); }},
      {"quit answered during a start", 2, [](AppDelegate& d) { d.quit(); }},
      {"the window closed with close app on", 3,
       [](AppDelegate& d) {
         d.window()->hide();
         EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
       }},
      {"the session's end", 3, [](AppDelegate&) { ::raise(SIGTERM); }},
      {"Ctrl+C during a start", 2, [](AppDelegate&) { ::raise(SIGINT); }},
  };
  for (bool ignoredAtStart : {false, true}) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.name) + (ignoredAtStart ? ", keys ignored at start" : ""));
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGQUIT, ignoredAtStart ? SIG_IGN : SIG_DFL);
      vpn_.stopCommands = vpn_.plainStops = 0;
      process_.exits.clear();
      defaults_->setCloseApp(true);
      AppDelegate& d = launch();
      vpn_.status_ = road.status;
      vpn_.holdStop = true;
      d.installTerminationSignals();
      road.take(d);
      ASSERT_TRUE(waitFor([&] { return vpn_.held.size() == 1; }));
      EXPECT_EQ(endsAChild(SIGINT), SIGINT);
      EXPECT_EQ(endsAChild(SIGQUIT), ignoredAtStart ? 0 : SIGQUIT);
      EXPECT_TRUE(process_.exits.empty());
      vpn_.release();
      EXPECT_EQ(process_.exits, std::vector<int>{0});
      delegate_.reset();
    }
  }
}

// Once the loop has ended nothing reads the caught signals: the terminal's keys get their default
// action back (a second Ctrl+C ends a way out that hangs), while one the program found ignored
// (a background job's) stays ignored; the session's end stays caught.
TEST_F(AppDelegateTest, AfterTheLoopTheTerminalKeysEndTheProgramUnlessIgnored) {
  AppDelegate& d = launch();
  d.installTerminationSignals();
  struct sigaction savedInt {
  }, savedQuit{}, savedTerm{};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &savedInt), 0);
  ASSERT_EQ(::sigaction(SIGQUIT, nullptr, &savedQuit), 0);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &savedTerm), 0);
  ASSERT_NE(savedInt.sa_handler, SIG_DFL);
  ASSERT_NE(savedInt.sa_handler, SIG_IGN);
  // As if the program had been started with SIGQUIT ignored (never caught then).
  ::signal(SIGQUIT, SIG_IGN);
  AppDelegate::releaseTerminalSignals();
  auto handlerOf = [](int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };
  const auto intAfter = handlerOf(SIGINT), quitAfter = handlerOf(SIGQUIT),
             termAfter = handlerOf(SIGTERM);
  // The other tests of this process raise them caught.
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGQUIT, &savedQuit, nullptr);
  EXPECT_EQ(intAfter, SIG_DFL);
  EXPECT_EQ(quitAfter, SIG_IGN);
  EXPECT_EQ(termAfter, savedTerm.sa_handler);
}

TEST_F(AppDelegateTest, FeedbackWindowIsReplacedAndMailGoesToTheBrandMailbox) {
  AppDelegate& d = launch();
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  center.post(TsUserFeedbackNotification, std::string("http://127.0.0.1/feedback/1"));
  QPointer<QWidget> first = d.feedbackWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  center.post(TsUserFeedbackNotification, std::string("http://127.0.0.1/feedback/2"));
  EXPECT_NE(d.feedbackWindow(), first.data());
  EXPECT_TRUE(waitFor([&] { return first.isNull(); }));
  EXPECT_EQ(feedbackUrls_.size(), 2u);

  d.sendEmail();
  EXPECT_EQ(opener_.opened,
            std::vector<std::string>{"mailto:" + AppOxlaEnvironment().FeedbackEmail()});
}

TEST_F(AppDelegateTest, TrayImageFollowsTheStatus) {
  AppDelegate& d = launch();
  const char* want[] = {"ic_status_disconnected", "ic_status_disconnected",
                        "ic_status_busy",         "ic_status",
                        "ic_status_busy",         "ic_status_busy"};
  for (long long s = 0; s <= 5; ++s) {
    vpn_.status_ = s;
    platform::notifications::NotificationCenter::defaultCenter().post(
        platform::netext::NEVPNStatusDidChangeNotification);
    EXPECT_EQ(d.barImage(), want[s]) << s;
  }
}

TEST_F(AppDelegateTest, AlertsOfAFailingStartReachTheWindowActiveAtStart) {
  launch();
  QWidget other;
  other.resize(300, 200);
  other.show();
  // Active when the start is asked for.
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &other; }));
  TsKextVPNController::Steps steps;
  steps.unloadKEXT = [] {};
  steps.loakKEXT = [] {};
  steps.existKEXT = [] { return false; };
  steps.openConnection = [] { return false; };
  steps.closeConnection = [] {};
  TsKextVPNController kext(steps);
  gelmora::ui::QtAlertSheetPresenter presenter;
  kext.setAlertPresenter(&presenter);
  bool failed = false;
  auto sub =
      kext.start().subscribe(rx::Observer<bool>{{}, [&](const rx::Error&) { failed = true; }, {}});
  // The main window comes to the front before the outcome arrives.
  QApplication::setActiveWindow(delegate_->window());
  kext.drain();
  ASSERT_TRUE(waitFor([&] { return failed; }));
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] {
    box = other.findChild<QMessageBox*>();
    return box != nullptr;
  }));
  EXPECT_EQ(delegate_->window()->findChild<QMessageBox*>(), nullptr);
  box->close();
}

}  // namespace
