/*
 * Shows the older splash window while a serial worker queue fetches startup parameters and, when a
 * stored token exists, logs in automatically, then hands off to the update, login or main window.
 * The constructor builds the labels, queues startUp on the worker and starts a 600 ms timer that
 * animates the loading label. startUp runs on the worker and calls AutoLogin there, and every UI
 * step is posted back to the main queue. Each posted closure holds a weak copy of alive_ and does
 * nothing once the destructor has reset it.
 */
#include "ui/Legacy/WelcomeWindow.h"

#include <QVBoxLayout>

#include "gelmora/General/Helper/TsSystemInformation.h"
#include "gelmora/Legacy/LegacyServices.h"
#include "gelmora/Legacy/LegacyWelcome.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "gelmora/Service/Tools/LOG.h"
#include "platform/dispatch/Queue.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Legacy/LegacySheets.h"

namespace gelmora::ui {

namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Moves w so its centre lies on the centre of over's geometry, then shows it on top; a null w, as
// a factory may return, is skipped.
void showCentred(QWidget* w, QWidget* over) {
  if (!w) return;
  w->move(over->geometry().center() - w->rect().center());
  w->show();
  w->raise();
}
}  // namespace

WelcomeWindow::WelcomeWindow(const LegacyContext& context, QWidget* parent)
    : QWidget(parent, Qt::Window),
      ctx_(context.resolved()),
      worker_(std::make_shared<dispatch::SerialQueue>("older-welcome")) {
  setObjectName("WelcomeWindow");
  setWindowTitle(QStringLiteral("欢迎"));
  setStyleSheet(
      "QWidget#WelcomeWindow { background: qlineargradient(x1:0,y1:0,x2:1,y2:1,"
      " stop:0 #1f2a5a, stop:1 #4a1f5a); }"
      "QLabel { color: #ffffff; }"
      "QLabel#labelTitle { font-size: 30px; font-weight: bold; }"
      "QLabel#labelLoading { font-size: 16px; }"
      "QLabel#labelVersion { color: #b8bcd0; font-size: 12px; }");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(30, 60, 30, 20);
  auto* title = new QLabel(QStringLiteral("游戏加速器"), this);
  title->setObjectName("labelTitle");
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addStretch();
  auto* loading = new QLabel(QStringLiteral("正在启动"), this);
  loading->setObjectName("labelLoading");
  loading->setAlignment(Qt::AlignCenter);
  layout->addWidget(loading);
  layout->addStretch();
  auto* version = new QLabel(this);
  version->setObjectName("labelVersion");
  version->setAlignment(Qt::AlignRight);
  layout->addWidget(version);
  resize(480, 320);

  // The loading label starts at dot phase 0 and the startup state as not done, so the first timer
  // tick shows the not-ready text.
  pointCount_ = 0;
  version->setText(QString::fromStdString("v " + TsSystemInformation::clientVersion()));
  initOk_ = false;
  // startUp blocks on network calls, so it runs on the serial worker rather than the main thread.
  worker_->async([this] { startUp(); });
  // The timer closure checks this weak copy so a tick already queued after destruction does
  // nothing.
  std::weak_ptr<bool> alive = alive_;
  timerLoading_ = dispatch::repeating(
      600ms, dispatch::mainQueue(),
      [this, alive] {
        if (alive.lock()) timerLoadingAction();
      },
      {}, ctx_.clock);
}

WelcomeWindow::~WelcomeWindow() {
  // Resetting alive_ first makes every pending posted closure see an expired pointer before the
  // timer and worker are stopped.
  alive_.reset();
  timerLoading_.cancel();
  worker_->shutdown();
}

void WelcomeWindow::timerLoadingAction() {
  // Cycles 0, 1, 2, 0… on each 600 ms tick; loadingText turns the phase and initOk_ into the label
  // text.
  pointCount_ = (pointCount_ + 1) % 3;
  findChild<QLabel*>("labelLoading")
      ->setText(QString::fromStdString(LegacyWelcome::loadingText(initOk_, pointCount_)));
}

