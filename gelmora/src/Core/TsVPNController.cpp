#include "gelmora/Core/TsVPNController.h"

#include <atomic>
#include <future>
#include <utility>

#include "JolvexAPI/JolvexAPI.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/TsUserController.h"
#include "platform/dispatch/OnceWithin.h"

namespace rx = platform::reactive;

namespace {

void logCloseGaveUp(std::chrono::milliseconds limit) {
  gelmora::logLine("the tunnel engine did not close in " + std::to_string(limit.count()) +
                   " ms; the program ends without waiting further");
}

}  // namespace

TsVPNController::Resolvers TsVPNController::defaultResolvers() {
  Resolvers r{"223.5.5.5", GVDefaultDnsServer};
  if (auto env = app().env()) {
    if (auto v = env->setting("TunnelDnsServerChina"); !v.empty()) r.china = v;
    if (auto v = env->setting("TunnelDnsServer"); !v.empty()) r.other = v;
  }
  return r;
}

TsVPNController& TsVPNController::sharedInstance() {
  // Lives for the whole run; never destroyed, so no observer outlives what it calls.
  static TsVPNController* c = new TsVPNController(app().user());
  return *c;
}

TsVPNController::TsVPNController(TsUserController& user, std::shared_ptr<GVTsVPNController> vpn,
                                 Resolvers resolvers)
    : user_(user),
      vpn_(vpn ? std::move(vpn)
               : std::make_shared<GVTsVPNController>(kProviderIdentifier, kServerAddress,
                                                     kServerDescription)),
      resolvers_(std::move(resolvers)) {
  resign_ = platform::notifications::NotificationCenter::defaultCenter().observe(
      TsUserWillResignNotification, [this](const auto&) {
        // The quit's own sign-out: its close stops the tunnel already (the status may not say so
        // yet), and a stop here would send a second end report.
        if (!quitting_ && vpn_->status() == platform::netext::VpnStatus::Connected) stop();
      });
}

TsVPNController::~TsVPNController() { resign_ = {}; }

void TsVPNController::loadVPNManagerPreferences() { vpn_->loadVPNManagerPreferences(); }

long long TsVPNController::status() const { return static_cast<long long>(vpn_->status()); }

GVTunnelOptions TsVPNController::tunnelOptions() const {
  GVTunnelOptions options = GVTunnelOptions::defaultOptions();
  options.logEnable = false;
  options.globalProxy = false;
  options.groupIdentifier = kProviderIdentifier;
  options.ipDataFile = kIpDataFile;
  const auto& session = user_.session();
  const bool fromChina = session && session->fromChina.value_or(false);
  options.dnsServer = fromChina ? resolvers_.china : resolvers_.other;
  return options;
}

std::shared_ptr<GVTsSession> TsVPNController::userSession() const {
  const auto& session = user_.session();
  return session ? std::make_shared<GVTsSession>(*session) : nullptr;
}

rx::Signal<bool> TsVPNController::start() {
  GVTunnelOptions options = tunnelOptions();
  if (auto& session = user_.mutableSession()) session->baseDomain = JVXDomain();
  // The engine works on its own copy; the rule-list answer it stores there (the run's flow id)
  // goes back into the user's session, which is then saved.
  auto session = userSession();
  TsUserController* user = &user_;
  return vpn_->startSession(session, options)
      .map([](const GVLaunchOptions&) { return true; })
      .doCompleted([user, session] {
        if (session && user->session()) {
          user->mutableSession() = *session;
          user->saveSession();
        }
      });
}

void TsVPNController::stop() {
  // The tunnel stops at once; the end report runs on without anyone waiting for it.
  vpn_->stopSession(userSession()).subscribe(rx::Observer<nlohmann::json>{});
}

void TsVPNController::stopThen(std::function<void()> stopped) {
  // What runs and what is still starting: the engine stops the tunnel behind any launch under
  // way (a launch waiting for the rights is called off, and its prompt ends) and closes the
  // connection, whose reader would otherwise post to the main queue while the process's exit
  // tears it down; it takes no start from then on. No end report (it would follow three seconds
  // on) and no sign-out: the session stays as it is. Bounded: whatever still holds the close past
  // the limit, the way out goes on (a launch that still runs is left to the process's end).
  const auto limit = closeLimit_;
  vpn_->closeThen(
      platform::dispatch::runOnceWithin(limit, std::move(stopped), [limit, gaveUp = closeGaveUp_] {
        *gaveUp = true;
        logCloseGaveUp(limit);
      }));
}

bool TsVPNController::closeBeforeExit() {
  // The loop has ended, so the way out cannot be awaited there: the engine's closing is waited
  // for here. After a way out that closed already this only passes the launch queue once; after
  // one that ended at once it also stops a launch queued just before it (one waiting for the
  // rights is called off). Bounded, as stopThen is, and not waited for again once a stopThen has
  // given up on it.
  // The quit's end report, if still under way, is called off (a sign-out already sent is left
  // to end with the program).
  stopReport_.dispose();
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  vpn_->closeThen([closed] { closed->set_value(); });
  const bool gaveUp = *closeGaveUp_;
  const bool inTime = done.wait_for(gaveUp ? std::chrono::milliseconds(0) : closeLimit_) ==
                      std::future_status::ready;
  if (!inTime && !gaveUp) logCloseGaveUp(closeLimit_);
  // The launch queue's thread is joined when it has ended; one still busy past the bound is left
  // unjoined, and the program then ends without static destructors (it may still use them).
  if (GVTsVPNController::endLaunchQueue(inTime ? closeLimit_ : std::chrono::milliseconds(0)))
    return true;
  gelmora::logLine("a tunnel launch still runs at the program's end");
  return false;
}

void TsVPNController::sendStopCMD(std::function<void()> done) {
  // The quit while accelerating, the program's end: the engine closes as at any way out (the
  // tunnel stopped, the daemon's answer awaited, no start taken any more), the end report goes out
  // at once (the program does not wait out its delay) and the sign-out after it. `done` runs once
  // both have ended, or after the close limit with a log line, whichever comes first; either way
  // the user is signed out here by then, whatever the service answered. A request still under way
  // then is left to the program's last steps (closeBeforeExit cancels the end report).
  quitting_ = true;
  const auto limit = closeLimit_;
  TsUserController* user = &user_;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto finish = platform::dispatch::runOnceWithin(
      limit,
      [user, done = std::move(done)] {
        signOutHere(*user);
        if (done) done();
      },
      [limit, closed, gaveUp = closeGaveUp_] {
        if (closed->load()) {
          gelmora::logLine("the sign-out did not end in " + std::to_string(limit.count()) +
                           " ms; the sign-in is cleared here and the program ends");
          return;
        }
        *gaveUp = true;
        logCloseGaveUp(limit);
      });
  auto left = std::make_shared<std::atomic<int>>(2);
  auto oneEnded = [left, finish] {
    if (left->fetch_sub(1) == 1) finish();
  };
  vpn_->closeThen([closed, oneEnded] {
    closed->store(true);
    oneEnded();
  });
  auto session = userSession();
  if (!session) {
    oneEnded();
    return;
  }
  stopReport_.dispose();
  stopReport_ = vpn_->speedStop(session)
                    .then([user] { return user->resign(); })
                    .subscribe({nullptr, [oneEnded](const rx::Error&) { oneEnded(); }, oneEnded});
}

void TsVPNController::signOutHere(TsUserController& user) {
  if (user.session()) user.setOffline(true);
  user.clearLoginInfo();
}
