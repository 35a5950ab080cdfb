/*
 * A phone-number login window with two forms on a stacked widget. Form 1 takes country code, phone
 * and SMS code; form 2 also takes a picture code that the window draws itself. Input checks come
 * from LegacyLoginRules. Each blocking service call, the code request and the sign-in, runs on a
 * private serial worker queue and posts its result back to the main thread. There a weak copy of
 * alive_ drops the result once the window is gone. A successful sign-in stores the phone, country
 * code and reply, opens the older main window and hides this one.
 */
#include "ui/Legacy/LoginWindow.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "gelmora/Legacy/LegacyLoginRules.h"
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
// Successful code requests in this process, shared by every LoginWindow. Only
// OnGetVerificationClick raises it and only resetVerificationTimes sets it back to 0. Once it has
// reached 3, a new window opens on form 2.
std::atomic<int> gVerificationTimes{0};

// A missing key or a stored value that is not a string gives the empty string, so the field then
// starts blank.
std::string storedText(const char* key) {
  auto v = TsParamsDirectory::getValue(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return {};
}

std::string s(const QString& t) { return t.toStdString(); }
}  // namespace

int LoginWindow::getVerificationTimes() { return gVerificationTimes; }
void LoginWindow::resetVerificationTimes() { gVerificationTimes = 0; }

// The worker is a serial queue, so a code request and a sign-in queued on it run one after the
// other, never at once.
LoginWindow::LoginWindow(const LegacyContext& context, QWidget* parent)
    : QWidget(parent, Qt::Window),
      ctx_(context.resolved()),
      worker_(std::make_shared<dispatch::SerialQueue>("older-login")) {
  setObjectName("LoginWindow");
  setWindowTitle(QStringLiteral("登录"));
  setStyleSheet(
      "QWidget#LoginWindow { background: #171a29; }"
      "QLabel { color: #e8eaf2; font-size: 13px; }"
      "QLabel#loginlogo { font-size: 24px; font-weight: bold; color: #ffffff; }"
      "QLineEdit { background: #262a40; color: #ffffff; border: 1px solid #3b4160;"
      " border-radius: 6px; padding: 7px; font-size: 14px; }"
      "QPushButton { color: #ffffff; background: #262a40; border: 1px solid #3b4160;"
      " border-radius: 6px; padding: 7px 12px; font-size: 13px; }"
      "QPushButton[role=\"login\"] { background: qlineargradient(x1:0,y1:0,x2:1,y2:0,"
      " stop:0 #3d8bfd, stop:1 #9b3dd9); border: none; font-size: 15px; }"
      "QPushButton[role=\"login\"]:disabled { background: #3b4160; }"
      "QPushButton#btnImageVerfication { font-family: monospace; font-size: 18px;"
      " letter-spacing: 3px; background: #e8eaf2; color: #1f2233; }");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 30, 40, 30);
  auto* logo = new QLabel(QStringLiteral("手机号登录"), this);
  logo->setObjectName("loginlogo");
  logo->setAlignment(Qt::AlignCenter);
  layout->addWidget(logo);
  layout->addSpacing(16);
  tabs_ = new QStackedWidget(this);
  tabs_->setObjectName("tableLoginType");
  // buildForm parents each page to tabs_, so tabs_ must exist first. Page 1 (plain form) goes in
  // before page 2 (picture form).
  QWidget* page1 = buildForm(form1_, false);
  page1->setObjectName("boxNormal");
  QWidget* page2 = buildForm(form2_, true);
  page2->setObjectName("boxVerification");
  tabs_->addWidget(page1);
  tabs_->addWidget(page2);
  layout->addWidget(tabs_);
  resize(400, 460);

  // Opening: the stored values into form 1.
  form1_.countryCode->setText(QString::fromStdString(storedText("country_code")));
  // Only form 1 is prefilled here; changeLoginType copies its values into form 2 when switching.
  form1_.phone->setText(QString::fromStdString(storedText("phone")));
  loginType_ = 1;
  // With three or more successful requests in this process, the window opens on form 2 with a
  // fresh picture code.
  if (gVerificationTimes >= 3) changeLoginType();
}

// alive_ is reset first, so every main-thread callback already posted and every pending countdown
// tick finds the window gone and returns. Only then are the timer and the worker stopped.
LoginWindow::~LoginWindow() {
  alive_.reset();
  phoneVerificationTimer_.cancel();
  worker_->shutdown();
}

