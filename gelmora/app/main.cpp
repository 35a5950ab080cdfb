// Program entry: the one-copy lock, the start-up checks (on a thread of their own beside the Qt
// application's start; each failure is a modal alert and the end, once the application object
// exists), the main queue, the global log, then the delegate and the loop.
//   gelmora [--smoke]   --smoke: quit with 0 once the main window is on screen and the start-up
//                       parameter request has been answered (or failed; at most 20 s), and print
//                       start-up alerts instead of waiting for someone to dismiss them (scripts,
//                       tests).
#include <usage/Usage.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "RootFactory.h"
#include "SingleInstance.h"
#include "StartupWarmUp.h"
#include "WebProfile.h"
#include "gelmora/Application/AppDependencies.h"
#include "gelmora/Application/ProgramEntry.h"
#include "gelmora/Core/AccelerationController.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/WayOut.h"
#include "gelmora/Service/Tools/LOG.h"
#include "gelmora/Service/Tools/Utils.h"
#include "gelmora/Service/Web/TsHttpHelper.h"
#include "ui/Application/Collaborators.h"
#include "ui/Application/QtAlertSheetPresenter.h"
#include "ui/Application/QtMainQueue.h"
#include "ui/Application/QtProcessControl.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsWindow.h"

namespace {

// A session's end (SIGTERM, SIGHUP) or Ctrl+C (SIGINT, SIGQUIT) while a start-up alert waits: the
// alert closes and the program ends with 0, as it does once running.
bool endedBySignal = false;

void startupAlert(const std::string& informativeText) {
  QMessageBox box(QMessageBox::Critical, QString(),
                  QString::fromUtf8(gelmora::entry::kAlertMessage));
  box.setInformativeText(QString::fromStdString(informativeText));
  box.addButton(QString::fromUtf8(gelmora::entry::kAlertButton), QMessageBox::AcceptRole);
  gelmora::logLine("start-up alert shown: " + informativeText);
  gelmora::app::AppDelegate::watchTerminationSignals(&box, [&box] {
    endedBySignal = true;
    box.done(0);
  });
  box.exec();
}

// A thread the program's end gave up on still runs: the process then ends without destroying the
// statics it may use (gelmora::endProcess).
bool threadsLeft = false;

// The report worker and the older layer's requests are cancelled and waited for, each at most
// 2 s (a line in the log when one still runs, which is then left to the process's end).
void endThreads() {
  if (!MLOG().endReports(std::chrono::seconds(2))) threadsLeft = true;
  if (!TsHttpHelper::endAsyncTasks(std::chrono::seconds(2))) threadsLeft = true;
}

// The program's last steps, whichever way out was taken, once the loop has ended (an exit before
// the loop runs takes them there): the acceleration's work is ended (a way out that ended at once
// may have left a stop under way or a launch queued just before it, and the filter's connection
// has a reader thread); a filter serves the one user who loaded it, and while the one the checks
// loaded stays, no other user's copy can load its own (a stop that unloaded it leaves nothing to
// do). Each wait is bounded: what outlasts its bound (a loader call held on the loader's lock, a
// launch, a request) is left running, and the process then ends without static destructors.
// Answers whether every thread ended.
bool lastSteps() {
  // A second Ctrl+C ends them at once all the same.
  gelmora::app::AppDelegate::releaseTerminalSignals();
  if (!app().vpn().closeBeforeExit()) threadsLeft = true;
  if (Utils::unloadKEXTLoadedHere()) gelmora::logLine("the filter loaded at start-up unloaded");
  endThreads();
  return !threadsLeft;
}

// While the start-up checks wait long (the loader's lock held by another program's load or
// unload), a small window says so; it goes with the wait.
class SlowStartNotice {
 public:
  void show() {
    box_ = std::make_unique<QMessageBox>(QMessageBox::Information, QString(),
                                         gelmora::ui::L10n::text("startup_waiting_engine"),
                                         QMessageBox::NoButton);
    box_->setModal(false);
    box_->show();
    gelmora::logLine("start-up checks: still waiting for the loader; a notice is shown");
  }
  void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }
  void close() { box_.reset(); }

 private:
  std::unique_ptr<QMessageBox> box_;
};

