/*
 * Carries out each start as a chain: subscription, a 1 s delay on the scheduler, speedStart,
 * preparing the connection on the main queue, the blocking startVPNTunnel on one serial launch
 * queue shared by all controllers, and the outcome posted back to the main queue. A stop sends the
 * stop command at once and runs speedStop after 3 s, once per subscription. closeThen sets
 * closing_, which each stage of a start re-checks, and queues its teardown behind earlier launches
 * on that same serial queue. The manager is created lazily, either by connection() or by loading
 * preferences, and stored launch settings are reapplied whenever a connection is fetched.
 */
#include "Galvent/VPN/GVVPNController.h"

#include <cerrno>
#include <mutex>

#include "Galvent/Logger/GVLogger.h"
#include "Galvent/Models/GVQ5Session.h"
#include "Galvent/Models/GVTsSession.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/notifications/NotificationCenter.h"

namespace {

using platform::netext::ControlError;
using platform::netext::NEVPNStatusDidChangeNotification;
using platform::netext::TunnelProviderManager;
using platform::reactive::Disposable;
using platform::reactive::SerialDisposable;
using platform::reactive::SubscriberPtr;

// Copies domain, code and description; the last field stays empty.
TQError toError(const ControlError& e) { return TQError{e.domain, e.code, e.description, {}}; }

// Domain "D", code 5, description "x" gives: Error Domain=D Code=5 "x".
std::string describe(const ControlError& e) {
  return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.description +
         "\"";
}

// One queue for every controller's launches: they wait on other processes, never on the main
// queue, and one start is over before the next begins. Made on first use, again after
// endLaunchQueue.
struct LaunchQueue {
  std::mutex mu;
  std::shared_ptr<platform::dispatch::SerialQueue> queue;
};
LaunchQueue& launchQueueState() {
  static LaunchQueue state;
  return state;
}
// The mutex stops two callers from each creating a queue; after endLaunchQueue has taken the
// queue, the next call makes a new one.
std::shared_ptr<platform::dispatch::SerialQueue> launchQueue() {
  LaunchQueue& s = launchQueueState();
  std::lock_guard lock(s.mu);
  if (!s.queue)
    s.queue = std::make_shared<platform::dispatch::SerialQueue>("galvent.tunnel-launch");
  return s.queue;
}

TQError noSession() {
  return TQError{TQAPILocalErrorDomain, 1001, "no session to start or stop the tunnel with", {}};
}

TQError closingError() {
  return TQError{TQAPILocalErrorDomain, ECANCELED, "the application is ending", {}};
}

}  // namespace

template <class Session>
GVVPNController<Session>::GVVPNController(std::string providerIdentifier, std::string serverAddress,
                                          std::string serverDescription)
    : providerIdentifier_(std::move(providerIdentifier)),
      serverAddress_(std::move(serverAddress)),
      serverDescription_(std::move(serverDescription)) {}

template <class Session>
void GVVPNController<Session>::setLaunchSettings(platform::netext::TunnelLaunchSettings settings) {
  launchSettings_ = std::move(settings);
  // Applied to an existing connection at once; otherwise connection() applies them once a manager
  // exists.
  if (manager_) manager_->connection()->setLaunchSettings(*launchSettings_);
}

template <class Session>
typename GVVPNController<Session>::ConnectionPtr GVVPNController<Session>::connection() {
  // Creates a manager as a side effect. status() does not, and reports Invalid instead.
  if (!manager_) manager_ = TunnelProviderManager::create();
  auto c = manager_->connection();
  if (launchSettings_) c->setLaunchSettings(*launchSettings_);
  return c;
}

template <class Session>
platform::netext::VpnStatus GVVPNController<Session>::status() const {
  if (!manager_) return platform::netext::VpnStatus::Invalid;
  return manager_->connection()->status();
}

