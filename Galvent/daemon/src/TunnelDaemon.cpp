/*
 * Parses the daemon's command line into a config, then runs one tunnel on a single asio loop that
 * is also installed as the process's main queue. run() starts the guardian, puts back leftovers,
 * wires logging, socket marks and the control listener, then blocks in io_.run(). Each accepted
 * peer is greeted with the current status and then read one message at a time; handle() turns
 * requests into start(), stop() or provider messages. setStatus() broadcasts every change to all
 * peers. Stop requests, cancels, failed starts, the launch window, the app's end and signals all
 * end in finish(), which undoes the settings once and posts the loop's stop.
 */
#include "TunnelDaemon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Galvent/Logger/GVLogReport.h"
#include "Galvent/Logger/GVLogger.h"
#include "Galvent/Tunnel/Provider/GVIPPacketStack.h"
#include "Mazzle/MZRawSocketFactory.h"
#include "Mazzle/MZTCPStack.h"
#include "OwnerFileAccess.h"
#include "Tovra/REST/CurlTransport.h"
#include "platform/auth/Fd.h"
#include "platform/dispatch/AsioQueue.h"
#include "platform/netext/ControlSocket.h"
#include "platform/netext/NetworkSettings.h"

using namespace platform::netext;

namespace {

// Lines go to standard error, where the launcher collects them.
class StderrLogger : public GVLogger {
 public:
  // Each level prints one line prefixed with a single letter, I, W or E.
  void logInfo(const std::string& t) override { std::fprintf(stderr, "I %s\n", t.c_str()); }
  void logWarn(const std::string& t) override { std::fprintf(stderr, "W %s\n", t.c_str()); }
  void logError(const std::string& t) override { std::fprintf(stderr, "E %s\n", t.c_str()); }
};

// Base 0 accepts "0x10" as 16 and "010" as 8. The '-' check is needed because strtoull negates
// instead of failing, so "-1" would otherwise become the largest value. Trailing text, range
// errors and anything above max give nullopt.
std::optional<uint64_t> number(const std::string& text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return std::nullopt;
  return v;
}

}  // namespace

// Every flag takes exactly one value. A repeated flag overwrites the earlier value, except
// --app-pidfd, which refuses a second one. The required flags are checked after the loop, so flags
// may come in any order.
std::optional<TunnelDaemonConfig> TunnelDaemonConfig::fromArguments(int argc, char** argv,
                                                                    std::string& error) {
  TunnelDaemonConfig c;
  bool haveOwner = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // A flag given as the last argument has no value and fails here.
    if (i + 1 >= argc) {
      error = "missing value for " + flag;
      return std::nullopt;
    }
    std::string value = argv[++i];
    if (flag == "--control") {
      c.control = value;
    } else if (flag == "--owner-uid") {
      // The maximum of 0xfffffffe excludes (uid_t)-1, which the set*id calls read as "leave
      // unchanged".
      auto v = number(value, 0xfffffffe);
      // The comma expression stores the message and then returns nullopt.
      if (!v) return error = "bad --owner-uid", std::nullopt;
      c.ownerUid = static_cast<uid_t>(*v);
      haveOwner = true;
    } else if (flag == "--container-root") {
      c.containerRoot = value;
    } else if (flag == "--resources") {
      c.resources = value;
    } else if (flag == "--mark") {
      auto v = number(value, 0xffffffff);
      if (!v || *v == 0) return error = "bad --mark", std::nullopt;
      c.mark = static_cast<uint32_t>(*v);
    } else if (flag == "--table") {
      // For example, 5160 passes, while 253 and 0xffffffff fail. Refusing 0xffffffff keeps the
      // following table, table + 1, from wrapping to 0.
      auto v = number(value, 0xffffffff);
      // Neither it nor the DNS table after it may be unspec, default, main or local.
      if (!v || *v == 0 || *v >= 0xffffffff || (*v >= 252 && *v <= 255))
        return error = "bad --table", std::nullopt;
      c.table = static_cast<uint32_t>(*v);
    } else if (flag == "--dns-config") {
      // Text that modeFromText does not know yields an empty optional.
      c.dnsMode = DnsConfigurator::modeFromText(value);
      if (!c.dnsMode)
        return error = "--dns-config takes resolved, resolv.conf or none", std::nullopt;
    } else if (flag == "--tcp-idle-limit") {
      // For tests: how long a TCP flow whose connection was never accepted may stay idle.
      auto v = number(value, 86400);
      if (!v || *v == 0) return error = "bad --tcp-idle-limit", std::nullopt;
      c.tcpIdleLimit = std::chrono::seconds(*v);
    } else if (flag == "--launch-window") {
      // For tests: how long to wait for a client before ending unused.
      auto v = number(value, 3600);
      if (!v || *v == 0) return error = "bad --launch-window", std::nullopt;
      c.launchWindow = std::chrono::seconds(*v);
    } else if (flag == "--log-host") {
      c.logHost = value;
    } else if (flag == "--app-pidfd") {
      // The app's process descriptor, from its starter (the runner, or the app run as root).
      auto v = number(value, INT_MAX);
      // The check refuses descriptors below 3, so the standard streams are never taken. It also
      // refuses a second pidfd and anything that is not a pidfd. Close-on-exec keeps the pidfd
      // from reaching programs this process executes.
      if (!v || *v < 3 || c.appPidfd >= 0 || !platform::auth::isPidfd(static_cast<int>(*v)) ||
          ::fcntl(static_cast<int>(*v), F_SETFD, FD_CLOEXEC) != 0)
        return error = "--app-pidfd takes an inherited pidfd", std::nullopt;
      c.appPidfd = static_cast<int>(*v);
    } else {
      error = "unknown flag " + flag;
      return std::nullopt;
    }
  }
  if (c.control.empty()) return error = "--control is required", std::nullopt;
  if (!haveOwner) return error = "--owner-uid is required", std::nullopt;
  return c;
}

