#pragma once
// Helpers of the widget tests: waiting on a condition with a deadline, capturing log lines.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gelmora/Core/Log.h"

namespace gelmora::ui::test {

// Processes events until `done` holds or `timeoutMs` of real time passes (a guard against hangs,
// not a timer of ours); answers `done()`.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(1);
  }
  return true;
}

// The guard of a wait on the web engine: its processes start slowly on a busy two-core machine.
// A wait ends as soon as what it waits for happens; this only bounds a hang.
inline constexpr int kPageDeadlineMs = 60000;

// Runs the event loop until `done` holds: checked at once (so an event that came before the wait
// is not missed) and each time `sender` emits `signal`, so the wait ends on the event itself.
// Answers false when `timeoutMs` passes first (a guard against hangs) or `sender` goes away.
template <typename Sender, typename Signal>
bool waitOn(const Sender* sender, Signal signal, const std::function<bool()>& done,
            int timeoutMs = kPageDeadlineMs) {
  if (done()) return true;
  QEventLoop loop;
  bool held = false;
  QObject::connect(sender, signal, &loop, [&] {
    if (!held && done()) {
      held = true;
      loop.quit();
    }
  });
  bool gone = false;
  QObject::connect(sender, &QObject::destroyed, &loop, [&] {
    gone = true;
    loop.quit();
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(timeoutMs);
  loop.exec();
  return held || (!gone && done());
}

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    gelmora::setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { gelmora::setLogSink({}); }
  bool contains(const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gelmora::ui::test