// The picture form's object names get the prefix "B_", so both forms' widgets can be told apart by
// name. The picture entry and picture button are window members, not Form fields, and are built
// only for form 2. Grid rows: phone; the picture code (form 2 only); SMS code with the code
// button; login button.
QWidget* LoginWindow::buildForm(Form& f, bool withPicture) {
  const char* p = withPicture ? "B_" : "";
  auto name = [p](const char* n) { return QString(p) + n; };
  auto* page = new QWidget(tabs_);
  auto* grid = new QGridLayout(page);
  grid->setVerticalSpacing(12);
  f.countryCode = new QLineEdit(page);
  f.countryCode->setObjectName(name("labelCountrycode"));
  f.countryCode->setFixedWidth(70);
  f.phone = new QLineEdit(page);
  f.phone->setObjectName(name("labelPhoneNumber"));
  f.phone->setPlaceholderText(QStringLiteral("请输入手机号"));
  grid->addWidget(f.countryCode, 0, 0);
  grid->addWidget(f.phone, 0, 1, 1, 2);
  int row = 1;
  if (withPicture) {
    pictureEntry_ = new QLineEdit(page);
    pictureEntry_->setObjectName("labelImageVerification");
    pictureEntry_->setPlaceholderText(QStringLiteral("请输入图形验证码"));
    pictureButton_ = new QPushButton(page);
    pictureButton_->setObjectName("btnImageVerfication");
    connect(pictureButton_, &QPushButton::clicked, this, [this] { clickChangeVerification(); });
    grid->addWidget(pictureEntry_, row, 0, 1, 2);
    grid->addWidget(pictureButton_, row, 2);
    ++row;
  }
  f.verification = new QLineEdit(page);
  f.verification->setObjectName(name("labelVerification"));
  f.verification->setPlaceholderText(QStringLiteral("请输入验证码"));
  grid->addWidget(f.verification, row, 0, 1, 2);
  auto* normal = new QWidget(page);
  normal->setObjectName(name("boxNormalVerification"));
  auto* nl = new QVBoxLayout(normal);
  nl->setContentsMargins(0, 0, 0, 0);
  f.codeButton = new QPushButton(QStringLiteral("获取验证码"), normal);
  f.codeButton->setObjectName(name("btnGetVerification"));
  connect(f.codeButton, &QPushButton::clicked, this, [this] { OnGetVerificationClick(); });
  nl->addWidget(f.codeButton);
  auto* disabled = new QWidget(page);
  disabled->setObjectName(name("boxDisableVerification"));
  auto* dl = new QVBoxLayout(disabled);
  dl->setContentsMargins(0, 0, 0, 0);
  f.countdown = new QLabel(disabled);
  f.countdown->setObjectName(name("labelGetVerification"));
  f.countdown->setAlignment(Qt::AlignCenter);
  dl->addWidget(f.countdown);
  // The code button box and the countdown box share one grid cell and only one is shown. The
  // countdown box stays hidden until a code request succeeds.
  disabled->hide();
  f.normalBox = normal;
  f.disableBox = disabled;
  grid->addWidget(normal, row, 2);
  grid->addWidget(disabled, row, 2);
  ++row;
  f.loginButton = new QPushButton(page);
  f.loginButton->setObjectName(name("btnLogin"));
  f.loginButton->setProperty("role", "login");
  f.loginButton->setMinimumHeight(44);
  // The button's caption is a child label that ignores the mouse, so clicks still reach the
  // button. The busy and idle texts are set on this label, not on the button.
  auto* inner = new QVBoxLayout(f.loginButton);
  inner->setContentsMargins(0, 0, 0, 0);
  f.login = new QLabel(QStringLiteral("注册 / 登录"), f.loginButton);
  f.login->setObjectName(name("labelLogin"));
  f.login->setAlignment(Qt::AlignCenter);
  f.login->setAttribute(Qt::WA_TransparentForMouseEvents);
  inner->addWidget(f.login);
  connect(f.loginButton, &QPushButton::clicked, this, [this] { OnLoginClick(); });
  grid->addWidget(f.loginButton, row, 0, 1, 3);
  grid->setRowStretch(row + 1, 1);
  return page;
}