template <class Session>
void GVVPNController<Session>::loadVPNManagerPreferences() {
  // Weak, so pending preference callbacks do not keep the controller alive.
  std::weak_ptr<GVVPNController> weak = this->weak_from_this();
  // The first load's error is not looked at: no configurations is the same outcome.
  TunnelProviderManager::loadAllFromPreferences(
      [weak](std::vector<TunnelProviderManager::Ptr> managers, std::optional<ControlError>) {
        auto self = weak.lock();
        if (!self) return;
        if (!managers.empty()) {
          self->manager_ = managers.front();
          // Extra configurations are removed without waiting for or checking the result.
          for (size_t i = 1; i < managers.size(); ++i) managers[i]->removeFromPreferences({});
        } else if (!self->manager_) {
          self->manager_ = TunnelProviderManager::create();
        }
        auto manager = self->manager_;
        auto connection = self->connection();
        // A connected tunnel's configuration is not rewritten; only the status is posted.
        if (connection->status() == platform::netext::VpnStatus::Connected) {
          platform::notifications::NotificationCenter::defaultCenter().post(
              NEVPNStatusDidChangeNotification, connection);
          return;
        }
        manager->setProtocolConfiguration(platform::netext::TunnelProviderProtocol{
            self->providerIdentifier_, self->serverAddress_});
        manager->setLocalizedDescription(self->serverDescription_);
        manager->setEnabled(true);
        manager->setOnDemandEnabled(false);
        // The manager is captured strongly so it lives until both the save and the reload finish.
        manager->saveToPreferences([weak, manager](std::optional<ControlError> error) {
          if (error) {
            GVLogError("Error when saveToPreferencesWithCompletionHandler: " + describe(*error));
            return;
          }
          // The status is posted only after a successful save and reload; either error is logged
          // and nothing is posted.
          manager->loadFromPreferences([weak, manager](std::optional<ControlError> error) {
            if (error) {
              GVLogError("Error when load VPN Preferences " + describe(*error));
              return;
            }
            auto self = weak.lock();
            if (!self) return;
            platform::notifications::NotificationCenter::defaultCenter().post(
                NEVPNStatusDidChangeNotification, self->connection());
          });
        });
      });
}

template <class Session>
platform::reactive::Signal<GVLaunchOptions> GVVPNController<Session>::startSession(
    SessionPtr session, std::optional<GVTunnelOptions> tunnelOptions, WillLaunchBlock willLaunch) {
  // Stored when called, not when subscribed, so an unsubscribed signal still changes session().
  session_ = session;
  std::weak_ptr<GVVPNController> weak = this->weak_from_this();
  // Chosen now; a later setScheduler does not affect this signal.
  auto scheduler = scheduler_ ? scheduler_ : platform::reactive::Scheduler::mainThread();
  return Signal<GVLaunchOptions>::create([weak, session, tunnelOptions, willLaunch,
                                          scheduler](const SubscriberPtr<GVLaunchOptions>& s) {
    if (!session) {
      s->sendError(noSession());
      return Disposable::disposed();
    }
    // If the controller is already gone here, the start goes on to the delay and fails there
    // instead.
    if (auto self = weak.lock(); self && self->closing_) {
      s->sendError(closingError());
      return Disposable::disposed();
    }
    // Copies share one slot: set() swaps the timer for the speedStart subscription, so disposing
    // cancels whichever stage is current.
    SerialDisposable inner;
    inner.set(scheduler->after(
        std::chrono::seconds(1), [weak, session, tunnelOptions, willLaunch, s, inner] {
          auto self = weak.lock();
          if (!self) {
            s->sendError(TQError{TQAPILocalErrorDomain, 0, "the tunnel controller is gone", {}});
            return;
          }
          // Ending since the subscription: the service is not asked to open a run either.
          if (self->closing_) {
            s->sendError(closingError());
            return;
          }
          // Set once a launch is under way: the launch, not speedStart's end, completes.
          auto launching = std::make_shared<bool>(false);
          inner.set(self->speedStart(session).subscribe(
              {[weak, tunnelOptions, willLaunch, s, launching](const GVLaunchOptions& value) {
                 auto self = weak.lock();
                 if (!self) return;
                 *launching = true;
                 if (self->closing_) {
                   s->sendError(closingError());
                   return;
                 }
                 GVLaunchOptions options = value;
                 // Replaces any tunnelOptions that speedStart's value carried.
                 options.tunnelOptions = tunnelOptions;
                 auto connection = self->connection();
                 // Runs on the main queue with the final options and connection, before the daemon
                 // is asked to start.
                 if (willLaunch) willLaunch(options, connection);
                 // The launch may wait for an elevation dialog and for the daemon: it runs off
                 // the main queue, which sees "connecting" first and the outcome after the
                 // statuses the launch published.
                 connection->announceConnecting();
                 // The options are turned into the dictionary on the main queue, before the hop to
                 // the launch queue.
                 launchQueue()->async([connection, options, s, json = tq::toDictionary(options)] {
                   auto error = connection->startVPNTunnel(json);
                   platform::dispatch::postToMain([error, options, s] {
                     if (error) {
                       s->sendError(toError(*error));
                       return;
                     }
                     s->sendNext(options);
                     s->sendCompleted();
                   });
                 });
               },
               [s](const TQError& e) { s->sendError(e); },
               [s, launching] {
                 // With the base speedStart, which completes without a value, startSession
                 // completes without launching anything.
                 if (!*launching) s->sendCompleted();
               }}));
        }));
    return inner.asDisposable();
  });
}

