/*
 * Sends log text to one process-wide logger object and gates every line on the current tunnel
 * options: logEnable gates everything, and a per-kind flag gates rule, packet, heartbeat and
 * server-response lines. It also writes one exit-reason file into a container directory named by
 * the options' group and file names, using a temp-file-then-rename write that can be wrapped in an
 * access hook the application sets. Once installed, the terminate handler turns the current
 * exception and a backtrace into such a reason, then chains to the previous handler and aborts.
 * The base logInfo, logWarn and logError discard their text.
 */
#include "Galvent/Logger/GVLogger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Galvent/Models/GVTunnelOptions.h"

namespace fs = std::filesystem;

namespace {
// The logger's state is never destroyed: queue and timer threads log until the process is gone,
// also while exit() runs the static destructors (a flow group's last heartbeat note, say).
struct LoggerState {
  // An atomic shared_ptr lets setLogger and logger() run on different threads without a lock, and
  // each reader holds a strong reference that keeps the logger alive while it writes.
  std::atomic<std::shared_ptr<GVLogger>> logger;
  std::mutex rootMutex;
  std::optional<fs::path> containerRoot;
  // Copied out under rootMutex and called outside it, so a slow hook never holds the mutex.
  GVLogger::ContainerAccess containerAccess;
};
LoggerState& loggerState() {
  static auto* s = new LoggerState();
  return *s;
}
// Set by any non-empty logVPNExitReason, even when no path is known or the write fails; only
// clearExitReasonMark resets it.
std::atomic<bool> gExitReasonWritten{false};
std::terminate_handler gPreviousTerminate = nullptr;

// "logs" passes; "", ".", "..", "a/b" and a name containing NUL fail.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string withNote(std::string_view text, std::string_view note) {
  std::string line(text);
  if (!note.empty()) {
    // A space and a newline separate the packet text from the note; with an empty note the line is
    // the packet alone.
    line += " \n";
    line += note;
  }
  return line;
}

void logRule(std::string_view prefix, std::string_view rule) {
  auto options = GVTunnelOptions::currentOptions();
  // Checked before logger(), which also requires logEnable, so both flags must be on.
  if (!GVFlag(options->logRuleAdd)) return;
  auto logger = GVLogger::logger();
  if (!logger) return;
  // Only the first 255 characters of a rule are kept: a 300-character rule logs the prefix plus
  // 255 characters.
  logger->logInfo(std::string(prefix) + std::string(rule.substr(0, 255)));
}

void logPacket(std::string_view packet, std::string_view note) {
  if (!GVFlag(GVTunnelOptions::currentOptions()->logInterceptPacket)) return;
  if (auto logger = GVLogger::logger()) logger->logInfo(withNote(packet, note));
}

// Write to a fresh temp file beside the target, then rename: readers never see half a reason
// and a planted link at the temp name is refused.
void writeAtomically(const fs::path& target, std::string_view text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The pid suffix gives, for example, "error.txt.tmp.4242". If a file with that name already
  // exists, O_EXCL makes open fail and nothing is written.
  std::string tmp = target.string() + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  // The loop resumes after partial writes; a zero or negative result stops it and marks the write
  // failed.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A failed close also counts as failure, so no rename follows.
  ok = (::close(fd) == 0) && ok;
  // On any failure the temp file is removed and the target keeps its old contents.
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

[[noreturn]] void terminateHandler() {
  GVHandleException(std::current_exception());
  // Aborts even if the previous handler returns.
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}
}  // namespace

void GVLogger::logInfo(const std::string&) {}
void GVLogger::logWarn(const std::string&) {}
void GVLogger::logError(const std::string&) {}

void GVLogger::setLogger(std::shared_ptr<GVLogger> logger) {
  loggerState().logger.store(std::move(logger));
}

std::shared_ptr<GVLogger> GVLogger::logger() {
  // With logging disabled this returns null even when a logger is set, so callers skip building
  // the text.
  if (!GVFlag(GVTunnelOptions::currentOptions()->logEnable)) return nullptr;
  return loggerState().logger.load();
}

void GVLogger::logAddDNSRule(std::string_view ruleText) { logRule("+D ", ruleText); }
void GVLogger::logAddWhiteRule(std::string_view ruleText) { logRule("+W ", ruleText); }
void GVLogger::logAddBlackRule(std::string_view ruleText) { logRule("+B ", ruleText); }

