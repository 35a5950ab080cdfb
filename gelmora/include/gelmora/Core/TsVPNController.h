#pragma once
// Acceleration through the tunnel engine: the engine's line-service controller installs the
// tunnel configuration, asks for the rule list and starts the tunnel daemon. The same operations
// and status numbers as the filter-mode controller, so either can stand behind `app().vpn()`.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Galvent/Models/GVTunnelOptions.h"
#include "Galvent/VPN/GVTsVPNController.h"
#include "gelmora/Core/AccelerationController.h"
#include "platform/notifications/NotificationCenter.h"

class TsUserController;

class TsVPNController : public AccelerationController {
 public:
  static constexpr const char* kProviderIdentifier = "com.pelmoor.tessaryn.mac.tunnel";
  static constexpr const char* kServerAddress = "127.0.0.1";
  static constexpr const char* kServerDescription = "OxlaVPN Server";
  static constexpr const char* kIpDataFile = "q5_area_isp.data";

  // Public resolvers handed to the tunnel: one inside mainland China, one outside.
  struct Resolvers {
    std::string china;
    std::string other;
  };
  // The brand's settings "TunnelDnsServerChina" / "TunnelDnsServer" when the installed
  // environment names them, else built-in public resolvers.
  static Resolvers defaultResolvers();

  static TsVPNController& sharedInstance();
  // `vpn` empty: a new engine controller with the fixed identifiers above.
  TsVPNController(TsUserController& user, std::shared_ptr<GVTsVPNController> vpn = {},
                  Resolvers resolvers = defaultResolvers());
  ~TsVPNController() override;
  TsVPNController(const TsVPNController&) = delete;
  TsVPNController& operator=(const TsVPNController&) = delete;

  const std::shared_ptr<GVTsVPNController>& vpn() const { return vpn_; }
  void loadVPNManagerPreferences();

  // The tunnel options of a start for the user's current session.
  GVTunnelOptions tunnelOptions() const;

  platform::reactive::Signal<bool> start() override;
  void stop() override;
  // The quit while accelerating: closes the engine as stopThen does, sends the end report at
  // once and signs out after it; `done` runs on the main queue once both have ended or after the
  // close limit, whichever comes first, with the user signed out here by then in either case.
  void sendStopCMD(std::function<void()> done) override;
  // Closes the engine (a launch waiting for the rights is called off: its prompt ends) and runs
  // `stopped` once it has closed, or after the close limit with a log line, whichever comes first.
  void stopThen(std::function<void()> stopped) override;
  // Waits for the engine's close at most the close limit (not at all once a stopThen gave up on
  // it), then ends the launch queue's thread; false when a launch still runs.
  bool closeBeforeExit() override;
  // How long the way out waits for the engine to close (3 s). A launch waiting for the rights is
  // called off, so only a daemon slow to come up or to answer "stop" holds the close that long;
  // past the limit the program ends anyway, leaving what still runs on the launch queue to the
  // process's end.
  void setCloseLimit(std::chrono::milliseconds limit) { closeLimit_ = limit; }
  long long status() const override;
  void prepare() override { loadVPNManagerPreferences(); }

 private:
  std::shared_ptr<GVTsSession> userSession() const;
  // The stored sign-in and the session cleared on this side, whatever the service answered.
  static void signOutHere(TsUserController& user);

  TsUserController& user_;
  std::shared_ptr<GVTsVPNController> vpn_;
  Resolvers resolvers_;
  std::chrono::milliseconds closeLimit_{3000};
  // Set once a stopThen has given up on the engine's close (main queue; shared with its timer).
  std::shared_ptr<bool> closeGaveUp_ = std::make_shared<bool>(false);
  platform::notifications::Observation resign_;
  // The quit's end report and sign-out (main queue).
  platform::reactive::Disposable stopReport_;
  bool quitting_ = false;  // sendStopCMD has begun (main queue)
};
