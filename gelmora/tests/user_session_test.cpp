// Profile refresh, heartbeat (virtual time), sign-out, session persistence, feedback list and the
// login code of the user controller, against the account and feedback stand-ins.
#include <algorithm>
#include <chrono>

#include "PexaraAPI/PXACrypto.h"
#include "SessionTestSupport.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/General/Helper/TsSystemInformation.h"

namespace {

using std::chrono::seconds;
using UserSession = SessionFixture;

constexpr const char* kHeartbeat = "/q5client/user/heartbeat";

// The first tick comes at exactly 120 seconds of virtual time: 119 seconds bring no request, one
// more second brings it, and another 120 seconds must bring a second request.
TEST_F(UserSession, HeartbeatEvery120SecondsWhileOnline) {
  signIn();
  // One scripted answer with zero remaining traffic, so the in-memory value can be told apart from
  // the 500 that sign-in saved.
  account.scriptPayloads(kHeartbeat, {{{"rest_traffic", 0}}});
  // Notifications from signing in are dropped, so the emptiness check below covers only what the
  // heartbeat posts.
  posted.clear();
  scheduler->advance(seconds(119));
  // Lets any work queued by the 119-second advance run, so the empty result does not come from
  // work that has not run yet.
  settle();
  EXPECT_TRUE(seen(account, kHeartbeat).empty());
  scheduler->advance(seconds(1));
  ASSERT_TRUE(waitFor(account, kHeartbeat, 1));
  auto sent = seen(account, kHeartbeat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].info)["mac"], user->mac());
  EXPECT_EQ((*sent[0].info)["uid"], 10001);
  // The request names the signed-in user by MAC and uid, and it has no uploaded-traffic field.
  EXPECT_FALSE(sent[0].info->contains("up_traffic"));
  // The answer's traffic replaces the account's, silently and unsaved.
  EXPECT_EQ(user->session()->userInfo->rest_traffic->intValue(), 0);
  EXPECT_TRUE(posted.empty());
  // The saved copy still holds 500, so the heartbeat answer changed only the session in memory.
  auto stored = TsUserController::sessionFromStoredData(*defaults->sessionData());
  EXPECT_EQ(stored->userInfo->rest_traffic->intValue(), 500);

  scheduler->advance(seconds(120));
  EXPECT_TRUE(waitFor(account, kHeartbeat, 2));
}

TEST_F(UserSession, RestartingTheHeartbeatKeepsOneTimer) {
  signIn();
  // Starting twice in a row must leave a single timer: one period later there is exactly one
  // request, not two.
  user->startHeartBeat();
  user->startHeartBeat();
  scheduler->advance(seconds(120));
  ASSERT_TRUE(waitFor(account, kHeartbeat, 1));
  EXPECT_EQ(seen(account, kHeartbeat).size(), 1u);
  user->stopHeartBeat();
  // Two more periods pass after stopping, and no further request is sent.
  scheduler->advance(seconds(240));
  settle();
  EXPECT_EQ(seen(account, kHeartbeat).size(), 1u);
}

TEST_F(UserSession, HeartbeatEndsAtTheFirstTickWithoutSession) {
  signIn();
  // Registering with a phone takes the controller to a state where the next tick finds no session,
  // while the timer keeps running, as the next check shows.
  account.scriptPayloads("/api/user/register", {{{"account_status", 1}}});
  run(user->registerWithPhone("13900000000", "86", "pw", "1"));
  EXPECT_TRUE(user->heartBeatRunning());  // registration leaves the timer alone
  scheduler->advance(seconds(120));
  // Bring the session back: the timer must have ended for good at that tick.
  user->setSession(GVTsSession::initWithUserInfo(JVX_USER_INFO{}));
  scheduler->advance(seconds(240));
  settle();
  EXPECT_TRUE(seen(account, kHeartbeat).empty());
}

TEST_F(UserSession, HeartbeatReplySignOutCodeKeepsTheUser) {
  signIn();
  // Code 101 in the heartbeat answer leaves the user online and in normal status; the heartbeat
  // does not sign anyone out.
  account.setCodeForPath(kHeartbeat, 101, "signed out");
  scheduler->advance(seconds(120));
  ASSERT_TRUE(waitFor(account, kHeartbeat, 1));
  EXPECT_TRUE(user->online());
  EXPECT_EQ(user->status(), TsUserStatusNormal);
}