// Runs on the worker queue: startup parameters first, then either the update window, a failure
// sheet or AutoLogin, which also runs here.
void WelcomeWindow::startUp() {
  LegacyServices* services = ctx_.services;
  // The stored domain list comes first, with the two fallback hosts passed so the list is never
  // built from stored data alone.
  auto hosts =
      LegacyWelcome::hostList(TsParamsDirectory::getNSDictionaryValue("domain_list"),
                              LegacyContext::fallbackHost(1), LegacyContext::fallbackHost(2));
  std::string joined;
  // Joins for the log only, e.g. hosts {a, b} give "a, b".
  for (const auto& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
  services->setDomainList(hosts);
  LOG::console("当前使用的域名列表：" + joined);

  TQError error;
  auto reply = services->startup(&error);
  std::weak_ptr<bool> alive = alive_;
  if (!reply) {
    LOG::console("请求启动参数失败: " + error.description);
    // The failure sheet must be built on the main thread, so it is posted and startUp returns
    // without trying to log in.
    dispatch::postToMain([this, alive] {
      if (!alive.lock()) return;
      LegacySheet sheet;
      sheet.message = QStringLiteral("启动程序失败");
      sheet.info = QStringLiteral("请求启动参数失败，请查看本地网络连接是否正常。");
      sheet.buttons = {QStringLiteral("意见反馈"), QStringLiteral("退出程序"),
                       QStringLiteral("忽略")};
      sheet.done = [this, alive](long response) {
        if (!alive.lock()) return;
        // Response 1 stores the support chat URL and opens the feedback window, 0 closes this
        // window, and any other response carries on to the login window.
        if (response == 1) {
          TsParamsDirectory::setValue("url_feedback", LegacyContext::supportChatURL());
          feedbackWindow_.reset(ctx_.screens->olderWebWindow.make("Feedback"));
          showCentred(feedbackWindow_.get(), this);
          close();
        } else if (response == 0) {
          close();
        } else {
          switchLogin();
        }
      };
      ctx_.sheets->show(this, std::move(sheet));
    });
    return;
  }
  // Only lists present in the reply overwrite the stored domain_list and pay_list; the next start
  // reads the saved domain list.
  auto reading = LegacyWelcome::readStartup(*reply);
  if (reading.domainList) {
    TsParamsDirectory::setNSDictionaryValue("domain_list", *reading.domainList);
    LOG::console("成功提取并保存域名信息");
  }
  if (reading.payList) {
    TsParamsDirectory::setNSDictionaryValue("pay_list", *reading.payList);
    LOG::console("成功提取并保存充值域名信息");
  }
  // An outdated client goes to the update window and skips auto-login entirely.
  if (reading.outdated) {
    LOG::console("主程序需要更新, 开始更新");
    dispatch::postToMain([this, alive] {
      if (!alive.lock()) return;
      updateAsked_ = true;
      updateWindow_.reset(ctx_.screens->olderUpdate.make(ctx_));
      showCentred(updateWindow_.get(), this);
      hide();
    });
    return;
  }
  LOG::console("开始进入登录页面");
  AutoLogin();
}

// Still on the worker: marks startup as done for the loading text, then logs in with the stored
// token if there is one.
void WelcomeWindow::AutoLogin() {
  initOk_ = true;
  std::string token;
  auto stored = TsParamsDirectory::getValue("login_token");
  // A missing or non-string login_token leaves token empty, which sends the user straight to the
  // login window.
  if (stored && std::holds_alternative<std::string>(*stored))
    token = std::get<std::string>(*stored);
  std::weak_ptr<bool> alive = alive_;
  if (token.empty()) {
    dispatch::postToMain([this, alive] {
      if (alive.lock()) switchLogin();
    });
    return;
  }
  TQError error;
  auto reply = ctx_.services->autoLogin(token, &error);
  // reply and error are captured by value so the main-thread closure does not depend on this stack
  // frame.
  dispatch::postToMain([this, alive, reply, error] {
    if (!alive.lock()) return;
    if (!reply) {
      LegacySheet sheet;
      sheet.message = QStringLiteral("自动登录失败");
      sheet.info = QString::fromStdString(error.description);
      sheet.buttons = {QStringLiteral("确定")};
      sheet.done = [this, alive](long) {
        if (alive.lock()) switchLogin();
      };
      ctx_.sheets->show(this, std::move(sheet));
      return;
    }
    const auto* code = reply->is_object() && reply->contains("code") ? &(*reply)["code"] : nullptr;
    // A numeric code of 107 shows its info text and closes the window instead of falling back to
    // the login window as other failures do.
    if (code && code->is_number() && code->get<long long>() == 107) {
      std::string info;
      if (reply->contains("info") && (*reply)["info"].is_string()) info = (*reply)["info"];
      LegacySheet sheet;
      sheet.message = QStringLiteral("自动登录失败");
      sheet.info = QString::fromStdString(info);
      sheet.buttons = {QStringLiteral("确定")};
      sheet.done = [this, alive](long) {
        if (alive.lock()) close();
      };
      ctx_.sheets->show(this, std::move(sheet));
      return;
    }
    // Any other reply is accepted as login data; switchMain reads the token back out of it.
    TsParamsDirectory::setNSDictionaryValue("login_data", *reply);
    switchMain();
  });
}

void WelcomeWindow::switchLogin() {
  // The window is kept in loginWindow_ so it lives as long as this hidden window.
  loginWindow_.reset(ctx_.screens->olderLogin.make(ctx_));
  showCentred(loginWindow_.get(), this);
  hide();
}

void WelcomeWindow::switchMain() {
  auto token = LegacyWelcome::tokenOf(TsParamsDirectory::getNSDictionaryValue("login_data"));
  // An absent token is saved as empty, so the next start skips auto-login; the log line
  // deliberately omits the value.
  TsParamsDirectory::setValue("login_token", token.value_or(""));
  LOG::console("token = (kept)");
  mainWin_.reset(ctx_.screens->olderMain.make(ctx_));
  showCentred(mainWin_.get(), this);
  hide();
}

}  // namespace gelmora::ui
