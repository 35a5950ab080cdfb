#pragma once
// Acceleration through the traffic filter: reload it, connect its control, fetch and parse the
// rules, update the address library, push the rules. The start sequence, stop and the clean-up of
// a failed start run on one serial queue in the order they were asked for; outcomes, alerts,
// status announcements and the top-up notification arrive on the main queue. A start that a
// later stop or start overtook ends as a failed start without an alert and never sets the status.
// When the filter's control connection ends unasked while connected, the controller cleans up
// as after a failed start and reports status 1. While accelerating, the paths handed to the filter
// are watched (TsPathWatch): a group whose path stops answering moves to the next best one, and
// when no path of a group answered for the watch's limit the controller cleans up the same way,
// reports status 1 and shows an alert on the window that is key then (or the sink).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gelmora/Application/AlertSheetPresenter.h"
#include "gelmora/Core/AccelerationController.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/reactive/Error.h"

class TsKextVPNController : public AccelerationController {
 public:
  static constexpr long long kStartFailureCode = 100;
  static constexpr long long kTopupCode = 102;
  // Shown when acceleration ends because no path of a flow group answers.
  static constexpr const char* kAlertPathsSilent =
      "加速线路无响应，加速已停止\n请检查网络后重新启动加速";

  // Each step of a start, replaceable so the sequence can run against stand-ins.
  struct Steps {
    std::function<void()> unloadKEXT;
    std::function<void()> loakKEXT;
    std::function<bool()> existKEXT;
    std::function<bool()> openConnection;
    std::function<void()> closeConnection;
    // The rule list, or none with *error set. `cancel` turns true once the process is ending: the
    // request then ends early.
    std::function<std::optional<nlohmann::json>(platform::reactive::Error* error,
                                                const std::atomic<bool>* cancel)>
        getRules;
    // The address library brought up to date; false on failure. `cancel` as for getRules: the
    // request and the download then end early.
    std::function<bool(const std::atomic<bool>* cancel)> updateIpPacket;
    // None on success, else the text to show.
    std::function<std::optional<std::string>(const nlohmann::json& reply)> parseRules;
    // False when the filter cannot be running on the rules (see TsParamsKext).
    std::function<bool()> pushRules;
    // Installs what runs (on any thread) when the open connection ends unasked; may be empty.
    std::function<void(std::function<void()>)> watchConnection;
    // Starts watching the paths given to the filter, once the rules are in; what it is given
    // runs (on any thread) when no path of a flow group answers any more. closeConnection ends
    // the watch. May be empty.
    std::function<void(std::function<void()>)> watchPaths;
  };
  // Shows one alert with this informative text on the window taken at start.
  using AlertSink = std::function<void(const std::string& informativeText)>;

  static TsKextVPNController& sharedInstance();
  explicit TsKextVPNController(Steps steps, AlertSink alert = {});
  ~TsKextVPNController() override;

  // The production steps; those whose pieces are not in the build fail with a logged reason.
  static Steps defaultSteps();
  void setAlertSink(AlertSink alert);
  // Alerts go to the window that is key when `start` is called (the presenter's
  // keyWindowAlert); a sink set with setAlertSink is used while no presenter is set.
  void setAlertPresenter(AlertSheetPresenter* presenter) override;

  platform::reactive::Signal<bool> start() override;
  void stop() override;
  // Stops behind whatever the queue runs, then runs `done` on the main queue; a way out's block,
  // so bounded: past the close limit it runs all the same, with a log line (a loader call that
  // waits on the loader's lock, up to 30 s, is left to end by itself).
  void sendStopCMD(std::function<void()> done) override;
  // As sendStopCMD, and the controller is ending: a start queued before it gives way, and every
  // start asked for after it fails at once, loading nothing.
  void stopThen(std::function<void()> stopped) override;
  // The program's last step: no start any more, what waits on the service cancelled, and the
  // filter's connection closed behind whatever the queue still runs. Bounded by the close limit
  // (not waited for again once a way out's stop gave up on the queue); false, with a log line,
  // when the queue still runs.
  bool closeBeforeExit() override;
  // How long a way out waits for the queue (3 s): past a load or unload's own work, short of a
  // loader call that waits on the loader's lock.
  void setCloseLimit(std::chrono::milliseconds limit) { closeLimit_ = limit; }
  long long status() const override { return status_.load(); }
  // Sets the status and announces a change (tests and the older windows).
  void setStatus(long long s);
  void StartspeedFail();

  // Waits until every queued start and stop has run (tests).
  void drain();

 private:
  using Epoch = unsigned long long;
  void runStart(const platform::reactive::SubscriberPtr<bool>& subscriber, AlertSink alert,
                Epoch epoch);
  void fail(const platform::reactive::SubscriberPtr<bool>& subscriber, const AlertSink& alert,
            std::string text, bool topup, Epoch epoch);
  // Ends a start that a later stop or start overtook: no alert, no status of its own.
  void abandon(const platform::reactive::SubscriberPtr<bool>& subscriber);
  bool overtaken(Epoch epoch) const { return epoch_.load() != epoch; }
  void stopOnQueue();
  void failOnQueue(std::optional<Epoch> epoch);
  void connectionLostOnQueue();
  void pathsSilentOnQueue(Epoch epoch);
  // Sets the status when `epoch` (none: always) is still the latest request; announces changes.
  void setStatusIf(long long s, std::optional<Epoch> epoch);
  AlertSink alertForStart();

  Steps steps_;
  std::mutex alertMutex_;
  AlertSink alert_;
  AlertSheetPresenter* presenter_ = nullptr;
  // Replaced whenever the presenter changes: alerts taken before hold it weakly.
  std::shared_ptr<bool> presenterToken_ = std::make_shared<bool>(true);
  std::mutex statusMutex_;  // orders status writes against new requests
  std::atomic<long long> status_{1};
  std::atomic<Epoch> epoch_{0};  // bumped by every start and stop
  bool ending_ = false;          // stopThen or closeBeforeExit: no start any more (statusMutex_)
  // Set once the process is ending, after the epoch moved on: the request or download under way
  // (rules, address library) ends rather than holding the way out's stop for its whole time-out.
  std::atomic<bool> cancelRequests_{false};
  std::chrono::milliseconds closeLimit_{3000};
  // Set once a way out's stop has given up on the queue (main queue; shared with its timer).
  std::shared_ptr<bool> stopGaveUp_ = std::make_shared<bool>(false);
  std::shared_ptr<platform::dispatch::SerialQueue> queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  platform::notifications::Observation resign_;
};