// The expected picture code is the button's current text; changeVerification replaces it, so a new
// picture makes the old code invalid.
QString LoginWindow::pictureCode() const { return pictureButton_->text(); }

// The countdown reads false once stopVerificationTimer cancels the handle, and before the first
// code request gives a valid one.
bool LoginWindow::countdownRunning() const {
  return phoneVerificationTimer_.isValid() && !phoneVerificationTimer_.isCancelled();
}

// Typed values carry over, so switching does not lose input; loginType_ 2 is what the rule checks
// receive afterwards.
void LoginWindow::changeLoginType() {
  loginType_ = 2;
  form2_.countryCode->setText(form1_.countryCode->text());
  form2_.phone->setText(form1_.phone->text());
  form2_.verification->setText(form1_.verification->text());
  tabs_->setCurrentWidget(findChild<QWidget*>("boxVerification"));
  changeVerification();
}

void LoginWindow::changeVerification() {
  pictureButton_->setText(QString::fromStdString(LegacyLoginRules::pictureCode(ctx_.random)));
}

// closed runs on the sheet's completion whatever the response, and only when one was given.
void LoginWindow::alert(const QString& message, const QString& info, std::function<void()> closed) {
  LegacySheet sheet;
  sheet.message = message;
  sheet.info = info;
  sheet.buttons = {QStringLiteral("确定")};
  if (closed) sheet.done = [closed](long) { closed(); };
  ctx_.sheets->show(this, std::move(sheet));
}

// checkCodeRequest has three outcomes. It may switch to form 2 without sending, fail with an alert
// (optionally with a new picture code), or allow the request. The picture entry is read only once
// it exists.
void LoginWindow::OnGetVerificationClick() {
  Form& f = form();
  LegacyLoginForm values{s(f.countryCode->text()), s(f.phone->text()), s(f.verification->text()),
                         pictureEntry_ ? s(pictureEntry_->text()) : std::string()};
  auto check =
      LegacyLoginRules::checkCodeRequest(values, loginType_, gVerificationTimes, s(pictureCode()));
  if (check.kind == LegacyLoginRules::CodeRequest::SwitchToForm2) {
    changeLoginType();
    return;
  }
  if (check.kind == LegacyLoginRules::CodeRequest::Fail) {
    alert(QString::fromStdString(check.failure.message),
          QString::fromStdString(check.failure.info));
    if (check.failure.newPicture) changeVerification();
    return;
  }
  // The request blocks: on the worker, with the control disabled meanwhile.
  f.codeButton->setEnabled(false);
  // The worker task uses only copied values and the services pointer; the window itself is touched
  // only in the main-thread callback after alive is checked.
  LegacyServices* services = ctx_.services;
  std::weak_ptr<bool> alive = alive_;
  worker_->async([this, alive, services, phone = values.phone, cc = values.countryCode] {
    TQError error;
    bool ok = services->Verification(phone, cc, &error);
    dispatch::postToMain([this, alive, ok, error] {
      if (!alive.lock()) return;
      Form& f = form();
      f.codeButton->setEnabled(true);
      if (!ok) {
        // Any of code, description or domain set counts as a reported error; with none,
        // codeRequestFailed gets nullopt and picks its own message.
        bool hasError = error.code != 0 || !error.description.empty() || !error.domain.empty();
        auto failure = LegacyLoginRules::codeRequestFailed(
            hasError ? std::optional<std::string>(error.description) : std::nullopt);
        alert(QString::fromStdString(failure.message), QString::fromStdString(failure.info));
        return;
      }
      // The label shows 60s at once. Each one-second tick shows the current value and then
      // decrements, so the ticks show 59s down to 1s. The 60th tick finds 0 and restores the code
      // button.
      lastTimeOfGetVerification_ = 59;
      f.countdown->setText(QStringLiteral("60s"));
      f.normalBox->hide();
      f.disableBox->show();
      // Any earlier countdown is cancelled before the handle is replaced, so two timers never tick
      // on the same label.
      phoneVerificationTimer_.cancel();
      phoneVerificationTimer_ = dispatch::repeating(
          1s, dispatch::mainQueue(),
          [this, alive] {
            if (alive.lock()) tick();
          },
          {}, ctx_.clock);
      // Counted only after a success, on the main thread; a failed request does not count towards
      // the three.
      ++gVerificationTimes;
    });
  });
}