void GVLogger::logOutgoingPacket(std::string_view packet, std::string_view note) {
  logPacket(packet, note);
}
void GVLogger::logIncomingPacket(std::string_view packet, std::string_view note) {
  logPacket(packet, note);
}

void GVLogger::logFlowGroupHeartbeatNote(std::string_view flowGroup, std::string_view note) {
  if (!GVFlag(GVTunnelOptions::currentOptions()->logFlowGroupHeartbeat)) return;
  if (auto logger = GVLogger::logger())
    logger->logInfo(std::string(flowGroup) + " " + std::string(note));
}

void GVLogger::logFlowGroupServerResp(std::string_view flowGroup, std::string_view resp) {
  if (!GVFlag(GVTunnelOptions::currentOptions()->logGameAdapterResp)) return;
  if (auto logger = GVLogger::logger())
    logger->logInfo(std::string(flowGroup) + " " + std::string(resp));
}

void GVLogger::setContainerRoot(fs::path root) {
  LoggerState& s = loggerState();
  std::lock_guard lock(s.rootMutex);
  s.containerRoot = std::move(root);
}

fs::path GVLogger::containerRoot() {
  LoggerState& s = loggerState();
  std::lock_guard lock(s.rootMutex);
  if (s.containerRoot) return *s.containerRoot;
  // Fallback order: an explicitly set root, then XDG_DATA_HOME, then HOME/.local/share, otherwise
  // an empty path, which makes exitReasonPath empty.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share";
  return {};
}

void GVLogger::setContainerAccess(ContainerAccess access) {
  LoggerState& s = loggerState();
  std::lock_guard lock(s.rootMutex);
  s.containerAccess = std::move(access);
}

void GVLogger::withContainerAccess(const std::function<void()>& work) {
  ContainerAccess access;
  {
    LoggerState& s = loggerState();
    std::lock_guard lock(s.rootMutex);
    access = s.containerAccess;
  }
  if (access) {
    access(work);
  } else {
    work();
  }
}

fs::path GVLogger::exitReasonPath() {
  auto options = GVTunnelOptions::currentOptions();
  // A missing name becomes "", which plainName rejects.
  const std::string group = options->groupIdentifier.value_or("");
  const std::string file = options->errorFile.value_or("");
  // Both names come from another process: only plain names, never a way out of the container.
  if (!plainName(group) || !plainName(file)) return {};
  fs::path root = containerRoot();
  if (root.empty()) return {};
  return root / group / file;
}

bool GVLogger::exitReasonWritten() { return gExitReasonWritten.load(); }

void GVLogger::clearExitReasonMark() { gExitReasonWritten = false; }

void GVLogger::logVPNExitReason(std::string_view reason) {
  // An empty reason does nothing at all and leaves the mark unset.
  if (reason.empty()) return;
  gExitReasonWritten = true;
  fs::path target = exitReasonPath();
  if (target.empty()) return;
  withContainerAccess([&] { writeAtomically(target, reason); });
}

void GVLogInfo(const std::string& text) {
  if (auto logger = GVLogger::logger()) logger->logInfo(text);
}
void GVLogWarn(const std::string& text) {
  if (auto logger = GVLogger::logger()) logger->logWarn(text);
}
void GVLogError(const std::string& text) {
  if (auto logger = GVLogger::logger()) logger->logError(text);
}

void GVLoggerInstallUncaughtExceptionHandler() {
  std::terminate_handler previous = std::set_terminate(terminateHandler);
  // Skips recording itself when installed twice, which would otherwise make the handler call
  // itself endlessly.
  if (previous != terminateHandler) gPreviousTerminate = previous;
}

void GVHandleException(std::exception_ptr exception) {
  // Kept for thrown values that are not std::exception.
  std::string description = "unknown exception";
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
  } else {
    description = "terminate without an exception";
  }
  void* frames[64];
  // At most 64 frames. backtrace_symbols returns one malloc'd block, so a single free releases
  // every string.
  int count = ::backtrace(frames, 64);
  std::string stack = "(";
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) {
      stack += "\n    ";
      stack += symbols[i];
    }
    std::free(symbols);
  }
  stack += "\n)";
  GVLogger::logVPNExitReason("Uncaught Exception, description:" + description +
                             ", call stack:" + stack);
}
