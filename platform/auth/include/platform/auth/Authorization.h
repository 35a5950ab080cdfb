// Administrator rights for the few things the application needs done as root: run the update
// helper, start the tunnel daemon, fix the owners and modes of the installed tools. As root each
// is done directly; otherwise one elevation (pkexec) starts the sibling runner, which lives as
// long as this object and accepts exactly these requests, acting on its own installation's tools
// (found from its own /proc/self/exe), never on paths named by the application.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::auth {

// Calls off a wait for the rights from another thread (the application is ending): obtain()
// given it ends the elevator it started, and with it the password prompt, and fails with
// ECANCELED; at once, without starting one, when it was called off before.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  // Any thread; for good.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Readable once called off; -1 when no descriptor could be made (a waiter then looks again
  // every few milliseconds).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

struct Options {
  std::string elevator = "/usr/bin/pkexec";  // run by this path, never looked up in PATH
  std::string runner;           // empty: "gelmora-auth-runner" beside the running program
  bool forceElevation = false;  // take the runner path even as root (tests)
  // The elevator's environment ("NAME=value" entries); none: the process's own. A thread that
  // asks while another may change the process's environment passes a copy taken beforehand.
  std::optional<std::vector<std::string>> environment;
  // How long obtain() waits for the rights (someone answering the password prompt): past it the
  // elevator is ended and obtain() fails with ETIMEDOUT.
  std::chrono::milliseconds readyLimit{120000};
  // Calls obtain() off while it waits; none: only readyLimit ends the wait.
  std::shared_ptr<Cancel> cancel;
};

struct RunResult {
  int err = 0;         // 0, or an errno: refused, could not be started, or the runner is gone
  pid_t pid = -1;      // the tool's own process id
  int status = 0;      // its wait status
  std::string output;  // its standard output (bounded); a refusal's reason
};

namespace wire {
// The requests the runner accepts; nothing else is decoded.
enum class Verb : uint32_t {
  UpdateHelper = 0,  // run libexec/gelmora/gelmora-update-helper <archive> <signature>
  LaunchTunnel = 1,  // start libexec/gelmora/galvent-tunnel detached with the app's options
  FixOwners = 2,     // built in: root owner and modes for libexec/gelmora and its tools
};
struct Request {
  Verb verb = Verb::UpdateHelper;
  std::vector<std::string> args;
};
}  // namespace wire

class Authorization {
 public:
  static constexpr std::size_t kMaxMessage = 64 * 1024;
  static constexpr std::size_t kMaxOutput = 1024 * 1024;
  static constexpr std::size_t kMaxArgs = 256;
  // How long dropping the rights waits for the runner to end.
  static constexpr std::chrono::milliseconds kRunnerGrace{1000};

  // Drops the rights: the runner's channel is shut down for every process that holds it, and
  // the runner is waited for at most kRunnerGrace.
  ~Authorization();
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  // None when the rights are refused or no way to get them exists (*err says which: EACCES,
  // ENOENT, or EPERM for a runner that is not owned by root or is writable by others), or when
  // the wait for them was called off (ECANCELED) or ran past its limit (ETIMEDOUT); the elevator
  // started for them (only that one) has then been ended, and the channel shut down.
  static std::unique_ptr<Authorization> obtain(const Options& options, int* err = nullptr);
  // Whether privileged runs are possible at all here: root, or an executable elevator.
  static bool available(const Options& options);

  // Elevated, the runner acts on its own installation and the paths of the tool, the daemon
  // program and the tools' folder are not sent; as root they name what is run or fixed.
  RunResult runUpdateHelper(const std::string& helper, const std::string& archive,
                            const std::string& signature);
  // Starts the daemon detached (own session, stdin and stdout on /dev/null, stderr kept) and
  // returns once it has been executed: pid is the daemon's own. Nothing waits for it.
  RunResult launchTunnel(const std::string& program, const std::vector<std::string>& options);
  RunResult fixOwners(const std::string& libexecDir);

  bool elevated() const { return runner_pid_ > 0; }
  pid_t runnerPid() const { return runner_pid_; }
  // The runner's channel (one socket for requests and replies), for tests that attack it.
  int channel() const { return channel_; }
  // Sends one request as it stands (elevated only; ENOTCONN otherwise).
  RunResult send(const wire::Request& request);

 private:
  Authorization() = default;

  // Ends the elevator (or the runner it became, which may be past our reach: the channel's end
  // ends that one) without waiting; the destructor reaps it.
  void callOff();

  pid_t runner_pid_ = -1;
  int runner_pidfd_ = -1;  // the elevator's process descriptor, taken before anything reaps it
  int channel_ = -1;       // shut down for every holder when the rights end
};

// The checks a tool must pass before it runs as root: absolute path, a regular file owned by root
// and not writable by group or others. 0 or an errno.
int checkTool(const std::string& tool);

// Runs one tool as this process may (the runner's and the root path's common step).
RunResult runDirect(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& cwd);
// Starts one tool detached, as launchTunnel() does, as this process may.
RunResult launchDirect(const std::string& tool, const std::vector<std::string>& args,
                       const std::string& cwd);

namespace wire {
// Request: verb, count, strings. Reply: err, pid, status, output. Each frame is a u32 length and
// its bytes; decoders reject anything out of bounds, unknown verbs and embedded zeros.
std::string encodeRequest(const Request& request);
bool decodeRequest(const std::string& frame, Request* request);
std::string encodeReply(const RunResult& r);
bool decodeReply(const std::string& frame, RunResult* r);
// Whole frames over a descriptor; false on end, error or a length beyond `max`.
bool writeFrame(int fd, const std::string& payload);
bool readFrame(int fd, std::string* payload, std::size_t max);
}  // namespace wire

}  // namespace platform::auth
