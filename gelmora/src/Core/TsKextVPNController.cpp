#include "gelmora/Core/TsKextVPNController.h"

#include <future>

#include "gelmora/Core/TsUserController.h"
#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Params/TsParamsKext.h"
#include "gelmora/Service/Speed/IpPacketHelper.h"
#include "gelmora/Service/Speed/KextHelper.h"
#include "gelmora/Service/Speed/TsPathWatch.h"
#include "gelmora/Service/Tools/LOG.h"
#include "gelmora/Service/Tools/Utils.h"
#include "gelmora/Service/Web/TsWebService.h"
#include "platform/dispatch/OnceWithin.h"
#include "platform/dispatch/Queue.h"
#include "platform/netext/VpnStatus.h"

namespace rx = platform::reactive;

namespace {

constexpr const char* kAlertEngine =
    "安装加速引擎失败，请尝试重新启动加速\n如果仍然失败 请尝试重新启动软件";

rx::Error startFailure() {
  rx::Error e;
  e.code = TsKextVPNController::kStartFailureCode;
  return e;
}

void logQueueGaveUp(std::chrono::milliseconds limit) {
  MLOG().INFO("the filter's queue did not end in " + std::to_string(limit.count()) +
                  " ms; the program ends without waiting further",
              false);
}

}  // namespace

TsKextVPNController::Steps TsKextVPNController::defaultSteps() {
  // The path watch of the open connection; the steps run on the controller's queue, one at a time.
  struct Watch {
    std::mutex mutex;
    std::shared_ptr<TsPathWatch> watch;
    std::shared_ptr<TsPathWatch> take() {
      std::lock_guard lock(mutex);
      return std::move(watch);
    }
  };
  auto held = std::make_shared<Watch>();
  Steps s;
  s.unloadKEXT = Utils::unloadKEXT;
  s.loakKEXT = Utils::loakKEXT;
  s.existKEXT = Utils::existKEXT;
  s.openConnection = [held] {
    if (auto old = held->take()) old->stop();
    auto watch = std::make_shared<TsPathWatch>(TsParams::getPathService, TsPathWatch::udpProber(),
                                               TsPathWatch::Options{});
    {
      std::lock_guard lock(held->mutex);
      held->watch = watch;
    }
    // The reader answers path requests through the watch (the rule store's best path that
    // answers), tells it of answers, and sums the traffic through the rule store.
    KextHelper::Hooks hooks = TsParams::kextHooks();
    hooks.path = [watch](std::uint32_t offset) -> std::optional<KextPathAnswer> {
      if (offset >= static_cast<std::uint32_t>(tamsel::abi::kPathOffsetCount)) return std::nullopt;
      auto path = watch->pathFor(static_cast<std::int32_t>(offset));
      if (!path) return std::nullopt;
      return KextPathAnswer{path->entrance().ip(), path->entrance().port(), path->exit().addr(),
                            path->exit().nat()};
    };
    hooks.answered = [watch](std::uint32_t offset) {
      if (offset < static_cast<std::uint32_t>(tamsel::abi::kPathOffsetCount))
        watch->noteAnswer(static_cast<std::int32_t>(offset));
    };
    KextHelper::setHooks(std::move(hooks));
    return KextHelper::openKextConnection();
  };
  s.closeConnection = [held] {
    if (auto watch = held->take()) watch->stop();
    KextHelper::unloadMessagePipe();
    // The reader is gone; the hooks let go of the watch.
    KextHelper::setHooks(TsParams::kextHooks());
  };
  s.watchPaths = [held](std::function<void()> silent) {
    std::shared_ptr<TsPathWatch> watch;
    {
      std::lock_guard lock(held->mutex);
      watch = held->watch;
    }
    if (!watch) return;
    watch->start([](std::int32_t offset) { (void)KextHelper::resendPath(offset); },
                 [silent = std::move(silent)](std::int32_t) { silent(); });
  };
  s.getRules = [](rx::Error* error, const std::atomic<bool>* cancel) {
    return TsWebService::getRules(error, cancel);
  };
  s.updateIpPacket = [](const std::atomic<bool>* cancel) {
    return IpPacketHelper::updateIpPacket(cancel);
  };
  s.parseRules = TsParams::updateWithRulelistReturnObject;
  s.pushRules = [] { return TsParamsKext::setRulesToKext(TsParams::kextRuleSet()); };
  s.watchConnection = KextHelper::setConnectionLostHandler;
  return s;
}

TsKextVPNController& TsKextVPNController::sharedInstance() {
  static TsKextVPNController* c = new TsKextVPNController(defaultSteps());
  return *c;
}

TsKextVPNController::TsKextVPNController(Steps steps, AlertSink alert)
    : steps_(std::move(steps)),
      alert_(std::move(alert)),
      queue_(std::make_shared<platform::dispatch::SerialQueue>("kext-acceleration")) {
  resign_ = platform::notifications::NotificationCenter::defaultCenter().observe(
      TsUserWillResignNotification, [this](const auto&) {
        if (status_.load() == 3) stop();
      });
}