// io_ is declared before signals_ and launchWindow_, so it is constructed before they bind to it.
TunnelDaemon::TunnelDaemon(TunnelDaemonConfig config)
    : config_(std::move(config)), signals_(io_, SIGTERM, SIGINT), launchWindow_(io_) {}

// The socket is removed only while the path still names the device and inode this run bound, so a
// file put there by another daemon stays.
TunnelDaemon::~TunnelDaemon() {
  if (boundControl_)
    platform::netext::removeControlSocketIfSame(config_.control, boundControl_->first,
                                                boundControl_->second);
}

int TunnelDaemon::run() {
  // First, while the process has one thread: the guardian is a plain fork of it.
  dnsMode_ = config_.dnsMode ? *config_.dnsMode : DnsConfigurator::detectMode();
  const Guardian::Settings leftovers{config_.mark, config_.table, dnsMode_};
  // A guardian that fails to start is only a warning; the run goes on without it.
  if (!guardian_.start(leftovers))
    std::fprintf(stderr, "W no guardian (%s): a crash would leave the routes in place\n",
                 std::strerror(errno));
  // What a run that died before its guardian could act left behind goes before anything else.
  Guardian::putBack(leftovers);
  // Outcomes posted to the main queue run on io_, so they run inside io_.run().
  auto mainQueue = std::make_shared<platform::dispatch::AsioQueue>(io_);
  platform::dispatch::installMainQueue(mainQueue);
  GVLogger::setLogger(std::make_shared<StderrLogger>());
  if (!config_.containerRoot.empty()) GVLogger::setContainerRoot(config_.containerRoot);
  // Container writes made through the logger run under the owner's uid and primary group. If that
  // identity cannot be taken, the write is skipped.
  OwnerFileAccess owner(config_.ownerUid, OwnerFileAccess::primaryGroupOf(config_.ownerUid));
  GVLogger::setContainerAccess([owner](const std::function<void()>& work) {
    if (!owner.run(work))
      std::fprintf(stderr, "E cannot take the owner's file identity; the container is untouched\n");
  });
  if (!config_.resources.empty()) GVIPPacketStack::setResourcesDirectory(config_.resources);
  MZRawSocketFactory::sharedInstance().setMark(config_.mark);
  if (config_.tcpIdleLimit) MZTCPStack::stack()->setIdleTimeout(*config_.tcpIdleLimit);
  // Service calls of the variants must bypass the tunnel like every other socket of ours.
  const uint32_t mark = config_.mark;
  tq::CurlTransport::shared()->setSocketHook(
      [mark](int fd) { return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0; });
  if (!config_.logHost.empty()) GVLogReport::setDefaultLogHost(config_.logHost);

  // A negative result is a negated errno, which is why strerror receives -fd.
  int fd = listenControlSocket(config_.control, config_.ownerUid);
  if (fd < 0) {
    std::fprintf(stderr, "E cannot listen on %s: %s\n", config_.control.c_str(),
                 std::strerror(-fd));
    // No loop runs on this path, so the guardian is stopped here before returning.
    guardian_.cleanStop();
    return 1;
  }
  // If lstat fails, boundControl_ stays empty and the destructor removes nothing.
  struct stat bound;
  if (::lstat(config_.control.c_str(), &bound) == 0)
    boundControl_.emplace(bound.st_dev, bound.st_ino);
  // From here on, listener_ owns fd.
  listener_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
  acceptNext();
  armLaunchWindow();
  watchApp();
  signals_.async_wait([this](const asio::error_code& ec, int) {
    if (!ec) stop(0);
  });
  io_.run();
  // The loop ends only through finish(), which has put the settings back.
  guardian_.cleanStop();
  platform::dispatch::installMainQueue(nullptr);
  // Service calls still in flight finish on the transport's thread after this; their outcomes
  // must not be posted onto an io_context that is about to go.
  mainQueue->close();
  return exitCode_;
}

