#pragma once
// Keeps the filter's flow groups on paths that answer while acceleration runs. It hands out the
// path of a group when the filter asks for one (the best of the measured paths, as the start
// scored them, that has not failed), probes every path of the groups in use once per interval
// (one type-300 frame each, on a socket per path, answers read at the next tick), and counts the
// filter's inbound packet reports of a group as answers of its path. A path that misses
// `missLimit` probes in a row has failed: a group on it is given the next best path that has not,
// through `repath`, and the failed path is not handed out again until a probe saw it answer. When
// no path of a group answered for `darkLimit` (counted from the tick whose probe was last
// answered), `dark` is called once for that group, at the tick that reaches the limit.
//
// Ticks run on a serial queue of the watch, timed by the injectable clock; `repath` and `dark`
// are called there, never while the watch's lock is held.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gelmora/Service/Speed/TsPathService.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timer.h"
#include "tamsel/kctl_abi.h"

class TsPathWatch {
 public:
  struct Options {
    // A probe per path in use every interval.
    std::chrono::milliseconds probeInterval{2000};
    // Probes missed in a row before a path counts as failed: one lost datagram is no failure.
    int missLimit = 2;
    // How long no path of a group may answer before the group is given up.
    std::chrono::milliseconds darkLimit{10000};
  };

  // Sends probes and reports which paths answered. Indices are those of the path list.
  class Prober {
   public:
    virtual ~Prober() = default;
    virtual void send(std::size_t index, const TsPathObject& path) = 0;
    // The indices of the paths whose answers arrived since the last call.
    virtual std::vector<std::size_t> answered() = 0;
  };
  // One connected, non-blocking UDP socket per path, opened on its first probe.
  static std::unique_ptr<Prober> udpProber();

  using PathSource = std::function<TsPathServiceSnapshot()>;
  using GroupCall = std::function<void(std::int32_t offset)>;

  // Ticks run on `queue` when given (tests pass a pumped one), else on a serial queue of its own.
  TsPathWatch(PathSource paths, std::unique_ptr<Prober> prober, Options options,
              platform::dispatch::ClockPtr clock = nullptr,
              platform::dispatch::QueuePtr queue = nullptr);
  // Stops first.
  ~TsPathWatch();
  TsPathWatch(const TsPathWatch&) = delete;
  TsPathWatch& operator=(const TsPathWatch&) = delete;

  // The path the filter is to use for the group: the one in use while it has not failed, else
  // the best one that has not failed, which is then in use. With none left it keeps the one in
  // use; a group not in use yet then gets the best path whatever its state. None when no path
  // belongs to the group. Any thread.
  std::optional<TsPathObject> pathFor(std::int32_t offset);
  // The filter reported a packet that came back for the group. Any thread; only an atomic store.
  void noteAnswer(std::int32_t offset);

  // Starts probing. `repath` must give the filter pathFor(offset) again; `dark` tells that the
  // group's paths stayed silent. Both run on the watch's queue.
  void start(GroupCall repath, GroupCall dark);
  // Stops probing; from any thread but the watch's own queue. No call runs after it returns.
  void stop();

  // The path in use for the group (tests and logs).
  std::optional<TsPathObject> current(std::int32_t offset) const;
  // Runs one tick now, on the calling thread (tests drive ticks through the clock instead).
  void tick();

 private:
  struct PathState {
    int misses = 0;
    bool failed = false;
    bool probed = false;  // a probe left in the last tick
  };
  struct Group {
    std::optional<std::size_t> current;
    platform::dispatch::TimePoint lastAnswer;
    bool darkReported = false;
  };
  // Takes the source's paths; a different snapshot starts over. Caller holds mutex_.
  void refreshLocked();
  std::optional<std::size_t> bestLocked(std::int32_t offset, bool anyState) const;
  void answeredLocked(std::size_t index);

  PathSource source_;
  std::unique_ptr<Prober> prober_;
  Options options_;
  platform::dispatch::ClockPtr clock_;
  std::shared_ptr<platform::dispatch::SerialQueue> ownQueue_;
  platform::dispatch::QueuePtr queue_;

  mutable std::mutex mutex_;
  TsPathServiceSnapshot snapshot_;
  std::vector<PathState> states_;
  std::map<std::int32_t, Group> groups_;
  platform::dispatch::TimePoint lastTick_{};
  bool ticked_ = false;
  GroupCall repath_, dark_;
  platform::dispatch::Timer timer_;
  std::array<std::atomic<bool>, tamsel::abi::kPathOffsetCount> inbound_{};
};