TsKextVPNController::~TsKextVPNController() {
  resign_ = {};
  // Whatever the connection watcher queues from now on finds the controller gone.
  queue_->sync([this] { alive_.reset(); });
  drain();
}

void TsKextVPNController::setAlertSink(AlertSink alert) {
  std::lock_guard lock(alertMutex_);
  alert_ = std::move(alert);
}

void TsKextVPNController::setAlertPresenter(AlertSheetPresenter* presenter) {
  std::lock_guard lock(alertMutex_);
  presenter_ = presenter;
  presenterToken_ = std::make_shared<bool>(true);
}

TsKextVPNController::AlertSink TsKextVPNController::alertForStart() {
  std::lock_guard lock(alertMutex_);
  if (!presenter_) return alert_;
  // The window that is key now gets any alert of this start, however late it comes, unless the
  // presenter was replaced or removed meanwhile.
  return [show = presenter_->keyWindowAlert(),
          token = std::weak_ptr<bool>(presenterToken_)](const std::string& text) {
    if (token.expired()) {
      MLOG().INFO("alert dropped: its window is gone", false);
      return;
    }
    show(text);
  };
}

void TsKextVPNController::setStatus(long long s) { setStatusIf(s, std::nullopt); }

void TsKextVPNController::setStatusIf(long long s, std::optional<Epoch> epoch) {
  {
    std::lock_guard lock(statusMutex_);
    if (epoch && overtaken(*epoch)) return;
    if (status_.exchange(s) == s) return;
  }
  platform::dispatch::postToMain([] {
    platform::notifications::NotificationCenter::defaultCenter().post(
        platform::netext::NEVPNStatusDidChangeNotification);
  });
}

rx::Signal<bool> TsKextVPNController::start() {
  Epoch epoch = 0;
  bool ending;
  {
    std::lock_guard lock(statusMutex_);
    ending = ending_;
    if (!ending) epoch = ++epoch_;
  }
  if (ending) {
    // Queued behind the way out's stop, it would load the filter again while the process ends.
    MLOG().INFO("加速启动已取消", false);
    return rx::Signal<bool>::error(startFailure());
  }
  setStatusIf(2, epoch);
  AlertSink alert = alertForStart();
  return rx::Signal<bool>::create([this, alert, epoch](const rx::SubscriberPtr<bool>& subscriber) {
    queue_->async([this, subscriber, alert, epoch] { runStart(subscriber, alert, epoch); });
    return rx::Disposable();
  });
}

void TsKextVPNController::runStart(const rx::SubscriberPtr<bool>& subscriber, AlertSink alert,
                                   Epoch epoch) {
  // A stop or another start asked for after this one wins; it does its own clean-up.
  if (overtaken(epoch)) return abandon(subscriber);
  // A connection left from a running acceleration would hold the filter through its reload and
  // get the new client refused.
  steps_.closeConnection();
  steps_.unloadKEXT();
  if (overtaken(epoch)) return abandon(subscriber);
  steps_.loakKEXT();
  if (overtaken(epoch)) return abandon(subscriber);
  if (!steps_.existKEXT() || !steps_.openConnection())
    return fail(subscriber, alert, kAlertEngine, false, epoch);
  if (steps_.watchConnection) {
    std::weak_ptr<platform::dispatch::SerialQueue> queue = queue_;
    std::weak_ptr<bool> alive = alive_;
    steps_.watchConnection([this, queue, alive] {
      if (auto q = queue.lock())
        q->async([this, alive] {
          if (!alive.expired()) connectionLostOnQueue();
        });
    });
  }
  MLOG().INFO("驱动加载成功", false);

  std::optional<nlohmann::json> rules;
  rx::Error error;
  for (int attempt = 0; attempt < 2 && !rules; ++attempt) {
    if (overtaken(epoch)) return abandon(subscriber);
    error = {};
    rules = steps_.getRules(&error, &cancelRequests_);
    if (!rules && error.empty()) rules = nlohmann::json::object();
  }
  if (!rules) return fail(subscriber, alert, error.description, error.code == kTopupCode, epoch);
  MLOG().INFO("获取规则成功", false);

  bool library = false;
  for (int attempt = 0; attempt < 2 && !library; ++attempt) {
    if (overtaken(epoch)) return abandon(subscriber);
    library = steps_.updateIpPacket(&cancelRequests_);
  }
  if (!library) return fail(subscriber, alert, "IP库更新失败", false, epoch);
  MLOG().INFO("IP库更新成功", false);

  if (overtaken(epoch)) return abandon(subscriber);
  if (auto text = steps_.parseRules(*rules)) return fail(subscriber, alert, *text, false, epoch);
  MLOG().INFO("获取转换成功", false);

  if (overtaken(epoch)) return abandon(subscriber);
  if (!steps_.pushRules()) return fail(subscriber, alert, kAlertEngine, false, epoch);
  if (steps_.watchPaths) {
    std::weak_ptr<platform::dispatch::SerialQueue> queue = queue_;
    std::weak_ptr<bool> alive = alive_;
    steps_.watchPaths([this, queue, alive, epoch] {
      if (auto q = queue.lock())
        q->async([this, alive, epoch] {
          if (!alive.expired()) pathsSilentOnQueue(epoch);
        });
    });
  }

  platform::dispatch::postToMain([this, subscriber, epoch] {
    if (overtaken(epoch)) {
      subscriber->sendError(startFailure());
      return;
    }
    subscriber->sendCompleted();
    setStatusIf(3, epoch);
  });
}