TEST_F(UserSession, SignOutIsLocalEvenWhenTheCallFails) {
  // One pass with the logout call answered and one with it failing with code 20004; the local
  // outcome must be the same in both.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    defaults->setLastLoginUser(std::string("alice"));
    defaults->setLastLoginCountryCode(std::string(""));
    // The remembered user plus the second argument set up an auto-login keychain entry for that
    // user, which the assert confirms exists before signing out.
    signIn(accountPayload(), true);
    ASSERT_TRUE(platform::keychain::password("AutoLoginKey", "alice"));
    if (fail) {
      account.setCodeForPath("/q5client/user/logout", 20004, "no such account");
    } else {
      account.scriptPayloads("/q5client/user/logout", {{{"feedback", ""}}});
    }
    posted.clear();
    // resign only builds the signal, yet the will-resign notification is already posted before the
    // signal is run.
    auto signal = user->resign();
    // Announced when asked, before anything is sent.
    ASSERT_EQ(posted, std::vector<std::string>{std::string(TsUserWillResignNotification)});
    // The error is present only in the failing pass, but the session, keychain entry and heartbeat
    // are gone in both.
    auto out = run(signal);
    EXPECT_EQ(out.error.has_value(), fail);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), TsUserStateChangedNotification);
    EXPECT_FALSE(user->online());
    EXPECT_FALSE(user->heartBeatRunning());
    EXPECT_FALSE(defaults->sessionData());
    EXPECT_FALSE(platform::keychain::password("AutoLoginKey", "alice"));
    // The last login name is kept, so only the saved session and the auto-login password are
    // dropped.
    EXPECT_EQ(defaults->lastLoginUser(), "alice");
    auto sent = seen(account, "/q5client/user/logout");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ((*sent.back().info)["uid"], 10001);
    // Cleared so that a failing code set in one pass does not carry into a later one.
    account.clearCodes();
  }
}

TEST_F(UserSession, SignOutCompletesWhenTheAskerGoesAway) {
  defaults->setLastLoginUser(std::string("alice"));
  defaults->setLastLoginCountryCode(std::string(""));
  signIn(accountPayload(), true);
  account.scriptPayloads("/q5client/user/logout", {{{"feedback", ""}}});
  posted.clear();
  // The window that asked closes at once: its subscription is disposed before any answer.
  bool delivered = false;
  // The subscription is disposed straight away, before any answer arrives, yet the sign-out must
  // still run to its end.
  user->resign().subscribe({[&](const auto&) { delivered = true; }, nullptr, nullptr}).dispose();
  // Runs the main queue until the user goes offline; fails if that never happens.
  ASSERT_TRUE(main.queue().runUntil([&] { return !user->online(); }));
  // A predicate that is never true just pumps the queue for 100 ms, giving any late delivery time
  // to arrive before the flag is checked.
  main.queue().runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(delivered);
  EXPECT_FALSE(defaults->sessionData());
  EXPECT_FALSE(platform::keychain::password("AutoLoginKey", "alice"));
  // Exactly one state-changed notification, and exactly one logout request below, so disposing
  // neither repeats nor skips the work.
  EXPECT_EQ(std::count(posted.begin(), posted.end(), std::string(TsUserStateChangedNotification)),
            1);
  EXPECT_EQ(seen(account, "/q5client/user/logout").size(), 1u);
}

// One feedback page per sign-out: a page the sign-out's answer names (shown in the feedback
// window) takes the place of the stored logout page, which the root would open after the swap.
TEST_F(UserSession, SignOutAnswersPageReplacesTheStoredLogoutPage) {
  struct Case {
    const char* answer;
    bool keepsStored;  // the stored page is left for the root afterwards
  } cases[] = {
      {"", true},
      {"not-an-address", true},
      {"http://fb.example/bye", false},
      {"https://fb.example/bye", false},
  };
  // An empty answer and one that is not an address leave the stored page; an http or https address
  // clears it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    defaults->setLastLoginUser(std::string("alice"));
    defaults->setLastLoginCountryCode(std::string(""));
    signIn(accountPayload(), true);
    // Set after sign-in, so each pass starts with the same stored logout page.
    defaults->setLogoutFeedbackUrl(std::string("http://fb.example/logout"));
    account.scriptPayloads("/q5client/user/logout", {{{"feedback", c.answer}}});
    auto out = run(user->resign());
    EXPECT_FALSE(out.error.has_value());
    EXPECT_FALSE(user->online());
    EXPECT_EQ(store->textValue("logoutFeedbackUrl"),
              c.keepsStored ? "http://fb.example/logout" : "");
  }
}

