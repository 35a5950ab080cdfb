/*
 * Writes log lines to a console sink or spdlog, and can queue reports that one worker thread posts
 * with the user id and client version in front. State is shared through shared_ptr by the LOG and
 * the worker, so the worker may outlive its LOG. mu guards every field but cancel, and cv wakes
 * the worker for new work and wakes waiters on its progress. Reports are queued only once a uid is
 * set, up to kReportQueueCapacity, after which they are counted as dropped. endReports stops the
 * worker within a time limit; the destructor leaves it detached.
 */
#include "gelmora/Service/Tools/LOG.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "gelmora/General/Helper/TsSystemInformation.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "gelmora/Service/Web/TsHttpHelper.h"
#include "gelmora/Service/Web/TsWebEscape.h"

namespace {

// Function-local statics are built on first use, so console works whatever the order of static
// initialisation.
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
LOG::ConsoleSink& consoleSink() {
  static LOG::ConsoleSink sink;
  return sink;
}

}  // namespace

struct LOG::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;  // (path, text without uid prefix)
  std::optional<std::string> uuid;
  std::string version;
  ReportSender sender;
  std::size_t dropped = 0;
  bool busy = false;
  bool stopping = false;
  bool workerStarted = false;
  bool workerDone = false;
  // Ends the report in flight early at the process's end.
  std::atomic<bool> cancel{false};
  std::thread worker;  // joined by endReports when it ended in time

  void run(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mu);
    for (;;) {
      // stopping wins over a non-empty queue: reports still queued are discarded.
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) {
        workerDone = true;
        cv.notify_all();
        return;
      }
      auto [path, form] = std::move(queue.front());
      queue.pop_front();
      // Read under the lock: the start-up thread may set them while reports run.
      std::optional<std::string> uid = uuid;
      std::string ver = version;
      ReportSender send = sender;
      // busy lets waitForReports tell a report in flight apart from an idle, empty queue.
      busy = true;
      lock.unlock();
      // The uid may have been cleared after queueing; such a report is then dropped.
      if (uid) {
        std::string payload =
            "uid=" + *uid + "&client_version=" + TsWebEscape::urlEscape(ver) + form;
        // Failures are silent and never logged: a failing report must not cause another one.
        if (send) {
          send(path, payload);
        } else {
          // cancel is passed by address so endReports can cut this request short.
          TsHttpHelper::POST_LOG(path, payload, &cancel);
        }
      }
      lock.lock();
      busy = false;
      cv.notify_all();
      (void)self;
    }
  }
};

LOG::LOG() : state_(std::make_shared<State>()) {}

LOG::~LOG() {
  std::thread worker;
  {
    std::lock_guard lock(state_->mu);
    // Queued reports are discarded; only one already being sent may still finish.
    state_->stopping = true;
    worker = std::move(state_->worker);
  }
  state_->cv.notify_all();
  // The worker holds its own reference to the state; a report in flight finishes on its own
  // rather than holding up the owner for the request's time-out.
  if (worker.joinable()) worker.detach();
}

// Returns true when no worker was ever started or it ended within limit. Otherwise the thread
// stays in State unjoined and false is returned.
bool LOG::endReports(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cancel = true;
  state_->cv.notify_all();
  if (!state_->worker.joinable()) return true;
  if (!state_->cv.wait_for(lock, limit, [&] { return state_->workerDone; })) {
    lock.unlock();
    console("the report worker did not end in " + std::to_string(limit.count()) +
            " ms; left to the end");
    return false;
  }
  std::thread worker = std::move(state_->worker);
  lock.unlock();
  worker.join();
  return true;
}

void LOG::console(std::string_view line) {
  // One lock for writes and sink swaps keeps lines from different threads whole and never writes
  // to a sink being replaced.
  std::lock_guard lock(consoleMutex());
  if (consoleSink()) {
    consoleSink()(std::string(line));
  } else {
    spdlog::info("{}", line);
  }
}