void TsKextVPNController::abandon(const rx::SubscriberPtr<bool>& subscriber) {
  MLOG().INFO("加速启动已取消", false);
  platform::dispatch::postToMain([subscriber] { subscriber->sendError(startFailure()); });
}

void TsKextVPNController::fail(const rx::SubscriberPtr<bool>& subscriber, const AlertSink& alert,
                               std::string text, bool topup, Epoch epoch) {
  if (overtaken(epoch)) return abandon(subscriber);
  failOnQueue(epoch);
  platform::dispatch::postToMain([subscriber, alert, text = std::move(text), topup] {
    subscriber->sendError(startFailure());
    if (alert) alert(text);
    if (topup)
      platform::notifications::NotificationCenter::defaultCenter().post(
          TsUserCenterTopupNotification);
  });
}

void TsKextVPNController::failOnQueue(std::optional<Epoch> epoch) {
  steps_.closeConnection();
  steps_.unloadKEXT();
  setStatusIf(1, epoch);
}

void TsKextVPNController::connectionLostOnQueue() {
  // Only a running acceleration is affected; a start or stop in progress handles the filter.
  if (status_.load() != 3) return;
  MLOG().INFO("加速引擎已退出", true);
  Epoch epoch = epoch_.load();
  steps_.closeConnection();
  steps_.unloadKEXT();
  setStatusIf(1, epoch);
}

void TsKextVPNController::pathsSilentOnQueue(Epoch epoch) {
  // Only the acceleration this watch belongs to, once it runs.
  if (status_.load() != 3 || overtaken(epoch)) return;
  MLOG().INFO("加速线路无响应，停止加速", true);
  // The user learns of it first; the unload that follows takes a while, and a start asked for
  // meanwhile runs after it on this queue.
  setStatusIf(1, epoch);
  // No start is waiting for this: the window key now (or the sink) is told, on the main queue.
  std::weak_ptr<bool> alive = alive_;
  platform::dispatch::postToMain([this, alive] {
    if (alive.expired()) return;
    if (AlertSink alert = alertForStart()) alert(kAlertPathsSilent);
  });
  steps_.closeConnection();
  steps_.unloadKEXT();
}

void TsKextVPNController::StartspeedFail() {
  queue_->sync([this] { failOnQueue(std::nullopt); });
}

void TsKextVPNController::stopOnQueue() {
  steps_.closeConnection();
  steps_.unloadKEXT();
  MLOG().INFO("停止加速", true);
}

void TsKextVPNController::stop() { sendStopCMD(nullptr); }

void TsKextVPNController::sendStopCMD(std::function<void()> done) {
  {
    std::lock_guard lock(statusMutex_);
    ++epoch_;
  }
  setStatus(1);
  // The user's stop waits for nothing; a way out's block runs once the stop has run or once the
  // close limit has passed, whichever comes first.
  std::function<void()> stopped;
  if (done) {
    const auto limit = closeLimit_;
    stopped =
        platform::dispatch::runOnceWithin(limit, std::move(done), [limit, gaveUp = stopGaveUp_] {
          *gaveUp = true;
          logQueueGaveUp(limit);
        });
  }
  queue_->async([this, stopped = std::move(stopped)] {
    stopOnQueue();
    if (stopped) stopped();
  });
}

void TsKextVPNController::stopThen(std::function<void()> stopped) {
  {
    std::lock_guard lock(statusMutex_);
    ending_ = true;
  }
  // The stop bumps the epoch under the same lock after this: a start queued before it is
  // overtaken and gives way before its next step; a later one is refused in start().
  sendStopCMD(std::move(stopped));
  // Only now: a request that ends early finds its start overtaken, never failed with an alert.
  cancelRequests_ = true;
}

bool TsKextVPNController::closeBeforeExit() {
  {
    std::lock_guard lock(statusMutex_);
    ending_ = true;
    ++epoch_;
  }
  cancelRequests_ = true;
  // Behind whatever the queue still runs (a stop's unload, a start giving way); the reader of
  // the filter's connection must be gone before statics are destroyed. Every step closes the
  // connection before it calls the loader, so one that outlasts the bound holds no reader.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  queue_->async([this, closed] {
    steps_.closeConnection();
    closed->set_value();
  });
  const bool gaveUp = *stopGaveUp_;
  if (done.wait_for(gaveUp ? std::chrono::milliseconds(0) : closeLimit_) ==
      std::future_status::ready)
    return true;
  if (!gaveUp) logQueueGaveUp(closeLimit_);
  return false;
}

void TsKextVPNController::drain() {
  queue_->sync([] {});
}