// Ends the loop with 0 once the window has been put on screen and `settled` answers yes (checked
// every 50 ms for at most 20 s, so a script sees the start-up request at its server).
class SmokeExit : public QObject {
 public:
  SmokeExit(QWidget* window, std::function<bool()> settled)
      : QObject(window), window_(window), settled_(std::move(settled)) {
    window->installEventFilter(this);
    // Exposure is reported to the native window, painting to the widget.
    if (window->windowHandle()) window->windowHandle()->installEventFilter(this);
    check();  // it may be on screen already
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Expose || event->type() == QEvent::Paint ||
        event->type() == QEvent::Show)
      check();
    return false;
  }

 private:
  void check() {
    if (done_ || !window_->isVisible() || !window_->windowHandle() ||
        !window_->windowHandle()->isExposed())
      return;
    done_ = true;
    // The screens on show, for whoever checks which one a start opened.
    std::string screens;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      const std::string name = w->metaObject()->className();
      if (w->isVisible() && name.ends_with("ViewController")) screens += " " + name;
    }
    gelmora::logLine("main window shown; screens:" + screens);
    waitUntil_.start();
    QTimer* poll = new QTimer(this);
    poll->setInterval(50);
    connect(poll, &QTimer::timeout, this, [this, poll] {
      const bool settled = !settled_ || settled_();
      if (!settled && !waitUntil_.hasExpired(20000)) return;
      poll->stop();
      if (!settled) gelmora::logLine("the start-up parameter request did not settle in 20 s");
      QCoreApplication::exit(0);
    });
    poll->start();
  }

  QWidget* window_;
  std::function<bool()> settled_;
  QElapsedTimer waitUntil_;
  bool done_ = false;
};