TEST_F(UserSession, ProfileRefreshOnlyForTheSameUser) {
  signIn();
  posted.clear();
  // Two answers used in order: the first names another uid (20002), the second keeps the signed-in
  // uid with a new username.
  account.scriptPayloads("/q5client/user/profile",
                         {accountPayload({{"uid", 20002}, {"username", "mallory"}}),
                          accountPayload({{"username", "alice2"}})});
  user->refreshUserProfile();
  ASSERT_TRUE(waitFor(account, "/q5client/user/profile", 1));
  // The answer for another uid is dropped whole: the username is unchanged and nothing is posted.
  EXPECT_EQ(user->username(), "alice");
  EXPECT_TRUE(posted.empty());

  user->refreshUserProfile();
  ASSERT_TRUE(waitFor(account, "/q5client/user/profile", 2));
  // The change and its notification come through the main queue, so it is pumped until something
  // is posted.
  ASSERT_TRUE(main.queue().runUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(user->username(), "alice2");
  EXPECT_EQ(posted, std::vector<std::string>{std::string(TsUserInfoChangedNotification)});
  // The refreshed profile is saved as well as applied in memory.
  auto stored = TsUserController::sessionFromStoredData(*defaults->sessionData());
  EXPECT_EQ(stored->userInfo->username, "alice2");
  auto sent = seen(account, "/q5client/user/profile");
  EXPECT_EQ((*sent[0].info)["uid"], 10001);
  EXPECT_EQ((*sent[0].info)["mac"], user->mac());
}

// The login token that signs in again is kept in the keychain, never in the defaults file; the
// next start finds it there, and signing out removes it.
TEST_F(UserSession, TheStoredSessionsTokenIsInTheKeychainOnly) {
  // Both tokens share a prefix, so one search for it in the saved text covers both.
  signIn(accountPayload({{"login_token", "tok-secret-1"}, {"token", "tok-secret-2"}}));
  user->saveSession();
  ASSERT_TRUE(defaults->sessionData());
  EXPECT_EQ(defaults->sessionData()->find("tok-secret"), std::string::npos);
  EXPECT_EQ(platform::keychain::password(TsUserController::kSessionTokenService,
                                         TsUserController::kSessionTokenAccount),
            "tok-secret-1");
  // A second controller over the same defaults gets both tokens back, even though neither appears
  // in the defaults text.
  TsUserController next(*defaults, scheduler);
  next.loadSession();
  ASSERT_TRUE(next.session() && next.session()->userInfo);
  EXPECT_EQ(next.session()->userInfo->login_token, "tok-secret-1");
  EXPECT_EQ(next.session()->userInfo->token, "tok-secret-2");
  next.clearSession();
  EXPECT_FALSE(platform::keychain::password(TsUserController::kSessionTokenService,
                                            TsUserController::kSessionTokenAccount));
}

TEST_F(UserSession, SavedSessionWithoutRealNameHasNoToken) {
  // With real_name_verification at 0, the saved session carries an empty login_token.
  signIn(accountPayload({{"real_name_verification", 0}}));
  user->saveSession();
  auto stored = TsUserController::sessionFromStoredData(*defaults->sessionData());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->userInfo->login_token, "");
#ifdef GELMORA_HAS_OLDER_PARAMS
  EXPECT_EQ(TsParams::getUid(), 10001);
  EXPECT_EQ(TsParams::getNickname(), "alice");
  EXPECT_EQ(TsParams::getPacketId(), "package_id7");
#endif

  // The next start loads it and sends nothing.
  account.clearRequests();
  TsUserController next(*defaults, scheduler);
  posted.clear();
  // Starting from a stored session sends no request and posts nothing; the user is online, but
  // with status None rather than Normal.
  next.trySignin();
  settle();
  EXPECT_TRUE(account.requests().empty());
  EXPECT_TRUE(next.online());
  EXPECT_EQ(next.status(), TsUserStatusNone);
  EXPECT_TRUE(posted.empty());
}

TEST_F(UserSession, StoredSessionTextThatIsNoSession) {
  // Six texts that are not a session object: empty, an array, a string, broken JSON, an object
  // whose userInfo is a number, and null; each leaves the user offline.
  for (const char* text : {"", "[1,2]", "\"text\"", "{not json", "{\"userInfo\": 5}", "null"}) {
    SCOPED_TRACE(text);
    defaults->setSessionData(std::string(text));
    TsUserController next(*defaults, scheduler);
    next.trySignin();
    EXPECT_FALSE(next.online());
  }
  // Settled once after all passes: none of the rejected texts led to a request.
  settle();
  EXPECT_TRUE(account.requests().empty());
}

