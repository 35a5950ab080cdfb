/*
 * Runs the update helper with elevated rights through platform::auth and presents the run as an
 * asynchronous task. The auth options are kept process-wide under a mutex, and setRootPrivilege
 * turns them into an Authorization that launch and fixOwners need, or they return kNotAuthorized.
 * launch runs the helper to its end and keeps its status. It then starts a 100 ms main-queue timer
 * whose first check stops itself and posts the termination notification. waitUntilExit and
 * checkTaskStatus only copy that stored status.
 */
#include "gelmora/Service/Tools/STPrivilegedTask.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "ChildProcess.h"
#include "platform/auth/Runner.h"
#include "platform/dispatch/Queue.h"
#include "platform/notifications/NotificationCenter.h"

namespace {

std::mutex& optionsMutex() {
  static std::mutex m;
  return m;
}
platform::auth::Options& optionsSlot() {
  static platform::auth::Options o;
  return o;
}

}  // namespace

void STPrivilegedTask::setAuthOptions(platform::auth::Options options) {
  std::lock_guard lock(optionsMutex());
  optionsSlot() = std::move(options);
}

platform::auth::Options STPrivilegedTask::authOptions() {
  std::lock_guard lock(optionsMutex());
  return optionsSlot();
}

STPrivilegedTask::STPrivilegedTask() {
  std::error_code ec;
  // On error, ec is set and the path comes back empty, so cwd_ is empty.
  cwd_ = std::filesystem::current_path(ec).string();
}

STPrivilegedTask::STPrivilegedTask(std::string launchPath) : STPrivilegedTask() {
  setLaunchPath(std::move(launchPath));
}

STPrivilegedTask::STPrivilegedTask(std::string launchPath, std::vector<std::string> arguments)
    : STPrivilegedTask(std::move(launchPath)) {
  setArguments(std::move(arguments));
}

STPrivilegedTask::~STPrivilegedTask() { stopTimer(); }

bool STPrivilegedTask::setRootPrivilege() {
  platform::auth::Options o;
  {
    std::lock_guard lock(optionsMutex());
    // Copied so the authorisation below is obtained without holding the options lock.
    o = optionsSlot();
  }
  // On a thread that works from a copy of the environment (the start-up checks'), the elevator
  // gets that copy too.
  if (const gelmora::child::Environment* env = gelmora::child::ThreadEnvironment::active())
    o.environment = env->entries;
  // A failed attempt also discards any earlier authorization.
  authorization_ = platform::auth::Authorization::obtain(o);
  return authorization_ != nullptr;
}

void STPrivilegedTask::unsetRootPrivilege() { authorization_.reset(); }

int32_t STPrivilegedTask::fixOwners(const std::string& libexecDir) {
  if (!authorization_) return kNotAuthorized;
  platform::auth::RunResult r = authorization_->fixOwners(libexecDir);
  output_ = std::move(r.output);
  // 0 on success, otherwise the runner's error negated.
  return -r.err;
}

int32_t STPrivilegedTask::launch() {
  platform::auth::Options o;
  {
    std::lock_guard lock(optionsMutex());
    o = optionsSlot();
  }
  // Availability is checked before authorization so the two failures give different codes.
  if (!platform::auth::Authorization::available(o)) return kNoPrivilegedExecution;
  if (!authorization_) return kNotAuthorized;
  // The rights cover the update helper only; the runner refuses anything else anyway.
  const auto slash = launchPath_.rfind('/');
  // Example: "/dir/<helper name>" with exactly two arguments passes; a bare name without a slash
  // is refused.
  if (slash == std::string::npos ||
      launchPath_.substr(slash + 1) != platform::auth::kUpdateHelperName || arguments_.size() != 2)
    return -EPERM;
  platform::auth::RunResult r =
      authorization_->runUpdateHelper(launchPath_, arguments_[0], arguments_[1]);
  // Nothing started: no timer is set and isRunning_ stays false.
  if (r.err != 0 && r.pid <= 0) {
    output_ = std::move(r.output);
    return -r.err;
  }
  if (r.err != 0) {
    // Started but could not exec: the child is reaped already; report like a failed tool.
    finishedStatus_ = 127 << 8;
  } else {
    finishedStatus_ = r.status;
  }
  isRunning_ = true;
  pid_ = r.pid;
  output_ = std::move(r.output);
  stopTimer();
  // The timer holds the task weakly: a task dropped by its owner stops being checked.
  std::weak_ptr<STPrivilegedTask> weak;
  try {
    // A task not owned by a shared_ptr gets an empty weak pointer, so owned is false and the timer
    // calls through raw. The destructor's stopTimer ends that timer before raw dangles.
    weak = weak_from_this();
  } catch (...) {
  }
  STPrivilegedTask* raw = this;
  bool owned = !weak.expired();
  timer_ = platform::dispatch::repeating(std::chrono::milliseconds(100),
                                         platform::dispatch::mainQueue(), [weak, raw, owned] {
                                           if (owned) {
                                             if (auto self = weak.lock()) self->checkTaskStatus();
                                           } else {
                                             raw->checkTaskStatus();
                                           }
                                         });
  return 0;
}

void STPrivilegedTask::waitUntilExit() {
  // Does not block: the helper already ended inside launch.
  terminationStatus_ = finishedStatus_;
  isRunning_ = false;
}

void STPrivilegedTask::checkTaskStatus() {
  // The tool has always ended by now: launch runs it to its end.
  terminationStatus_ = finishedStatus_;
  isRunning_ = false;
  stopTimer();
  platform::notifications::NotificationCenter::defaultCenter().post(
      STPrivilegedTaskDidTerminateNotification, this);
}

void STPrivilegedTask::stopTimer() {
  if (timer_.isValid()) timer_.cancel();
  timer_ = {};
}

// Example: the task's address in angle brackets, then the launch path and each argument, each
// after one space.
std::string STPrivilegedTask::description() const {
  char head[64];
  std::snprintf(head, sizeof head, "<STPrivilegedTask: %p>", static_cast<const void*>(this));
  std::string d = head;
  d += " " + launchPath_;
  for (const auto& a : arguments_) d += " " + a;
  return d;
}