void LOG::flushConsole() {
  std::lock_guard lock(consoleMutex());
  if (auto* logger = spdlog::default_logger_raw()) logger->flush();
}

void LOG::setConsoleSink(ConsoleSink sink) {
  std::lock_guard lock(consoleMutex());
  consoleSink() = std::move(sink);
}

void LOG::prepareConsole() {
  ::tzset();
  // Reads the time zone and creates spdlog's default logger ahead of any log call.
  spdlog::default_logger_raw();
}

std::string LOG::reportDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Converted as UTC, which matches the fixed "+0000" in the format.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

void LOG::ERROR(std::string_view text) {
  console("ERROR: " + std::string(text));
  enqueue(kErrorReportPath, text, true);
}

void LOG::INFO(std::string_view text, bool needReport) {
  console("DEBUG: " + std::string(text));
  // Unlike ERROR, this reports only when asked, and without a date.
  if (needReport) enqueue(kInfoReportPath, text, false);
}

void LOG::enqueue(const char* path, std::string_view text, bool withDate) {
  std::string form;
  if (withDate) {
    // Example: INFO "x" with needReport gives the form "&details=x"; the worker puts
    // "uid=...&client_version=..." before it.
    form = "&occur_datetime=" + reportDate(std::chrono::system_clock::now()) + "&error_id=0";
  }
  // The details go in as logged: the service reads them unescaped.
  form += "&details=";
  form += text;
  {
    std::lock_guard lock(state_->mu);
    // Without a user id nothing would be sent; do not queue at all.
    if (!state_->uuid || state_->stopping) return;
    // When the queue is full, the newest report is the one lost.
    if (state_->queue.size() >= kReportQueueCapacity) {
      ++state_->dropped;
      return;
    }
    state_->queue.emplace_back(path, std::move(form));
    // The worker starts once, under the lock, and its lambda owns a reference to State.
    if (!state_->workerStarted) {
      state_->workerStarted = true;
      auto s = state_;
      state_->worker = std::thread([s] { s->run(s); });
    }
  }
  state_->cv.notify_all();
}

// Reads login_data.data.uid, taking a string, or an integer written in decimal. Any other type or
// an empty value leaves the uid and version unchanged.
void LOG::UpdateUserinfo() {
  auto login = TsParamsDirectory::getNSDictionaryValue("login_data");
  if (!login || !login->is_object()) return;
  auto data = login->find("data");
  if (data == login->end() || !data->is_object()) return;
  auto uid = data->find("uid");
  if (uid == data->end()) return;
  std::string text;
  if (uid->is_string()) {
    text = uid->get<std::string>();
  } else if (uid->is_number_integer() || uid->is_number_unsigned()) {
    text = uid->dump();
  } else {
    return;
  }
  if (text.empty()) return;
  setUuid(text);
  setVersion(TsSystemInformation::clientVersion());
  console("uid " + text);
}

std::optional<std::string> LOG::uuid() const {
  std::lock_guard lock(state_->mu);
  return state_->uuid;
}

void LOG::setUuid(std::optional<std::string> value) {
  std::lock_guard lock(state_->mu);
  state_->uuid = std::move(value);
}

std::string LOG::version() const {
  std::lock_guard lock(state_->mu);
  return state_->version;
}

void LOG::setVersion(std::string value) {
  std::lock_guard lock(state_->mu);
  state_->version = std::move(value);
}

void LOG::setReportSender(ReportSender sender) {
  std::lock_guard lock(state_->mu);
  state_->sender = std::move(sender);
}

std::size_t LOG::droppedReports() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

bool LOG::waitForReports(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // True once the queue is empty and nothing is in flight within timeout, false on timeout.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->queue.empty() && !state_->busy; });
}

LOG& MLOG() {
  static LOG* instance = new LOG();  // lives for the whole run, also during static teardown
  return *instance;
}