int runProgram(int argc, char** argv) {
  // Before the application object: --help needs no display and starts nothing. Qt's own options
  // pass on to it.
  static constexpr std::string_view kUsage =
      "usage: gelmora [--smoke] [Qt options such as -platform NAME]\n"
      "The desktop client of the game-acceleration service.\n"
      "  --smoke  quit with 0 once the main window is on screen and the start-up request has\n"
      "           been answered (at most 20 s), printing start-up alerts instead of showing them\n";
  if (int rc = cli::check(argc, argv, kUsage,
                          {{"--smoke"},
                           {"-platform", true},
                           {"-platformpluginpath", true},
                           {"-platformtheme", true},
                           {"-plugin", true},
                           {"-qwindowgeometry", true},
                           {"-geometry", true},
                           {"-qwindowicon", true},
                           {"-icon", true},
                           {"-qwindowtitle", true},
                           {"-title", true},
                           {"-display", true},
                           {"-style", true},
                           {"-stylesheet", true},
                           {"-session", true},
                           {"-reverse"},
                           {"-nograb"},
                           {"-dograb"},
                           {"-widgetcount"}});
      rc >= 0)
    return rc;
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;

  // A second copy would reload the filter under the first one: the one-copy lock comes before
  // anything else (it needs no application object). A second copy hands over once the
  // application object exists and ends there; one that finds the first ending waits for its end
  // and goes on as the one copy.
  gelmora::app::SingleInstance instance;
  const bool second = instance.lock() == gelmora::app::SingleInstance::Lock::Taken;

  // The start-up checks (the filter's reload is most of their time) run on a thread of their own
  // from here, beside the toolkit's start; their alert, if any, waits for the application object.
  std::optional<gelmora::entry::BackgroundStartupChecks> checks;
  auto startChecks = [&checks] {
    // A session that ends during the start-up still stops acceleration and ends with 0 once
    // the loop runs.
    gelmora::app::AppDelegate::catchTerminationSignals();
    // Read before the checks, which may clear the defaults.
    MLOG().UpdateUserinfo();
    checks.emplace(gelmora::entry::executablePath(), app().defaults().store(),
                   gelmora::entry::StartupSteps{});
  };
  if (!second) startChecks();

  // The web pages share one GL context with the widgets.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  // Ends after everything declared below (the delegate and its windows): the pages still alive,
  // then the shared web profile, go before the application and its web engine.
  struct WebProfileEnd {
    ~WebProfileEnd() { gelmora::app::WebProfile::release(); }
  } webProfileEnd;
  auto queue = gelmora::ui::installMainQueue();
  // The window closing is not the end: the tray item stays until the user quits.
  QApplication::setQuitOnLastWindowClosed(false);

  if (!instance.claim()) return 0;  // handed over or given up: claim() logged which
  // The copy that held the lock has ended meanwhile: this one starts as the first does.
  if (!checks) startChecks();
  // The first screen's images and fonts are made ready while the checks run.
  gelmora::app::StartupWarmUp warmUp;

  std::string P, L, C;
  AppDependencies::preferredLanguage(P, L, C);
  gelmora::ui::L10n::installTable(AppDependencies::languageCode(P, L, C));

  // The toolkit sets up its accessibility bridge (a session bus connection) in the loop's first
  // turn, before the first window can be shown; asked for here, it is made while the checks still
  // run, as is the default font's engine.
  (void)QAccessible::isActive();
  warmUp.warmFonts();

  std::function<void(const std::string&)> alert = startupAlert;
  if (smoke) {
    alert = [](const std::string& text) {
      std::fprintf(stderr, "gelmora: start-up alert: %s\n", text.c_str());
    };
  }
  // A way out while the checks wait (their reload held on the loader's lock) ends the program as
  // one in the loop does, within the same bounds: the checks' thread is left to end by itself.
  SlowStartNotice notice;
  gelmora::entry::StartupWait wait;
  wait.wayOut = gelmora::app::AppDelegate::terminationSignalFd();
  wait.slow = [&notice] { notice.show(); };
  wait.pump = [&notice] { notice.pump(); };
  const auto checked = checks->finish(alert, wait);
  notice.close();
  if (checks->leftRunning()) {
    gelmora::logLine("ended by a signal during the start-up checks (" +
                     std::to_string(checks->waited().count()) +
                     " ms waited for); their thread is left running");
    threadsLeft = true;
    lastSteps();
    return 0;
  }
  gelmora::logLine("start-up checks: " + std::to_string(checks->ran().count()) +
                   " ms on their thread, " + std::to_string(checks->waited().count()) +
                   " ms waited for");
  if (endedBySignal) {
    gelmora::logLine("ended by a signal during a start-up alert");
    endThreads();
    return 0;
  }
  if (checked) {
    endThreads();
    return *checked;
  }
  warmUp.finish();

  gelmora::ui::QtAlertSheetPresenter alerts;
  gelmora::ui::QtProcessControl process;
  gelmora::ui::QtProcessControl::setLastSteps(lastSteps);
  gelmora::app::RootFactory rootFactory;
  gelmora::app::QtWebDataStore webData;
  Utils::setUrlOpener(&gelmora::ui::urlOpener());
  // Acceleration alerts land on the window that was active at start (the main window when none).
  app().vpn().setAlertPresenter(&alerts);
  app().vpn().prepare();

  gelmora::app::AppDelegate::Collaborators c;
  c.alerts = &alerts;
  c.webData = &webData;
  c.rootFactory = &rootFactory;
  c.process = &process;
  gelmora::app::AppDelegate delegate(c);
  delegate.installTerminationSignals();
  QObject::connect(&instance, &gelmora::app::SingleInstance::activateRequested, &delegate,
                   [&delegate] { delegate.applicationShouldHandleReopen(); });
  // A copy started once a way out has begun waits for this one's end instead of handing over.
  instance.setEnding([&delegate] { return delegate.ending(); });
  QTimer::singleShot(0, &delegate, [&delegate, smoke] {
    delegate.applicationDidFinishLaunching();
    if (smoke && delegate.window())
      new SmokeExit(delegate.window(), [&delegate] {
        return !delegate.dependencies() || delegate.dependencies()->launchParamsSettled();
      });
  });
  int status = application.exec();
  gelmora::ui::QtProcessControl::setLastSteps(nullptr);  // taken here
  instance.setEnding([] { return true; });
  lastSteps();
  app().vpn().setAlertPresenter(nullptr);
  Utils::setUrlOpener(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own objects (the application, its queue, the windows) are gone once this
  // returns; the statics go only when no thread given up on may still use them.
  const int status = runProgram(argc, argv);
  gelmora::endProcess(status, threadsLeft);
}