// Each completion handles at most one peer and then re-arms. An error code, such as a
// cancellation, ends the chain.
void TunnelDaemon::acceptNext() {
  listener_->async_wait(
      asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
        if (ec) return;
        // acceptControlPeer checks the peer's credentials. -EPERM means the peer is neither root
        // nor the owner. Other failures are dropped without a message.
        int fd = acceptControlPeer(listener_->native_handle(), config_.ownerUid);
        if (fd >= 0) {
          auto peer = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
          peers_.push_back(peer);
          // A new peer is told the current status at once; before any start, that is Disconnected.
          send(peer, DaemonMessage::statusEvent(status_, lastError_));
          readNext(peer);
        } else if (fd == -EPERM) {
          std::fprintf(stderr, "W refused a control peer that is neither root nor the owner\n");
        }
        acceptNext();
      });
}

void TunnelDaemon::armLaunchWindow() {
  // The monotonic clock runs on while the daemon is stopped: one held past its window ends as
  // soon as it runs again.
  launchWindow_.expires_after(config_.launchWindow);
  launchWindow_.async_wait([this](const asio::error_code& ec) {
    if (ec || finishing_ || started_ || !peers_.empty()) return;
    std::fprintf(stderr, "I no client within %llds and no tunnel: ending unused\n",
                 static_cast<long long>(config_.launchWindow.count()));
    setStatus(VpnStatus::Disconnected);
    finish(0);
  });
}

void TunnelDaemon::watchApp() {
  // The wait completes when the process behind the pidfd has exited. If the app ended before the
  // daemon ran, the wait completes at once.
  if (config_.appPidfd < 0) return;
  app_ = std::make_unique<asio::posix::stream_descriptor>(io_, config_.appPidfd);
  config_.appPidfd = -1;  // the stream owns it now
  app_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    if (ec || finishing_) return;
    std::fprintf(stderr, "I the app that started the tunnel has ended: stopping\n");
    stop(0);
  });
}

void TunnelDaemon::readNext(std::shared_ptr<asio::posix::stream_descriptor> peer) {
  peer->async_wait(
      asio::posix::stream_descriptor::wait_read, [this, peer](const asio::error_code& ec) {
        if (ec) return;
        auto received = receiveControlMessage(peer->native_handle());
        // EAGAIN means no whole message was ready yet, so the handler waits again.
        if (received.error == -EAGAIN) return readNext(peer);
        // With no bytes, EMSGSIZE gets error code 1 and the connection stays open. Any other
        // error, or end of stream, counts as closed.
        if (!received.bytes) {
          if (received.error == -EMSGSIZE) {
            send(peer, DaemonMessage::errorMessage(
                           {kControlErrorDomain, 1, "control message larger than 1 MiB"}));
            return readNext(peer);
          }
          // The lambda's own copy of peer keeps the descriptor alive until this handler returns.
          peers_.remove(peer);  // closed
          // The last client left before any start: it gets the window again to come back.
          if (peers_.empty() && !started_ && !finishing_) armLaunchWindow();
          return;
        }
        ControlError error;
        if (auto request = decodeRequest(*received.bytes, &error)) {
          handle(peer, *request);
        } else {
          send(peer, DaemonMessage::errorMessage(error));
        }
        // Once finishing_ is set, no further requests are read.
        if (!finishing_) readNext(peer);
      });
}

// The send result is ignored. A peer that is gone fails here quietly, because main ignores
// SIGPIPE.
void TunnelDaemon::send(const std::shared_ptr<asio::posix::stream_descriptor>& peer,
                        const DaemonMessage& message) {
  (void)sendControlMessage(peer->native_handle(), encodeDaemonMessage(message));
}

void TunnelDaemon::broadcastStatus() {
  for (const auto& peer : peers_) send(peer, DaemonMessage::statusEvent(status_, lastError_));
}

void TunnelDaemon::setStatus(VpnStatus status, std::optional<ControlError> error) {
  status_ = status;
  lastError_ = std::move(error);
  broadcastStatus();
}

