/*
 * Keeps the signed-in user's session and status, and drives each account call (password, token and
 * SMS sign-in, registration, password reset, first-login check, profile, heartbeat, sign-out)
 * through `sendCall`. A successful sign-in builds the session with `setSession`, which stamps it
 * with the app version, domain and mac. `setOnline` then recomputes the status, restarts the
 * heartbeat timer and saves the session. Saving splits it: the tokens go to the keychain and the
 * rest goes to the defaults. `trySignin` reverses this through `loadSession` before it retries
 * with the stored token. Every answer handler holds only a weak copy of `alive_` and returns once
 * it has expired, so answers arriving after destruction touch nothing.
 */
#include "gelmora/Core/TsUserController.h"

#include <cstdlib>

#include "Galvent/Category/RAC.h"
#include "JolvexAPI/JolvexAPI.h"
#include "Tovra/Base/TQAPIConfig.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/General/Helper/FTWDevice.h"
#include "gelmora/General/Helper/TsSystemInformation.h"
#include "gelmora/Shared/Tessaryn.h"
#include "platform/keychain/Keychain.h"
#include "platform/reactive/Subject.h"

// The older parameter store joins the core library with the older service layer.
#if __has_include("gelmora/Service/Params/TsParams.h")
#include "gelmora/Service/Params/TsParams.h"
// Set only when the older parameter store's header exists; `saveSession` then also hands the login
// to that store.
#define GELMORA_HAS_OLDER_PARAMS 1
#endif

using platform::reactive::Disposable;
using platform::reactive::Scheduler;
using platform::reactive::Unit;
namespace notifications = platform::notifications;