TEST_F(UserSession, ClearSessionKeepsLoginAndLogoutPages) {
  signIn();
  defaults->setLoginFeedbackUrl(std::string("http://fb.example/login"));
  defaults->setLogoutFeedbackUrl(std::string("http://fb.example/logout"));
  defaults->setPayFeedbackUrl(std::string("http://fb.example/pay"));
  defaults->setEndBoostFeedbackUrl(std::string("http://fb.example/end"));
  defaults->setThirdLoginToken(std::string("t"));
  user->clearSession();
  EXPECT_FALSE(user->session());
  // The key itself is removed, not just set to an empty value.
  EXPECT_FALSE(store->contains("sessionData"));
  EXPECT_EQ(defaults->thirdLoginToken(), "");
  EXPECT_EQ(defaults->payFeedbackUrl(), "");
  EXPECT_EQ(defaults->endBoostFeedbackUrl(), "");
  EXPECT_EQ(store->textValue("loginFeedbackUrl"), "http://fb.example/login");
  EXPECT_EQ(store->textValue("logoutFeedbackUrl"), "http://fb.example/logout");
}

TEST_F(UserSession, FeedbackList) {
  // The answer object and the number of login-feedback notifications it must post: a non-empty
  // login page posts one here, an empty one none.
  struct Case {
    nlohmann::json answer;
    size_t posts;
  } cases[] = {
      {{{"login", "http://fb.example/l"},
        {"pay", "http://fb.example/p"},
        {"end", ""},
        {"logout", "http://fb.example/o"}},
       1},
      {{{"login", ""}, {"pay", "http://fb.example/p2"}}, 0},
  };
  signIn();
  // Signing in fetches the list once already; waiting for that request keeps it out of the loop's
  // count.
  ASSERT_TRUE(waitFor(feedback, "/api/v1/feedback/list", 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    posted.clear();
    feedback.clearRequests();
    feedback.scriptPayloads("/api/v1/feedback/list", {c.answer});
    user->fetchFeedbackList();
    ASSERT_TRUE(waitFor(feedback, "/api/v1/feedback/list", 1));
    EXPECT_EQ(count(TsUserLoginFeedbackNotification), c.posts);
    for (const char* key : {"login", "pay", "end", "logout"}) {
      const char* stored = std::string(key) == "login" ? "loginFeedbackUrl"
                           : std::string(key) == "pay" ? "payFeedbackUrl"
                           : std::string(key) == "end" ? "endBoostFeedbackUrl"
                                                       : "logoutFeedbackUrl";
      // Each key in the answer is stored as given, even an empty one; a key the answer leaves out
      // removes the earlier page: the second case finds no logout page, though the first one
      // stored it.
      if (c.answer.contains(key)) {
        EXPECT_EQ(store->textValue(stored), c.answer[key].get<std::string>()) << key;
      } else {
        EXPECT_FALSE(store->contains(stored)) << key;
      }
    }
    const auto req = *feedback.requests().back().info;
    EXPECT_EQ(req["pid"], "oxla");
    EXPECT_EQ(req["platform"], "mac");
    // The uid goes to the feedback service as text, unlike the number in the account requests.
    EXPECT_EQ(req["uid"], "10001");
    EXPECT_EQ(req["version"], app().version());
  }
  // A failure is silent and keeps what was stored.
  feedback.setCodeForPath("/api/v1/feedback/list", 500, "down");
  posted.clear();
  feedback.clearRequests();
  user->fetchFeedbackList();
  ASSERT_TRUE(waitFor(feedback, "/api/v1/feedback/list", 1));
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(store->textValue("payFeedbackUrl"), "http://fb.example/p2");
}

TEST_F(UserSession, LoginCodeUnscramblesToItsText) {
  app().setLanguage(std::string("zh-TW"));
  signIn();
  // The plain text is a query string with fields in this order; the language comes from the app
  // setting above.
  std::string expected = "system_name=macOS&os_version=" + TsSystemInformation::clientVersion() +
                         "&client_version=" + app().version() +
                         "&system_plat=pc&mac=" + user->mac() + "&uid=10001&language=zh-TW";
  EXPECT_EQ(user->loginCodeText(), expected);
  std::string code = user->loginCode();
  // None of these characters may appear raw in the code; the loop below assumes any of them
  // arrives percent-encoded.
  EXPECT_EQ(code.find_first_of("+/=&#?"), std::string::npos);
  // Undo the URL encoding, then the scrambling.
  std::string unescaped;
  for (size_t i = 0; i < code.size(); ++i) {
    // Each "%XY" with two hex digits becomes one byte, so "%2B" turns into '+'; a '%' without two
    // following characters is copied as it is.
    if (code[i] == '%' && i + 2 < code.size()) {
      unescaped += static_cast<char>(std::stoi(code.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      unescaped += code[i];
    }
  }
  // Decrypting the unescaped text must give back exactly the plain text.
  EXPECT_EQ(PXACrypto::decryptedDataFromString(unescaped), expected);
}

}  // namespace
