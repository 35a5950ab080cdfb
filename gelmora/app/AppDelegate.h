#pragma once
// The application object's delegate: once the main loop runs it sets the application up (start-up
// container, analytics, the one main window, the tray item and its menu), and it decides what
// closing the window, quitting and the end of the session do: acceleration is stopped before the
// process ends.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "gelmora/Application/AlertSheetPresenter.h"
#include "gelmora/Application/AppDependencies.h"
#include "gelmora/Application/Clipboard.h"
#include "gelmora/Application/ProcessControl.h"
#include "gelmora/Application/UrlOpener.h"
#include "platform/reactive/Disposable.h"
#include "ui/Kit/TsWindow.h"

class AccelerationController;
class AppUserDefaults;
class QSocketNotifier;
class TsUserController;

namespace gelmora::app {

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // The quit alert's first button, as the platform numbers it.
  static constexpr long kFirstButton = 1000;
  enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

  // Everything the delegate works with; empty members are the application's own.
  struct Collaborators {
    AlertSheetPresenter* alerts = nullptr;
    WebDataStore* webData = nullptr;
    RootViewControllerFactory* rootFactory = nullptr;
    UrlOpener* urlOpener = nullptr;
    ProcessControl* process = nullptr;
    Clipboard* clipboard = nullptr;
    TsUserController* user = nullptr;
    AppUserDefaults* defaults = nullptr;
    AccelerationController* vpn = nullptr;
    // Registers (yes) or removes (no) launch at login; false when refused.
    std::function<bool(bool)> enableLoginItem;
    // firstInstall, launchPage, startHeartbeat.
    std::function<void()> startAnalytics;
    // Shows the quit alert modally and answers the button (kFirstButton for "yes_button").
    std::function<long()> quitAlert;
    // Makes a feedback window for the page address (none when that window is not built).
    std::function<QWidget*(const std::string& url)> feedbackWindow;
    // Whether the desktop shows a system tray (none: asked of Qt when the window closes).
    std::function<bool()> systemTray;
    // Makes and runs the start-up container (none: skipped).
    std::function<std::unique_ptr<AppDependencies>(AppDependencies::Collaborators)> container;
  };

  explicit AppDelegate(Collaborators collaborators);
  ~AppDelegate() override;

  // Stops the launch-at-login companion, takes analytics parameters off the clipboard, runs the
  // start-up container, starts analytics, shows the main window, builds the tray item and
  // starts watching feedback and acceleration status notifications.
  void applicationDidFinishLaunching();

  // Takes analytics parameters left on the clipboard by the web site.
  void getPasteBoard();
  // Rebuilds the tray menu from the current state (before every opening).
  void menuNeedsUpdate();
  void toggleVPN(QAction* sender);
  void toggleBoot(QAction* sender);
  void logout();
  void sendEmail();
  void showKeyWindow();
  void hideKeyWindow();
  // The quit item: ask, then quit now, later (once acceleration has stopped) or not at all.
  // Connected: stopped as the user's stop (sendStopCMD). Connecting, reasserting or
  // disconnecting: what runs is stopped without signing out (stopThen), as at the session's end.
  TerminateReply applicationShouldTerminate();
  void quit();
  // The main window was closed: with "close app" on, stop acceleration and end (a start under
  // way as at the quit).
  bool applicationShouldTerminateAfterLastWindowClosed();
  // Another copy was started: bring the window back.
  bool applicationShouldHandleReopen();
  // The session ends (SIGTERM, SIGHUP) or the terminal ends the program (SIGINT, SIGQUIT): stop
  // acceleration (staying signed in) and end with 0 once the stop has run; nothing more once the
  // process is already ending (where Ctrl+C and Ctrl+\ no longer come here: they end it at once).
  void computerWillShutDownNotification();
  // A way out has begun (the process ends once its stop has run).
  bool ending() const { return quitting_; }
  void showFeedback(const std::string& url);
  void activeMainWindow() { showKeyWindow(); }

  // SIGTERM, SIGHUP (the session's end), SIGINT and SIGQUIT (Ctrl+C, Ctrl+\ in a terminal)
  // reach computerWillShutDownNotification on the main thread.
  void installTerminationSignals();
  // Holds those signals from now on (start-up included) until installTerminationSignals hands
  // them to the delegate once the loop runs (again after a way out released the terminal's keys);
  // SIGINT and SIGQUIT stay ignored when the program was started ignoring them (a shell's
  // background job). False when they cannot be caught.
  static bool catchTerminationSignals();
  // Readable once one of those signals has come since catchTerminationSignals (-1 before);
  // watchTerminationSignals' watcher reads it empty.
  static int terminationSignalFd();
  // Once a way out has begun (and after the loop, where nothing reads the caught signals) SIGINT
  // and SIGQUIT get their default action back, so that a second Ctrl+C ends a way out that hangs
  // at once. Those the program was started ignoring stay ignored.
  static void releaseTerminalSignals();
  // Calls `onSignal` on the main thread for each of those signals (caught since
  // catchTerminationSignals) while `owner` lives: a start-up alert's way out before the delegate
  // watches. Answers the watcher (none when the signals are not caught).
  static QSocketNotifier* watchTerminationSignals(QObject* owner, std::function<void()> onSignal);

  // The image named for an acceleration status.
  static const char* statusImageName(long long status);

  TsWindow* window() const { return window_; }
  QWidget* feedbackWindow() const { return feedbackWindow_; }
  QSystemTrayIcon* barItem() const { return barItem_; }
  QMenu* menu() const { return menu_.get(); }
  AppDependencies* dependencies() const { return dependencies_.get(); }
  // The name of the image the tray item shows now.
  const std::string& barImage() const { return barImage_; }

 private:
  void initMenuBar();
  void setBarImage(const char* name);
  QAction* vpnControlItem();
  QAction* addItem(const char* key, std::function<void(QAction*)> action);
  // A status in which acceleration's threads are at work: a way out stops them first.
  static bool underWay(long long status);
  // A way out has been taken: no second one, and the terminal's keys end the program at once.
  void beginWayOut();
  // stopThen, then the end with 0.
  void stopThenExit();

  Collaborators c_;
  TsUserController& user_;
  AppUserDefaults& defaults_;
  AccelerationController& vpn_;
  std::unique_ptr<AppDependencies> dependencies_;
  QPointer<TsWindow> window_;
  QPointer<QWidget> feedbackWindow_;
  QSystemTrayIcon* barItem_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::string barImage_;
  platform::reactive::CompositeDisposable subscriptions_;
  QSocketNotifier* signalNotifier_ = nullptr;
  // A way out (quit, closing with "close app" on, the session's end) has been taken.
  bool quitting_ = false;
};

}  // namespace gelmora::app