namespace {

void post(std::string_view name) { notifications::NotificationCenter::defaultCenter().post(name); }

// A call's signal carrying its mapped answer (an empty model when the call has none).
template <class C>
platform::reactive::Signal<typename C::RespType> sendCall(const std::shared_ptr<C>& call) {
  using R = typename C::RespType;
  // Mapped from the dictionary, not from the call, so the hooks hold no reference to the call.
  return RAC::rac_send(call).map([](const nlohmann::json& dict) {
    // A dictionary that does not read as `R` still yields a value, a default-built model, so
    // subscribers get empty fields rather than an error.
    if (auto m = tq::fromDictionary<R>(dict)) return *m;
    return R{};
  });
}

// The fallback is 0 unless given; `registerWithPhone` passes -1 so that a missing status matches
// neither of the codes it checks.
int64_t intOf(const std::optional<tq::Number>& n, int64_t absent = 0) {
  return n ? n->intValue() : absent;
}

// The leading integer of a text, as the platform's integerValue reads it; 0 when there is none.
int64_t integerValue(const std::string& text) {
  // Leading spaces and tabs are skipped. For example, "  +86x" gives 86, "-12" gives -12, and text
  // with no digits after the sign gives 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the limit is passed, the remaining digits are not read, so the result is the value of
    // the digits read so far.
    if (v > (INT64_MAX - 9) / 10) break;  // saturate instead of overflowing
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// Built on first use, bound to the shared defaults and to the main-thread scheduler chosen by the
// constructor.
TsUserController& TsUserController::sharedInstance() {
  static TsUserController instance(AppUserDefaults::sharedInstance());
  return instance;
}

TsUserController& BHAppPackage::user() const { return TsUserController::sharedInstance(); }

// A null scheduler falls back to the main thread; the heartbeat timer ticks on whichever one is
// kept.
TsUserController::TsUserController(AppUserDefaults& defaults,
                                   platform::reactive::SchedulerPtr scheduler)
    : defaults_(defaults), scheduler_(scheduler ? scheduler : Scheduler::mainThread()) {}

// `alive_` goes first, so every pending answer or tick that holds a weak copy sees it expired and
// returns. Only then are the timer and the subscriptions disposed.
TsUserController::~TsUserController() {
  alive_.reset();
  stopHeartBeat();
  subscriptions_.dispose();
}

// ---------------------------------------------------------------- session and status

void TsUserController::setSession(std::optional<GVTsSession> session) {
  // An empty session just clears the in-memory one; the stored data and the keychain are
  // untouched.
  session_ = std::move(session);
  if (!session_) return;
  session_->appVersion = app().version();
  session_->baseDomain = JVXDomain();
  session_->mac = mac();
  // False when there is no user info or no region, because a missing region reads as 0.
  session_->fromChina = session_->userInfo && intOf(session_->userInfo->region) == 1;
}

std::string TsUserController::mac() const { return TQAPIConfig::sharedInstance().userIdentify(); }

std::string TsUserController::username() const {
  if (session_ && session_->userInfo && session_->userInfo->username)
    return *session_->userInfo->username;
  return {};
}

std::optional<int64_t> TsUserController::uid() const {
  if (session_ && session_->userInfo && session_->userInfo->uid)
    return session_->userInfo->uid->intValue();
  return std::nullopt;
}

// The order decides ties: a disabled account (account_status 2) wins over a first login, which
// wins over expiry. For example, account_status 2 with expired 1 gives Disabled.
int64_t TsUserController::checkStatus() const {
  if (!session_) return TsUserStatusNone;
  const auto& info = session_->userInfo;
  if (info && intOf(info->account_status) == 2) return TsUserStatusDisabled;
  if (isFirstLogin()) return TsUserStatusFirstLogin;
  if (info && intOf(info->expired) == 1) return TsUserStatusExpired;
  return TsUserStatusNormal;
}

// The status is always stored; the change notification goes out only when `postChange` is set and
// the value actually differs.
void TsUserController::updateStatus(bool postChange) {
  int64_t s = checkStatus();
  if (s != status_ && postChange) {
    status_ = s;
    post(TsUserStateChangedNotification);
  }
  status_ = s;
}

// `saveSession` runs after the heartbeat starts, and it also empties `login_token` when the
// real-name check is not 1.
void TsUserController::setOnline(bool postChange) {
  if (postChange) updateStatus(true);
  startHeartBeat();
  saveSession();
}

void TsUserController::setOffline(bool postChange) {
  // Clearing first makes `checkStatus` return None, so `updateStatus` sees the sign-out.
  clearSession();
  updateStatus(postChange);
  stopHeartBeat();
}

void TsUserController::kickOff() { setOffline(true); }

// ---------------------------------------------------------------- sign-in

void TsUserController::checkIsRegisterWith(const JVX_USER_INFO& info) {
  if (intOf(info.first_login) == 1) post(TsUserRegisterGANotification);
}

void TsUserController::showPhoneBind() { post(TsUserPhoneBindNotification); }

void TsUserController::finishFirstLoginAuth(const std::string& phone) {
  // Records the phone's first-login check as done, as the keychain item "1" under the phone as
  // account.
  platform::keychain::setPassword("1", kFirstLoginService, phone);
}

// Shared by password and token sign-in. A token sign-in passes an empty user name, so the stored
// login user, the third-party token and the saved password stay as they were. Without real-name
// verification the session is set but neither saved nor marked online; the phone-bind prompt is
// posted instead.
void TsUserController::onSignedIn(const JVX_USER_INFO& info, const std::string& username,
                                  const std::string& countryCode, const std::string& password,
                                  bool rememberAccount) {
  checkIsRegisterWith(info);
  setSession(GVTsSession::initWithUserInfo(info));
  if (session_) session_->mac = mac();
  if (!username.empty()) {
    defaults_.setThirdLoginToken(std::string());
    if (rememberAccount) {
      defaults_.setLastLoginUser(username);
      defaults_.setLastLoginCountryCode(countryCode);
      savePassword(password);
    }
  }
  if (intOf(info.real_name_verification) == 1) {
    setOnline(true);
    fetchFeedbackList();
  } else {
    showPhoneBind();
  }
}

TsUserController::Signal<JVX_USER_INFO> TsUserController::signinWithPhone(
    const std::string& username, const std::string& countryCode, const std::string& password,
    bool rememberAccount) {
  // Delegates with no token, so the user name and password are sent.
  return signinWithPhone(username, countryCode, password, std::nullopt, rememberAccount);
}

TsUserController::Signal<JVX_USER_INFO> TsUserController::signinWithPhone(
    const std::string& username, const std::string& countryCode, const std::string& password,
    const std::optional<std::string>& token, bool rememberAccount) {
  auto call = std::make_shared<JVX_API_USER_LOGIN>();
  auto& req = call->req();
  // An empty token counts as none; with a token, the user name and password are left out of the
  // request.
  if (token && !token->empty()) {
    req.token = *token;
  } else {
    req.username = username;
    req.password = password;
  }
  req.mac = mac();
  req.os_version = FTWDevice::currentDevice().systemVersion();
  req.system = FTWDevice::currentDevice().systemName();
  req.system_plat = "pc";
  req.client_version = app().version();
  req.country_code = countryCode;
  // Reset silently: no state-change notification is posted until the answer's `setOnline` runs
  // `updateStatus`.
  status_ = TsUserStatusNone;

  std::weak_ptr<bool> alive = alive_;
  return sendCall(call).doNext(
      [this, alive, username, countryCode, password, rememberAccount](const JVX_USER_INFO& info) {
        if (alive.expired()) return;
        onSignedIn(info, username, countryCode, password, rememberAccount);
      });
}

TsUserController::Signal<JVX_USER_INFO> TsUserController::signinWithPhone(
    const std::string& phone, const std::string& countryCode, const TsSmsCode& smsCode,
    bool silence) {
  // Set when the signal is built, whether or not it is ever subscribed.
  loginType_ = TsUserLoginTypePhoneSms;
  auto call = std::make_shared<JVX_API_USER_SMS_LOGIN>();
  auto& req = call->req();
  req.phone = phone;
  // The other calls send the country code as text; this one reads its leading integer, so "+86" is
  // sent as 86.
  req.country_code = integerValue(countryCode);
  req.verify_code = smsCode.code;
  req.mac = mac();
  req.os_version = FTWDevice::currentDevice().systemVersion();
  req.system = FTWDevice::currentDevice().systemName();
  req.system_plat = "mobile";
  req.client_version = app().version();
  call->setSilence(silence);

  std::weak_ptr<bool> alive = alive_;
  // Unlike password sign-in, the SMS answer always goes online without checking real-name
  // verification, and it always remembers the phone and country code. No password is saved.
  return sendCall(call).doNext([this, alive, phone, countryCode](const JVX_USER_INFO& info) {
    if (alive.expired()) return;
    checkIsRegisterWith(info);
    setSession(GVTsSession::initWithUserInfo(info));
    if (session_) session_->mac = mac();
    defaults_.setLastLoginUser(phone);
    defaults_.setLastLoginCountryCode(countryCode);
    setOnline(true);
    fetchFeedbackList();
  });
}

void TsUserController::trySignin() {
  // Loading also restores the tokens from the keychain. Without a non-empty login token no request
  // is made.
  loadSession();
  if (!session_ || !session_->userInfo || !session_->userInfo->login_token ||
      session_->userInfo->login_token->empty())
    return;
  loginType_ = TsUserLoginTypeToken;
  std::string token = *session_->userInfo->login_token;
  std::weak_ptr<bool> alive = alive_;
  // The error handler is kept in `subscriptions_`, so the retry outlives its caller until the
  // controller is destroyed.
  subscriptions_.add(signinWithPhone("", "", "", token, false)
                         .subscribeError([this, alive](const platform::reactive::Error& e) {
                           if (alive.expired()) return;
                           // Only the service's refusal of the token ends the stored session; a
                           // network or local failure keeps it for the next start.
                           if (e.domain == TQAPIServerErrorDomain) {
                             // `kickOff` signs out with notification, erasing the stored session
                             // and both keychain tokens.
                             kickOff();
                           } else {
                             gelmora::logLine("token sign-in failed (" + e.domain +
                                              "), stored session kept");
                           }
                         }));
}

// ---------------------------------------------------------------- registration and reset

TsUserController::Signal<JVX_RESP_USER_REGISTER> TsUserController::registerWithPhone(
    const std::string& phone, const std::string& countryCode, const std::string& password,
    const std::string& code) {
  // Clears only the in-memory session; the stored session data is kept.
  setSession(std::nullopt);
  auto call = std::make_shared<JVX_API_USER_REGISTER>();
  call->req().phone = phone;
  call->req().country_code = countryCode;
  call->req().password = password;
  call->req().code = code;
  std::weak_ptr<bool> alive = alive_;
  return sendCall(call).doNext([this, alive, phone](const JVX_RESP_USER_REGISTER& r) {
    if (alive.expired()) return;
    finishFirstLoginAuth(phone);
    // Status 0 posts success and status 2 marks the account disabled. Any other value, including a
    // missing one (read as -1), posts nothing, though the first-login record is written in every
    // case.
    int64_t accountStatus = intOf(r.account_status, -1);
    if (accountStatus == 0) post(TsUserRegisterSuccessNotification);
    if (accountStatus == 2) {
      status_ = TsUserStatusDisabled;
      post(TsUserStateChangedNotification);
    }
  });
}

TsUserController::Signal<JVX_USER_INFO> TsUserController::registerWithEmail(
    const std::string& mail, const std::string& password, const std::string& code) {
  setSession(std::nullopt);
  auto call = std::make_shared<JVX_API_USER_MAIL_REGISTER_NEW>();
  call->req().mail = mail;
  call->req().code = code;
  call->req().password = password;
  // No alive guard is needed: the handler captures nothing of the controller.
  call->req().platform = "MAC";
  return sendCall(call).doNext(
      [](const JVX_USER_INFO&) { post(TsUserRegisterSuccessNotification); });
}

TsUserController::Signal<Unit> TsUserController::resetPassWithPhone(const std::string& phone,
                                                                    const std::string& countryCode,
                                                                    const std::string& password,
                                                                    const std::string& code) {
  auto call = std::make_shared<JVX_API_USER_RESET_PASSWORD>();
  call->req().phone = phone;
  call->req().country_code = countryCode;
  call->req().password = password;
  call->req().code = code;
  // Only completion counts: the reset notification follows a completed call, and an error passes
  // through without it.
  return RAC::rac_send(call).ignoreValues().doCompleted(
      [] { post(TsUserResetPasswordNotification); });
}

TsUserController::Signal<Unit> TsUserController::resetPassWithEmail(const std::string& mail,
                                                                    const std::string& password,
                                                                    const std::string& code) {
  auto call = std::make_shared<JVX_API_USER_MAIL_RESET_PASSWORD>();
  call->req().code = code;
  call->req().password = password;
  call->req().mail = mail;
  return RAC::rac_send(call).ignoreValues().doCompleted(
      [] { post(TsUserResetPasswordNotification); });
}

TsUserController::Signal<JVX_RESP_USER_FIRST_LOGIN> TsUserController::verifyFirstLoginCode(
    const std::string& code) {
  auto call = std::make_shared<JVX_API_USER_FIRST_LOGIN>();
  std::string phone;
  // Without a session the phone is sent empty and the country code is left unset.
  if (session_ && session_->userInfo) {
    phone = session_->userInfo->phone_number.value_or("");
    if (session_->userInfo->country_code)
      call->req().country_code = std::to_string(session_->userInfo->country_code->intValue());
  }
  call->req().phone = phone;
  call->req().code = code;
  std::weak_ptr<bool> alive = alive_;
  return sendCall(call).doNext([this, alive, phone](const JVX_RESP_USER_FIRST_LOGIN& r) {
    if (alive.expired()) return;
    // Only `verified` equal to 0 records the check and recomputes the status with a notification;
    // any other value changes nothing.
    if (r.verified && r.verified->intValue() == 0) {
      finishFirstLoginAuth(phone);
      updateStatus(true);
    }
  });
}

// ---------------------------------------------------------------- stored login

std::string TsUserController::autoLoginAccount() const {
  // Country code and user name run together, as the item has always been named.
  return defaults_.lastLoginCountryCode().value_or("") + defaults_.lastLoginUser().value_or("");
}

// Needs a stored login user, a stored country code and a non-empty password. The keychain account
// is the country code followed by the user name, for example "+1" and "user" give "+1user".
void TsUserController::savePassword(const std::string& password) {
  auto user = defaults_.lastLoginUser();
  if (!user || user->empty() || !defaults_.lastLoginCountryCode() || password.empty()) return;
  platform::keychain::setPassword(password, kAutoLoginService, autoLoginAccount());
}

// Same account rule as saving; without a stored user or country code the keychain is not
// consulted.
std::optional<std::string> TsUserController::loadPassword() const {
  auto user = defaults_.lastLoginUser();
  if (!user || user->empty() || !defaults_.lastLoginCountryCode()) return std::nullopt;
  return platform::keychain::password(kAutoLoginService, autoLoginAccount());
}

void TsUserController::clearPassword() {
  platform::keychain::deletePassword(kAutoLoginService, autoLoginAccount());
}

// ---------------------------------------------------------------- profile and heartbeat

void TsUserController::refreshUserProfile() {
  // The uid is sent only while a session names one.
  auto call = std::make_shared<JVX_API_USER_PROFILE>();
  call->req().mac = mac();
  if (auto id = uid()) call->req().uid = *id;
  std::weak_ptr<bool> alive = alive_;
  subscriptions_.add(sendCall(call).subscribeNext([this, alive](const JVX_USER_INFO& info) {
    if (alive.expired()) return;
    auto current = uid();
    // An answer about somebody else (or after sign-out) must not replace the account.
    if (!current || !info.uid || info.uid->intValue() != *current) return;
    // The whole user info is replaced by the answer, then saved, which moves its tokens to the
    // keychain, and the change is announced.
    session_->userInfo = info;
    saveSession();
    post(TsUserInfoChangedNotification);
  }));
}

void TsUserController::startHeartBeat() {
  // Only one timer runs: a second start disposes the first.
  if (heartBeatDisposable_) stopHeartBeat();
  using namespace std::chrono;
  std::weak_ptr<bool> alive = alive_;
  // `kHeartBeatInterval` is read as seconds. The stream ends at the first tick that finds the
  // controller gone or `online()` false.
  auto ticks =
      platform::reactive::interval(
          duration_cast<platform::reactive::Duration>(duration<double>(kHeartBeatInterval)),
          scheduler_)
          .takeWhile([this, alive](const platform::reactive::TimePoint&) {
            return !alive.expired() && online();
          });
  heartBeatDisposable_ = ticks.subscribeNext([this, alive](const platform::reactive::TimePoint&) {
    if (alive.expired()) return;
    // Each tick sends one silent heartbeat whose values are discarded; its subscription joins
    // `subscriptions_`.
    subscriptions_.add(doHeartBeatOnce().subscribeCompleted([] {}));
  });
}

void TsUserController::stopHeartBeat() {
  // Does nothing when no timer is running.
  if (heartBeatDisposable_) heartBeatDisposable_->dispose();
  heartBeatDisposable_.reset();
}

TsUserController::Signal<JVX_RESP_USER_HEARTBEAT> TsUserController::doHeartBeatOnce() {
  auto call = std::make_shared<JVX_API_USER_HEARTBEAT>();
  call->req().mac = mac();
  if (auto id = uid()) call->req().uid = *id;
  call->setSilence(true);
  std::weak_ptr<bool> alive = alive_;
  return sendCall(call).doNext([this, alive](const JVX_RESP_USER_HEARTBEAT& r) {
    if (alive.expired() || !session_ || !session_->userInfo) return;
    // Only the remaining traffic is copied, and only into memory; the stored session is not
    // rewritten.
    session_->userInfo->rest_traffic = r.rest_traffic;
  });
}

TsUserController::Signal<JVX_RESP_USER_LOGOUT> TsUserController::resign() {
  // Posted before the request. The acceleration controller listens for it and stops an
  // acceleration that is running.
  post(TsUserWillResignNotification);
  auto call = std::make_shared<JVX_API_USER_LOGOUT>();
  call->req().mac = mac();
  if (auto id = uid()) call->req().uid = *id;
  std::weak_ptr<bool> alive = alive_;
  // The sign-out belongs to the controller, not to whoever asked: a window that goes away
  // before the answer stops hearing of it, but the session is cleared all the same.
  platform::reactive::ReplaySubject<JVX_RESP_USER_LOGOUT> outcome;
  // A replay subject hands the outcome to subscribers that arrive after the answer.
  subscriptions_.add(sendCall(call)
                         .doNext([this, alive](const JVX_RESP_USER_LOGOUT& r) {
                           if (alive.expired()) return;
                           // A page this answer names opens in the feedback window now (as any
                           // answer's does); the stored logout page would open a second window
                           // after the swap, so this sign-out uses the answer's page only.
                           const std::string page = r.feedback.value_or("");
                           // `rfind` from position 0 tests for a prefix: when the answer names an
                           // http or https page, the stored logout page is emptied.
                           if (page.rfind("http://", 0) == 0 || page.rfind("https://", 0) == 0)
                             defaults_.setLogoutFeedbackUrl(std::string());
                         })
                         .finally([this, alive] {
                           if (alive.expired()) return;
                           setOffline(true);
                           clearLoginInfo();
                         })
                         .subscribe(outcome.observer()));
  return outcome.signal();
}

// ---------------------------------------------------------------- persistence

void TsUserController::saveSession() {
  // With no session nothing is saved and the older store is not updated.
  if (!session_) return;
  // A missing verification reads as 0 too. The live session loses its login token, so `trySignin`
  // finds nothing at the next start.
  if (session_->userInfo && intOf(session_->userInfo->real_name_verification) == 0)
    session_->userInfo->login_token = std::string();
  // The tokens go to the keychain; the defaults file keeps the rest.
  GVTsSession stored = *session_;
  if (stored.userInfo) {
    auto keep = [](std::optional<std::string>& token, const char* account) {
      // A non-empty token is removed from the copy even when the keychain refuses it, so it is
      // then kept nowhere.
      if (token && !token->empty()) {
        if (!platform::keychain::setPassword(*token, kSessionTokenService, account))
          gelmora::logLine("stored session: the keychain refused a token; not kept");
        token.reset();
      } else {
        // An emptied token (no real-name check) stays empty in the file.
        platform::keychain::deletePassword(kSessionTokenService, account);
      }
    };
    keep(stored.userInfo->login_token, kSessionTokenAccount);
    keep(stored.userInfo->token, kSessionServiceTokenAccount);
  }
  defaults_.setSessionData(tq::toJSON(stored));
#ifdef GELMORA_HAS_OLDER_PARAMS
  // The older service layer keeps the user name, expiry, uid and package of the login.
  if (session_->userInfo)
    TsParams::updateWithLoginReturnObject({{"data", tq::toDictionary(*session_->userInfo)}});
#endif
}

// Empty text gives no session without logging; text that does not parse is logged and also gives
// none.
std::optional<GVTsSession> TsUserController::sessionFromStoredData(std::string_view text) {
  if (text.empty()) return std::nullopt;
  TQError error;
  auto session = tq::fromJSON<GVTsSession>(text, &error);
  if (!session) gelmora::logLine("stored session unreadable: " + error.description);
  return session;
}

void TsUserController::loadSession() {
  auto text = defaults_.sessionData();
  // Missing or unreadable data leaves the current in-memory session as it is.
  if (!text) return;
  auto session = sessionFromStoredData(*text);
  if (!session) return;
  // A file from before the tokens moved to the keychain still carries them; the next save
  // moves them.
  if (session->userInfo) {
    auto restore = [](std::optional<std::string>& token, const char* account) {
      // A token still in the file wins over the keychain's.
      if (token && !token->empty()) return;
      if (auto kept = platform::keychain::password(kSessionTokenService, account)) token = *kept;
    };
    restore(session->userInfo->login_token, kSessionTokenAccount);
    restore(session->userInfo->token, kSessionServiceTokenAccount);
  }
  // `setSession` stamps the loaded session again with the current version, domain and mac.
  setSession(std::move(session));
}

// Clears the memory, the file, both keychain tokens, the third-party token, and the pay and
// end-boost pages. The login and logout pages are left.
void TsUserController::clearSession() {
  setSession(std::nullopt);
  defaults_.setSessionData(std::nullopt);
  platform::keychain::deletePassword(kSessionTokenService, kSessionTokenAccount);
  platform::keychain::deletePassword(kSessionTokenService, kSessionServiceTokenAccount);
  defaults_.setThirdLoginToken(std::string());
  defaults_.setPayFeedbackUrl(std::string());
  defaults_.setEndBoostFeedbackUrl(std::string());
}

void TsUserController::fetchFeedbackList() {
  auto call = std::make_shared<JVX_API_FEEDBACK_LIST>();
  call->req().pid = "oxla";
  call->req().version = app().version();
  call->req().platform = "mac";
  if (auto id = uid()) call->req().uid = std::to_string(*id);
  call->setSilence(true);
  // Captures the defaults, not the controller, so the answer needs no alive guard. Errors are
  // ignored.
  AppUserDefaults* defaults = &defaults_;
  subscriptions_.add(sendCall(call).subscribe({[defaults](const JVX_RESP_FEEDBACK_LIST& r) {
                                                 // All four pages are overwritten from the answer,
                                                 // including ones it leaves out.
                                                 defaults->setLoginFeedbackUrl(r.login);
                                                 defaults->setPayFeedbackUrl(r.pay);
                                                 defaults->setEndBoostFeedbackUrl(r.end);
                                                 defaults->setLogoutFeedbackUrl(r.logout);
                                                 if (r.login && !r.login->empty())
                                                   post(TsUserLoginFeedbackNotification);
                                               },
                                               [](const platform::reactive::Error&) {}, nullptr}));
}

// ---------------------------------------------------------------- login code

std::string TsUserController::loginCodeText() const {
  // Signed out, the uid is empty; the language is empty when the app has none.
  auto id = uid();
  return "system_name=macOS&os_version=" + TsSystemInformation::clientVersion() +
         "&client_version=" + app().version() + "&system_plat=pc&mac=" + mac() +
         "&uid=" + (id ? std::to_string(*id) : std::string()) +
         "&language=" + app().language().value_or("");
}

std::string TsUserController::loginCode() const {
  // The query text is encrypted first, then URL-encoded for use in a link.
  return Tessaryn::urlEncode(Tessaryn::encryptedStringOfString(loginCodeText()));
}