template <class Session>
platform::reactive::Signal<GVLaunchOptions> GVVPNController<Session>::start() {
  // Uses the stored session and no tunnel options; a null stored session fails with noSession.
  return startSession(session_, std::nullopt);
}

template <class Session>
platform::reactive::Signal<nlohmann::json> GVVPNController<Session>::stopSession(
    SessionPtr session) {
  session_ = session;
  // The tunnel stops now, whether or not anybody subscribes to the report.
  connection()->stopVPNTunnel();
  // With no session the tunnel is still stopped, and the signal only reports the error.
  if (!session) return Signal<nlohmann::json>::error(noSession());
  std::weak_ptr<GVVPNController> weak = this->weak_from_this();
  auto scheduler = scheduler_ ? scheduler_ : platform::reactive::Scheduler::mainThread();
  return Signal<nlohmann::json>::create(
      [weak, session, scheduler](const SubscriberPtr<nlohmann::json>& s) {
        SerialDisposable inner;
        // Each subscription schedules its own delay and its own speedStop call; with no
        // subscriber, speedStop never runs.
        inner.set(scheduler->after(std::chrono::seconds(3), [weak, session, s, inner] {
          auto self = weak.lock();
          // If the controller is gone, the report completes without calling speedStop.
          if (!self) {
            s->sendCompleted();
            return;
          }
          inner.set(self->speedStop(session).subscribeWith(s));
        }));
        return inner.asDisposable();
      });
}

template <class Session>
platform::reactive::Signal<nlohmann::json> GVVPNController<Session>::stop() {
  return stopSession(session_);
}

template <class Session>
void GVVPNController<Session>::closeThen(std::function<void()> closed) {
  closing_ = true;
  // Without a manager nothing is created; `closed` still runs on the launch queue.
  ConnectionPtr connection = manager_ ? manager_->connection() : nullptr;
  if (connection) connection->beginClosing();
  // Behind every launch queued so far: a start already under way ends within its own limits
  // (it launches no daemon and sends no "start" from now on), and is then stopped.
  launchQueue()->async([connection, closed = std::move(closed)] {
    if (connection) connection->stopVPNTunnelAndClose();
    if (closed) closed();
  });
}

template <class Session>
bool GVVPNController<Session>::endLaunchQueue(std::chrono::milliseconds limit) {
  std::shared_ptr<platform::dispatch::SerialQueue> queue;
  {
    LaunchQueue& s = launchQueueState();
    std::lock_guard lock(s.mu);
    // Moved out under the lock so the next launchQueue() makes a fresh queue; the wait happens
    // outside the lock.
    queue = std::move(s.queue);
  }
  // True when no queue existed.
  return !queue || queue->shutdown(limit);
}

template <class Session>
platform::reactive::Signal<GVLaunchOptions> GVVPNController<Session>::speedStart(SessionPtr) {
  return Signal<GVLaunchOptions>::empty();
}

template <class Session>
platform::reactive::Signal<nlohmann::json> GVVPNController<Session>::speedStop(SessionPtr) {
  return Signal<nlohmann::json>::empty();
}

// Explicit instantiations that match the extern template declarations in the header.
template class GVVPNController<GVTsSession>;
template class GVVPNController<GVQ5Session>;
