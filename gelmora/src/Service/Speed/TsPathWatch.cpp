/*
 * Keeps one chosen path per flow-group offset out of a snapshot of paths, and probes those paths
 * to learn which still answer. tick() runs on a serial queue every probeInterval. It merges the
 * prober's answered indices with inbound flags set by noteAnswer, clears or counts misses, and
 * marks paths failed after missLimit misses. It then reports groups to re-path or gone dark, and
 * sends one probe per distinct path of each group in use. pathFor() keeps a group's current path
 * while it has not failed, and otherwise picks the lowest-delay live one. mutex_ guards the
 * snapshot, groups and per-path states, while callbacks and sends run outside it.
 */
#include "gelmora/Service/Speed/TsPathWatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Galvent/Tunnel/Base/Q5Protocol.h"
#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Tools/LOG.h"

namespace dispatch = platform::dispatch;

namespace {

std::string pathText(const TsPathObject& p) {
  return p.entrance().ip() + ":" + std::to_string(p.entrance().port()) + " -> " + p.exit().addr();
}

// A path counts as failed from the start only when both its delay and its loss carry the failure
// markers.
bool startProbeFailed(const TsPathObject& p) {
  return p.delay() == TsPathObject::kFailedDelay && p.lost() == TsPathObject::kFailedLost;
}

// Holds one connected, non-blocking UDP socket per path index, made on the first send to that
// index and closed with the prober.
class UdpProber : public TsPathWatch::Prober {
 public:
  ~UdpProber() override {
    for (auto& [index, fd] : sockets_) ::close(fd);
  }

  void send(std::size_t index, const TsPathObject& path) override {
    int fd = socketFor(index, path);
    if (fd < 0) return;
    auto frame = TsPathService::probeFrame(path, TsParams::getUid());
    // Oversized frames are not sent at all; the send itself does not block, raises no SIGPIPE and
    // ignores its result.
    if (frame.size() > Q5Protocol::kHeaderSize + TsPathService::kMaxProbeBody) return;
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Drains every socket until recv fails with no data left. An index is listed once if any of its
  // datagrams has a full header, a first word equal to the bytes received, and a second word equal
  // to the detect-answer code.
  std::vector<std::size_t> answered() override {
    std::vector<std::size_t> out;
    std::uint8_t buf[1500];
    for (auto& [index, fd] : sockets_) {
      bool answer = false;
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        // Any well-framed 301 is an answer; its figures were scored at the start.
        answer = answer || (static_cast<std::size_t>(n) >= Q5Protocol::kHeaderSize &&
                            Q5Protocol::loadU32(buf) == static_cast<std::uint32_t>(n) &&
                            Q5Protocol::loadU32(buf + 4) == Q5Protocol::kDetectAnswer);
      }
      if (answer) out.push_back(index);
    }
    return out;
  }

 private:
  // The cache is keyed by index alone. On failure nothing is cached and -1 is returned, so the
  // next send tries again.
  int socketFor(std::size_t index, const TsPathObject& path) {
    if (auto it = sockets_.find(index); it != sockets_.end()) return it->second;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(path.entrance().port());
    if (path.entrance().port() == 0 ||
        ::inet_pton(AF_INET, path.entrance().ip().c_str(), &addr.sin_addr) != 1)
      return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A connected UDP socket only receives datagrams from that entrance, so answers cannot be
    // credited to the wrong index.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    sockets_[index] = fd;
    return fd;
  }

  std::map<std::size_t, int> sockets_;
};

}  // namespace

std::unique_ptr<TsPathWatch::Prober> TsPathWatch::udpProber() {
  return std::make_unique<UdpProber>();
}

// A null clock falls back to the default clock. A null queue makes a private serial queue that the
// destructor shuts down.
TsPathWatch::TsPathWatch(PathSource paths, std::unique_ptr<Prober> prober, Options options,
                         dispatch::ClockPtr clock, dispatch::QueuePtr queue)
    : source_(std::move(paths)),
      prober_(std::move(prober)),
      options_(options),
      clock_(clock ? std::move(clock) : dispatch::defaultClock()) {
  if (!queue) ownQueue_ = std::make_shared<dispatch::SerialQueue>("path-watch");
  queue_ = queue ? std::move(queue) : ownQueue_;
}