void TunnelDaemon::handle(const std::shared_ptr<asio::posix::stream_descriptor>& peer,
                          const ControlRequest& request) {
  switch (request.cmd) {
    case ControlCommand::Status:
      send(peer, DaemonMessage::statusEvent(status_, lastError_));
      break;
    case ControlCommand::Start:
      // started_ stays true after a failed start, so any later Start also gets code 5.
      if (started_) {
        send(peer, DaemonMessage::errorMessage(
                       {kControlErrorDomain, 5, "the tunnel has already started"}));
      } else {
        start(request.options);
      }
      break;
    case ControlCommand::Stop:
      stop(request.reason);
      break;
    case ControlCommand::Message:
      if (!provider_) {
        send(peer, DaemonMessage::replyMessage(std::nullopt));
      } else {
        // Replies come back through a weak pointer, so a peer that closed in the meantime is
        // skipped.
        std::weak_ptr<asio::posix::stream_descriptor> weak = peer;
        provider_->handleAppMessage(request.data, [this, weak](std::optional<std::string> reply) {
          // Replies may come from another thread; the socket is the loop's.
          asio::post(io_, [this, weak, reply = std::move(reply)] {
            if (auto p = weak.lock()) send(p, DaemonMessage::replyMessage(reply));
          });
        });
      }
      break;
  }
}

void TunnelDaemon::start(const nlohmann::json& options) {
  // started_ is set before anything can fail, which also keeps armLaunchWindow from firing or
  // re-arming.
  started_ = true;
  setStatus(VpnStatus::Connecting);
  flow_ = std::make_shared<PacketFlow>();
  // The kernel fills in the number in "gvtun%d". rc is a negated errno.
  if (int rc = flow_->open("gvtun%d", true); rc != 0) {
    setStatus(VpnStatus::Disconnected,
              ControlError{"NEVPNErrorDomain", -rc,
                           std::string("cannot open the TUN device: ") + std::strerror(-rc)});
    return finish(1);
  }
  provider_ = std::make_shared<GVPacketTunnelProvider>();
  provider_->setPacketFlow(flow_);
  provider_->setSettingsApplier(
      std::make_shared<RtnetlinkSettingsApplier>(flow_->name(), config_.mark, config_.table));
  auto dns = std::make_shared<DnsConfigurator>(dnsMode_, flow_->name());
  // Stale DNS changes are restored before the provider gets the configurator.
  dns->restoreStale();
  provider_->setDnsConfigurator(dns);
  provider_->setCancelHandler([this](std::optional<ControlError> error) {
    // The cancel handler is posted onto the loop, because status, peers and provider_ belong to
    // the loop. If finish() has already begun, it does nothing.
    asio::post(io_, [this, error] {
      if (finishing_) return;
      GVLogError("Tunnel cancelled: " + (error ? error->description : std::string("no error")));
      setStatus(VpnStatus::Disconnecting);
      provider_->stopTunnel(0, nullptr);
      setStatus(VpnStatus::Disconnected, error);
      finish(1);
    });
  });
  provider_->setReassertingHandler([this](bool on) {
    asio::post(io_, [this, on] {
      if (!finishing_) setStatus(on ? VpnStatus::Reasserting : VpnStatus::Connected);
    });
  });
  provider_->startTunnel(options, [this](std::optional<ControlError> error) {
    if (error) {
      setStatus(VpnStatus::Disconnected, error);
      finish(1);
    } else {
      setStatus(VpnStatus::Connected);
    }
  });
}

void TunnelDaemon::stop(int64_t reason) {
  // Once finish() has begun, repeated Stop requests and signals do nothing. Without a provider,
  // nothing needs undoing, so the daemon finishes at once with 0.
  if (finishing_) return;
  if (!provider_) {
    setStatus(VpnStatus::Disconnected);
    return finish(0);
  }
  setStatus(VpnStatus::Disconnecting);
  provider_->stopTunnel(reason, [this] {
    setStatus(VpnStatus::Disconnected);
    finish(0);
  });
}

void TunnelDaemon::finish(int exitCode) {
  // Only the first call counts; its exitCode is the one run() returns.
  if (finishing_) return;
  finishing_ = true;
  exitCode_ = exitCode;
  // Cancelling the timer and the app wait makes their handlers see an error and return without
  // acting.
  launchWindow_.cancel();
  if (app_) app_->cancel();
  if (provider_) provider_->setTunnelNetworkSettings(nullptr, nullptr);
  if (flow_) flow_->close();
  // Let the last status events leave before the loop ends.
  asio::post(io_, [this] {
    for (auto& peer : peers_) ::shutdown(peer->native_handle(), SHUT_WR);
    io_.stop();
  });
}