// The countdown value is decremented only while positive; at 0 the tick ends the countdown
// instead.
void LoginWindow::tick() {
  if (lastTimeOfGetVerification_ > 0) {
    form().countdown->setText(QString("%1s").arg(lastTimeOfGetVerification_));
    --lastTimeOfGetVerification_;
  } else {
    stopVerificationTimer();
  }
}

// Also called after a successful sign-in, so the code button is back if the form is shown again.
void LoginWindow::stopVerificationTimer() {
  phoneVerificationTimer_.cancel();
  form().normalBox->show();
  form().disableBox->hide();
}

// Only changes the caption and logs; no request is sent from here.
void LoginWindow::ButtonLoginClick() {
  form().login->setText(QStringLiteral("正 在 登 录 ..."));
  LOG::console("ButtonLoginClick ...");
}

void LoginWindow::OnLoginClick() {
  Form& f = form();
  LegacyLoginForm values{s(f.countryCode->text()), s(f.phone->text()), s(f.verification->text()),
                         pictureEntry_ ? s(pictureEntry_->text()) : std::string()};
  if (auto failure = LegacyLoginRules::checkSignIn(values, loginType_, s(pictureCode()))) {
    alert(QString::fromStdString(failure->message), QString::fromStdString(failure->info));
    if (failure->newPicture) changeVerification();
    return;
  }
  // The login button stays disabled until the reply arrives, so a second click cannot queue a
  // second sign-in.
  f.loginButton->setEnabled(false);
  f.login->setText(QStringLiteral("正 在 登 录 ..."));
  LoginAction(values.phone, values.countryCode, values.smsCode);
}

void LoginWindow::LoginAction(std::string phone, std::string countryCode, std::string code) {
  LegacyServices* services = ctx_.services;
  std::weak_ptr<bool> alive = alive_;
  worker_->async([this, alive, services, phone, countryCode, code] {
    TQError error;
    auto reply = services->loginWithVerification(phone, countryCode, code, &error);
    dispatch::postToMain([this, alive, reply, error, phone, countryCode] {
      if (!alive.lock()) return;
      Form& f = form();
      if (!reply) {
        f.loginButton->setEnabled(true);
        f.login->setText(QStringLiteral("注册 / 登录"));
        alert(QStringLiteral("登录失败"), QString::fromStdString(error.description));
        return;
      }
      // replyCode stays 0 when the reply is not an object with a numeric "code".
      long long replyCode = 0;
      if (reply->is_object() && reply->contains("code") && (*reply)["code"].is_number()) {
        replyCode = (*reply)["code"].get<long long>();
      }
      // Code 107 shows the reply's "info" and closes the window once the alert is dismissed. The
      // login button stays disabled until then.
      if (replyCode == 107) {
        std::string info;
        if (reply->contains("info") && (*reply)["info"].is_string()) info = (*reply)["info"];
        // A fresh weak copy is taken for the sheet callback, which can run long after this posted
        // task has ended.
        std::weak_ptr<bool> still = alive_;
        alert(QStringLiteral("登录失败"), QString::fromStdString(info), [this, still] {
          if (still.lock()) close();
        });
        return;
      }
      // Every other code, 0 included, counts as success. "phone" and "country_code" are what the
      // constructor prefills next time, and "login_data" is read by ShowMainWindow and the main
      // window.
      f.loginButton->setEnabled(true);
      f.login->setText(QStringLiteral("注册 / 登录"));
      TsParamsDirectory::setValue("phone", phone);
      TsParamsDirectory::setValue("country_code", countryCode);
      TsParamsDirectory::setNSDictionaryValue("login_data", *reply);
      stopVerificationTimer();
      ShowMainWindow();
    });
  });
}

// An absent token is stored as the empty string. When the factory returns nothing, no main window
// is shown, but this window is still hidden.
void LoginWindow::ShowMainWindow() {
  auto token = LegacyWelcome::tokenOf(TsParamsDirectory::getNSDictionaryValue("login_data"));
  TsParamsDirectory::setValue("login_token", token.value_or(""));
  mainWin_.reset(ctx_.screens->olderMain.make(ctx_));
  if (mainWin_) {
    mainWin_->show();
    mainWin_->raise();
  }
  hide();
}

}  // namespace gelmora::ui