TsPathWatch::~TsPathWatch() {
  // Stopping first means no tick can touch members while they are destroyed.
  stop();
  if (ownQueue_) ownQueue_->shutdown();
}

void TsPathWatch::refreshLocked() {
  TsPathServiceSnapshot s = source_ ? source_() : nullptr;
  // The same snapshot changes nothing. A new one drops every group and resets every state, because
  // their indices refer into the old array.
  if (s == snapshot_) return;
  snapshot_ = std::move(s);
  groups_.clear();
  states_.assign(snapshot_ ? snapshot_->pathArray().size() : 0, PathState{});
  if (!snapshot_) return;
  const auto& paths = snapshot_->pathArray();
  // What the start's probe could not reach has not been seen answering.
  for (std::size_t i = 0; i < paths.size(); ++i) states_[i].failed = startProbeFailed(paths[i]);
}

// Needs a non-null snapshot. With anyState, failed paths compete too. Example: delays 30, 20, 20
// in the group give index 1, since only a strictly smaller delay replaces the best.
std::optional<std::size_t> TsPathWatch::bestLocked(std::int32_t offset, bool anyState) const {
  // The start's scoring: the smallest path delay, the earlier path on a tie.
  const auto& paths = snapshot_->pathArray();
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].exit().flowGroupId() != offset || (!anyState && states_[i].failed)) continue;
    if (!best || paths[i].delay() < paths[*best].delay()) best = i;
  }
  return best;
}

std::optional<TsPathObject> TsPathWatch::pathFor(std::int32_t offset) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  if (!snapshot_) return std::nullopt;
  const auto& paths = snapshot_->pathArray();
  auto [it, added] = groups_.try_emplace(offset);
  Group& g = it->second;
  // A new group starts its dark clock at first use, so darkLimit counts from then.
  if (added) g.lastAnswer = clock_->now();
  if (g.current && !states_[*g.current].failed) return paths[*g.current];
  auto next = bestLocked(offset, false);
  // With no live path in the group, a current path is kept even though it failed. Only a group
  // without one falls back to the best failed path.
  if (!next && g.current) return paths[*g.current];  // nothing better: stay
  if (!next) next = bestLocked(offset, true);
  if (!next) {
    // A group with no paths at all is dropped so it is neither probed nor reported dark.
    groups_.erase(it);
    return std::nullopt;
  }
  if (g.current && *g.current != *next)
    MLOG().INFO("路径无响应，切换 offset=" + std::to_string(offset) + " " +
                    pathText(paths[*g.current]) + " => " + pathText(paths[*next]),
                false);
  g.current = next;
  return paths[*next];
}

// Unlike pathFor, this neither refreshes the snapshot nor switches paths.
std::optional<TsPathObject> TsPathWatch::current(std::int32_t offset) const {
  std::lock_guard lock(mutex_);
  auto it = groups_.find(offset);
  if (!snapshot_ || it == groups_.end() || !it->second.current) return std::nullopt;
  return snapshot_->pathArray()[*it->second.current];
}

// Lock-free and callable from any thread; out-of-range offsets are ignored. tick consumes the flag
// with exchange.
void TsPathWatch::noteAnswer(std::int32_t offset) {
  if (offset >= 0 && offset < tamsel::abi::kPathOffsetCount)
    inbound_[static_cast<std::size_t>(offset)].store(true, std::memory_order_relaxed);
}

// Each path that was failed logs its recovery once.
void TsPathWatch::answeredLocked(std::size_t index) {
  // An answer counts for every equal path, whatever its group.
  const auto& paths = snapshot_->pathArray();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].isEqualToPath(paths[index])) continue;
    if (states_[i].failed) MLOG().INFO("路径恢复响应 " + pathText(paths[i]), false);
    states_[i].misses = 0;
    states_[i].failed = false;
  }
}

