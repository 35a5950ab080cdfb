/*
 * Runs the update window: the constructor builds the status label and a busy bar, picks the
 * injected or its own alert and process objects, and queues updateClientToLatestVersion for the
 * first event-loop turn. That method builds an UpdateFlow whose status and progress callbacks post
 * to the main thread and downloads on a worker thread. When the download ends, downloadEnded joins
 * the worker on the main thread, then obtains rights and installs there. finish maps the outcome
 * to exit 0, exit 1 or the failure sheet, whose answer opens the feedback or login window or
 * closes. cancel_ and closed_ let closing stop the download and drop the flow.
 */
#include "ui/Legacy/updateWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "gelmora/Application/ProgramEntry.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Legacy/Update/UpdateInstaller.h"
#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "ui/Application/QtAlertSheetPresenter.h"
#include "ui/Application/QtProcessControl.h"
#include "ui/Application/ScreenRegistry.h"

namespace gelmora::ui {

using gelmora::update::UpdateFailure;
using gelmora::update::UpdateFlow;
using gelmora::update::UpdateOutcome;

namespace {

constexpr const char* kErrorTitle = "错误";
constexpr const char* kOkButton = "确定";

// Centres the whole frame, title bar included, on the primary screen's usable area; with no
// primary screen the window stays where it is.
void centreOnScreen(QWidget* window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = window->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}

void present(QWidget* window) {
  centreOnScreen(window);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

updateWindow::updateWindow(Options options, QWidget* parent)
    : QWidget(parent, Qt::Window), options_(std::move(options)) {
  setWindowTitle(QStringLiteral("版本更新"));
  setFixedSize(420, 150);
  setObjectName(QStringLiteral("updateWindow"));
  setStyleSheet(QStringLiteral("#updateWindow { background: #ffffff; }"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(30, 26, 30, 30);
  layout->setSpacing(16);
  labeInitData_ = new QLabel(this);
  labeInitData_->setObjectName(QStringLiteral("labeInitData"));
  labeInitData_->setAlignment(Qt::AlignCenter);
  labeInitData_->setWordWrap(true);
  QFont font = labeInitData_->font();
  font.setPixelSize(14);
  labeInitData_->setFont(font);
  labeInitData_->setStyleSheet(QStringLiteral("color: #333333;"));
  labeInitData_->setText(QString::fromStdString(gelmora::update::updateProgressText(0, 0)));
  layout->addWidget(labeInitData_, 1);
  NowProgressBar_ = new QProgressBar(this);
  NowProgressBar_->setObjectName(QStringLiteral("NowProgressBar"));
  NowProgressBar_->setTextVisible(false);
  NowProgressBar_->setFixedHeight(10);
  // A 0..0 range makes the bar busy until the first known length arrives.
  NowProgressBar_->setRange(0, 0);
  layout->addWidget(NowProgressBar_);

  // Injected objects are used as they are; otherwise owned ones are kept in ownAlerts_ and
  // ownProcess_, and the rest of the code only uses the alerts_ and process_ pointers.
  if (options_.alerts) {
    alerts_ = options_.alerts;
  } else {
    ownAlerts_ = std::make_unique<QtAlertSheetPresenter>(this);
    alerts_ = ownAlerts_.get();
  }
  if (options_.context.process) {
    process_ = options_.context.process;
  } else {
    ownProcess_ = std::make_unique<QtProcessControl>();
    process_ = ownProcess_.get();
  }
  // The window has loaded once the event loop runs: start then.
  QMetaObject::invokeMethod(
      this, [this] { updateClientToLatestVersion(); }, Qt::QueuedConnection);
}

updateWindow::~updateWindow() {
  // Setting the cancel flag the flow was given before joining lets a running download end rather
  // than making the destructor wait for it.
  cancel_ = true;
  joinWorker();
}

void updateWindow::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

void updateWindow::updateClientToLatestVersion() {
  // A closed window or an existing flow means the update already ran or must not start, so a
  // second call does nothing.
  if (closed_ || flow_) return;
  std::string host = options_.usedHost.empty() ? TsParams::getUseddomain() : options_.usedHost;
  std::string dir = options_.installDir.empty()
                        ? gelmora::update::UpdateInstaller::installationOf(entry::executablePath())
                        : options_.installDir;
  // With no install directory the helper path is empty too, rather than a path rooted at
  // "/libexec".
  std::string helper =
      options_.helperPath.empty()
          ? (dir.empty() ? std::string() : dir + "/libexec/gelmora/gelmora-update-helper")
          : options_.helperPath;

  UpdateFlow::Steps steps = options_.steps;
  // The download's texts and values come from the worker: shown in order on the main thread.
  // The window joins the worker before it goes, so a post either arrives or is dropped with it.
  steps.status = [this](const std::string& text) {
    QMetaObject::invokeMethod(
        this, [this, text] { showStatus(text); }, Qt::QueuedConnection);
  };
  steps.progress = [this](double value, double maximum) {
    QMetaObject::invokeMethod(
        this, [this, value, maximum] { showProgress(value, maximum); }, Qt::QueuedConnection);
  };
  // Rights are asked on the main thread: the retry and refusal alerts are modal.
  steps.alert = [this](const std::string& informative) {
    // Runs directly in the calling context, unlike status and progress, because the rights step
    // runs on the main thread.
    alerts_->runModalAlert(std::string(kErrorTitle), informative, {kOkButton});
  };
  if (!steps.log) steps.log = [](const std::string& line) { gelmora::logLine(line); };
  steps.cancel = &cancel_;
  flow_ = std::make_unique<UpdateFlow>(host, dir, helper, std::move(steps));

  downloading_ = true;
  try {
    worker_ = std::thread([this] {
      // download returns an outcome only on failure; the empty optional means success and is
      // posted back to the main thread.
      std::optional<UpdateOutcome> failed = flow_->download();
      QMetaObject::invokeMethod(
          this, [this, failed] { downloadEnded(failed); }, Qt::QueuedConnection);
    });
  } catch (const std::exception& e) {
    // If the thread cannot be started the window stays with a busy bar and the failure is only
    // logged.
    downloading_ = false;
    gelmora::logLine(std::string("DDK 下载异常 ") + e.what());
  }
}

void updateWindow::showStatus(const std::string& text) {
  labeInitData_->setText(QString::fromStdString(text));
  // Caller-supplied status callbacks see the text after the label shows it.
  if (options_.steps.status) options_.steps.status(text);
}

// Example: 200 of 500 bytes gives {200, 500}. A maximum above INT_MAX is scaled by INT_MAX /
// maximum so the maximum maps to about INT_MAX, and value is scaled alike. Values below 0 clamp to
// 0 and values above the maximum clamp to the bar's maximum.
std::pair<int, int> updateWindow::barSteps(double value, double maximum) {
  constexpr double kLimit = std::numeric_limits<int>::max();
  const double scale = maximum > kLimit ? kLimit / maximum : 1.0;
  const int max = static_cast<int>(std::clamp(std::floor(maximum * scale), 0.0, kLimit));
  int steps = static_cast<int>(std::clamp(std::floor(value * scale), 0.0, double(max)));
  // Scaled down, the last byte may fall on the last step: the bar is full only when done.
  if (steps == max && value < maximum && max > 0) steps = max - 1;
  return {steps, max};
}

void updateWindow::showProgress(double value, double maximum) {
  if (maximum < 0) {
    NowProgressBar_->setRange(0, 0);  // busy: the length is not known
  } else {
    const auto [steps, max] = barSteps(value, maximum);
    // The range is reset only when it changes, which also ends the busy state once a length is
    // known.
    if (NowProgressBar_->maximum() != max) NowProgressBar_->setRange(0, max);
    NowProgressBar_->setValue(steps);
  }
  if (options_.steps.progress) options_.steps.progress(value, maximum);
}

void updateWindow::downloadEnded(std::optional<UpdateOutcome> failed) {
  // The worker has already posted this call as its last act, so the join returns at once and
  // worker_ can be reused or destroyed.
  joinWorker();
  downloading_ = false;
  // After a close the flow is dropped without rights or install steps.
  if (closed_) {
    flow_.reset();
    return;
  }
  if (failed) return finish(*failed);
  // As the older window did: the rest runs on the main thread, blocking it, with modal alerts.
  if (auto refused = flow_->obtainRights()) return finish(*refused);
  finish(flow_->install());
}

void updateWindow::finish(const UpdateOutcome& outcome) {
  // Dropping the flow removes its downloaded files before any alert or exit.
  flow_.reset();  // the downloaded files go now
  switch (outcome.kind) {
    case UpdateOutcome::Kind::Installed: {
      const std::string dir =
          options_.installDir.empty()
              ? gelmora::update::UpdateInstaller::installationOf(entry::executablePath())
              : options_.installDir;
      // Installed: the success alert is modal, and the program ends with 0 only after it is
      // dismissed.
      gelmora::logLine("update: no file manager to refresh for " + dir);
      alerts_->runModalAlert(std::string(gelmora::update::kUpdateSucceededText), std::string(),
                             {kOkButton});
      process_->exit(0);
      return;
    }
    case UpdateOutcome::Kind::RightsRefused:
      // The refusal alert has been shown; the old installation stays.
      process_->exit(1);
      return;
    case UpdateOutcome::Kind::Failed:
      showFailure(outcome.failure);
      return;
  }
}

void updateWindow::showFailure(const UpdateFailure& failure) {
  gelmora::logLine("update failed: " + failure.text());
  // The guard makes the sheet's answer a no-op if this window is gone before the user chooses.
  QPointer<updateWindow> self(this);
  alerts_->showButtonsSheet(std::string(gelmora::update::kUpdateFailedText),
                            std::string(gelmora::update::kUpdateFailedInformative) + failure.text(),
                            {kFeedbackButton, kQuitButton, kSkipButton}, [self](long response) {
                              if (self) self->answerFailure(response);
                            });
}

void updateWindow::answerFailure(long response) {
  if (response == 1000) {  // 意见反馈
    std::string url = options_.supportURL;
    // An empty supportURL option falls back to the environment's update support URL; with no
    // current environment the stored URL stays empty.
    if (url.empty()) {
      if (auto env = AppEnvironment::currentEnvironment())
        url = env->setting(AppEnvironment::kUpdateSupportChatURL);
    }
    TsParamsDirectory::setValue(kFeedbackKey, url);
    feedbackWindow_.reset(screens().olderWebWindow.make("Feedback"));
    if (feedbackWindow_) present(feedbackWindow_.get());
    close();
  } else if (response == 1002) {  // 跳过此版本
    switchLogin();
  } else {  // 退出程序, or the sheet closed without a choice
    close();
  }
}

ScreenRegistry& updateWindow::screens() const {
  // The context's registry is used when given, otherwise the shared one.
  return options_.context.screens ? *options_.context.screens : ScreenRegistry::shared();
}

void updateWindow::switchLogin() {
  loginWindow_.reset(screens().olderLogin.make(options_.context));
  if (loginWindow_) present(loginWindow_.get());
  hide();
}

void updateWindow::closeEvent(QCloseEvent* event) {
  // Closing while downloading ends the download; its folder goes with it.
  closed_ = true;
  cancel_ = true;
  QWidget::closeEvent(event);
}

void registerUpdateWindow(ScreenRegistry& registry) {
  // Each call makes a new window; the caller owns the returned pointer.
  registry.olderUpdate.set([](const LegacyContext& context) -> QWidget* {
    updateWindow::Options options;
    options.context = context;
    return new updateWindow(std::move(options));
  });
}

}  // namespace gelmora::ui