void TsPathWatch::tick() {
  std::vector<std::int32_t> repath, dark;
  std::vector<std::pair<std::size_t, TsPathObject>> probes;
  GroupCall onRepath, onDark;
  // Polled before taking the lock, so socket reads do not hold up pathFor.
  const std::vector<std::size_t> answers = prober_->answered();
  {
    std::lock_guard lock(mutex_);
    // The callbacks are copied under the lock and called after it is released, so start can
    // replace them meanwhile.
    onRepath = repath_;
    onDark = dark_;
    refreshLocked();
    if (!snapshot_) return;
    const auto& paths = snapshot_->pathArray();
    const auto now = clock_->now();
    // What was heard now answered a probe that left at the last tick, or came back since: the
    // last tick is when the path was last known to answer.
    const auto heardAt = ticked_ ? lastTick_ : now;
    lastTick_ = now;
    ticked_ = true;
    std::vector<bool> heard(paths.size(), false);
    for (std::size_t i : answers)
      if (i < paths.size()) heard[i] = true;
    for (auto& [offset, g] : groups_) {
      bool in = offset >= 0 && offset < tamsel::abi::kPathOffsetCount &&
                inbound_[static_cast<std::size_t>(offset)].exchange(false);
      // Inbound traffic credits only the group's current path, not its other paths.
      if (in && g.current) heard[*g.current] = true;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (heard[i]) {
        // Misses count only for paths probed last tick. Example with missLimit 3: a path first
        // probed at tick 1 and never heard reaches 3 misses at tick 4 and fails then. The log line
        // comes once, while misses keep growing.
        answeredLocked(i);
      } else if (states_[i].probed && ++states_[i].misses >= options_.missLimit &&
                 !states_[i].failed) {
        states_[i].failed = true;
        MLOG().INFO("路径无响应 " + pathText(paths[i]), false);
      }
      // Cleared for every path; it is set again below only for paths of groups in use.
      states_[i].probed = false;
    }
    for (auto& [offset, g] : groups_) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // Any heard path of the group, not only its current one, moves the dark clock and re-arms
        // the dark report.
        if (paths[i].exit().flowGroupId() == offset && heard[i]) {
          g.lastAnswer = std::max(g.lastAnswer, heardAt);
          g.darkReported = false;
        }
      }
      // A re-path is asked only when a live alternative exists to switch to.
      if (g.current && states_[*g.current].failed && bestLocked(offset, false))
        repath.push_back(offset);
      // Ticks keep to their grid: a quarter interval of leeway keeps a late-woken clock from
      // costing a whole interval more.
      if (!g.darkReported &&
          now - g.lastAnswer + options_.probeInterval / 4 >= options_.darkLimit) {
        // Once reported, a group is not reported dark again until one of its paths is heard.
        g.darkReported = true;
        dark.push_back(offset);
      }
    }
    // Every distinct path of the groups in use, failed ones too: they come back by answering.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!groups_.count(paths[i].exit().flowGroupId())) continue;
      bool same = false;
      // Equal paths are probed once, under the first index. answeredLocked then credits all the
      // equal ones when that index answers.
      for (const auto& [j, p] : probes) same = same || p.isEqualToPath(paths[i]);
      states_[i].probed = true;
      if (!same) probes.emplace_back(i, paths[i]);
    }
  }
  // Run without mutex_ held, so the callbacks may call pathFor or current.
  for (auto offset : repath)
    if (onRepath) onRepath(offset);
  for (auto offset : dark) {
    MLOG().INFO("所有路径无响应 offset=" + std::to_string(offset), true);
    if (onDark) onDark(offset);
  }
  // Answers to these probes are collected at the next tick.
  for (const auto& [i, p] : probes) prober_->send(i, p);
}

// Replaces any earlier timer. The first tick runs at once on the queue, then one runs every
// probeInterval.
void TsPathWatch::start(GroupCall repath, GroupCall dark) {
  {
    std::lock_guard lock(mutex_);
    repath_ = std::move(repath);
    dark_ = std::move(dark);
  }
  timer_.cancel();
  dispatch::RepeatOptions first;
  first.fireImmediately = true;
  timer_ = dispatch::repeating(
      options_.probeInterval, queue_, [this] { tick(); }, first, clock_);
}

void TsPathWatch::stop() {
  timer_.cancel();
  // A tick that already began ends before this returns.
  if (!queue_->isCurrent()) queue_->sync([] {});
}
