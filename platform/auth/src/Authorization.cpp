#include "platform/auth/Authorization.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "Exec.h"
#include "platform/auth/Fd.h"
#include "platform/auth/Runner.h"

extern char** environ;

namespace platform::auth {

namespace {

bool writeAll(int fd, const void* data, size_t len) {
  auto* p = static_cast<const char*>(data);
  bool socket = true;
  while (len > 0) {
    // A channel cut off by its other end fails with EPIPE instead of killing the writer.
    ssize_t n = socket ? ::send(fd, p, len, MSG_NOSIGNAL) : ::write(fd, p, len);
    if (n < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t len) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A frame (its length, then as many bytes) of at most `max` bytes, read by `read(data, len)`,
// which reads exactly `len` bytes or answers false.
template <class Read>
bool readFrameWith(Read&& read, std::string* payload, size_t max) {
  uint32_t len;
  if (!read(&len, 4) || len > max) return false;
  payload->resize(len);
  return read(payload->data(), len);
}

void putU32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

bool getU32(const std::string& in, size_t* pos, uint32_t* v) {
  if (in.size() - *pos < 4) return false;
  std::memcpy(v, in.data() + *pos, 4);
  *pos += 4;
  return true;
}

std::string defaultRunner() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "gelmora-auth-runner";
}

// Reaps `pid` if it ends within `limit`: true once reaped.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int pidfd = pidfdOpen(pid);
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Kernels without process descriptors: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

using Clock = std::chrono::steady_clock;

// How a wait on the runner's channel ended.
enum class Wait { Done, Ended, CalledOff, TimedOut };

// Waits until `fd` has something to read (or reached its end), `cancel` fires or `deadline`
// passes; Done in the first case.
Wait awaitReadable(int fd, const Cancel* cancel, Clock::time_point deadline) {
  for (;;) {
    if (cancel && cancel->cancelled()) return Wait::CalledOff;
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    // A cancel without a descriptor is looked at again every few milliseconds.
    const long long slice = std::min(left, cancel && cancel->fd() < 0 ? 10LL : INT_MAX);
    const int n = ::poll(p, 2, static_cast<int>(slice));
    if (n < 0 && errno != EINTR) return Wait::Ended;
    if (n > 0 && p[0].revents != 0) return Wait::Done;  // data, the end or an error: read says
  }
}

// Reads exactly `len` bytes within the wait's bounds.
Wait readWithin(int fd, void* data, size_t len, const Cancel* cancel, Clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    if (Wait w = awaitReadable(fd, cancel, deadline); w != Wait::Done) return w;
    const ssize_t n = ::read(fd, p, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Wait::Ended;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return Wait::Done;
}

// The runner's greeting: one frame of at most `max` bytes, read within the wait's bounds.
Wait readGreeting(int fd, std::string* payload, size_t max, const Cancel* cancel,
                  Clock::time_point deadline) {
  Wait w = Wait::Done;
  const bool read = readFrameWith(
      [&](void* data, size_t len) {
        w = readWithin(fd, data, len, cancel, deadline);
        return w == Wait::Done;
      },
      payload, max);
  return read || w != Wait::Done ? w : Wait::Ended;  // Done but unread: too long
}

// Two close-on-exec pipes, or none: 0, else the errno of the failure.
int openPipes(int first[2], int second[2]) {
  if (::pipe2(first, O_CLOEXEC) != 0) return errno;
  if (::pipe2(second, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(first[0]);
    ::close(first[1]);
    return e;
  }
  return 0;
}

// The tool's argument vector for execve; the strings stay owned by the caller.
std::vector<char*> toolArgv(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The whole environment a launched tool gets.
char kCleanPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// In a forked child: enters `cwd` and becomes the target; when that fails, the errno goes to the
// parent through `report` and the child ends. A target in a folder is opened here, without
// following a link, checked on its descriptor and run by it, so nothing can be swapped in
// between the check and the exec.
[[noreturn]] void execOrReport(const detail::ExecTarget& target, char* const* argv,
                               char* const* envp, const std::string& cwd, int report) {
  int e = 0;
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) e = errno;
  if (e == 0 && target.dirFd < 0) {
    ::execve(target.path.c_str(), argv, envp);
    e = errno;
  } else if (e == 0) {
    // Not close-on-exec: a script's interpreter reads it through /dev/fd.
    const int fd = ::openat(target.dirFd, target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY);
    struct stat st;
    if (fd < 0) {
      e = errno;
    } else if (::fstat(fd, &st) != 0) {
      e = errno;
    } else if (!S_ISREG(st.st_mode)) {
      e = EACCES;
    } else if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
      e = EPERM;
    } else {
      ::execveat(fd, "", argv, envp, AT_EMPTY_PATH);
      e = errno;
    }
  }
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

namespace wire {

std::string encodeRequest(const Request& request) {
  std::string out;
  putU32(&out, static_cast<uint32_t>(request.verb));
  putU32(&out, static_cast<uint32_t>(request.args.size()));
  for (const auto& a : request.args) {
    putU32(&out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  return out;
}

bool decodeRequest(const std::string& frame, Request* request) {
  size_t pos = 0;
  uint32_t verb, count;
  if (!getU32(frame, &pos, &verb) || verb > static_cast<uint32_t>(Verb::FixOwners)) return false;
  if (!getU32(frame, &pos, &count) || count > Authorization::kMaxArgs) return false;
  std::vector<std::string> args;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len;
    if (!getU32(frame, &pos, &len) || len > frame.size() - pos) return false;
    std::string s = frame.substr(pos, len);
    // exec takes C strings: an embedded zero would silently cut the argument.
    if (s.find('\0') != std::string::npos) return false;
    args.push_back(std::move(s));
    pos += len;
  }
  if (pos != frame.size()) return false;
  request->verb = static_cast<Verb>(verb);
  request->args = std::move(args);
  return true;
}

std::string encodeReply(const RunResult& r) {
  std::string out;
  putU32(&out, static_cast<uint32_t>(r.err));
  putU32(&out, static_cast<uint32_t>(r.pid));
  putU32(&out, static_cast<uint32_t>(r.status));
  putU32(&out, static_cast<uint32_t>(r.output.size()));
  out += r.output;
  return out;
}

bool decodeReply(const std::string& frame, RunResult* r) {
  size_t pos = 0;
  uint32_t err, pid, status, len;
  if (!getU32(frame, &pos, &err) || !getU32(frame, &pos, &pid) || !getU32(frame, &pos, &status) ||
      !getU32(frame, &pos, &len) || len != frame.size() - pos || len > Authorization::kMaxOutput)
    return false;
  r->err = static_cast<int>(err);
  r->pid = static_cast<pid_t>(pid);
  r->status = static_cast<int>(status);
  r->output = frame.substr(pos);
  return true;
}

bool writeFrame(int fd, const std::string& payload) {
  uint32_t len = static_cast<uint32_t>(payload.size());
  return writeAll(fd, &len, 4) && writeAll(fd, payload.data(), payload.size());
}

bool readFrame(int fd, std::string* payload, size_t max) {
  return readFrameWith([fd](void* data, size_t len) { return readAll(fd, data, len); }, payload,
                       max);
}

}  // namespace wire

int checkTool(const std::string& tool) {
  if (tool.empty() || tool[0] != '/') return EINVAL;
  struct stat st;
  if (::stat(tool.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return EPERM;
  return 0;
}

namespace detail {

RunResult runTarget(const ExecTarget& target, const std::vector<std::string>& args,
                    const std::string& cwd, const std::vector<std::string>& env) {
  const std::string& tool = target.path;
  RunResult r;
  int out[2];
  int report[2];  // carries an exec failure's errno back; closed on a successful exec
  if ((r.err = openPipes(out, report)) != 0) return r;
  std::vector<char*> argv = toolArgv(tool, args);
  std::vector<char*> envp{kCleanPath};
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    r.err = errno;
    for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
    return r;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // The tool reads nothing: our standard input may be the runner's request channel.
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    execOrReport(target, argv.data(), envp.data(), cwd, report[1]);
  }
  ::close(null);
  ::close(out[1]);
  ::close(report[1]);
  if (pid < 0) {
    r.err = errno;
    ::close(out[0]);
    ::close(report[0]);
    return r;
  }
  r.pid = pid;
  int e = 0;
  if (readAll(report[0], &e, sizeof e)) r.err = e;
  ::close(report[0]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = Authorization::kMaxOutput - r.output.size();
    r.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(out[0]);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

RunResult launchTarget(const ExecTarget& target, const std::vector<std::string>& args,
                       const std::string& cwd, int appPidfd) {
  const std::string& tool = target.path;
  RunResult r;
  // The app's pidfd under a number known before the fork, named in the arguments.
  const int app = appPidfd >= 0 ? ::fcntl(appPidfd, F_DUPFD_CLOEXEC, 3) : -1;
  if (appPidfd >= 0 && app < 0) return r.err = errno, r;
  std::vector<std::string> all = args;
  if (app >= 0) all.insert(all.end(), {"--app-pidfd", std::to_string(app)});
  // ids: the daemon's pid, from the middle child. report: an exec failure's errno from the
  // daemon, closed unread on a successful exec.
  int ids[2], report[2];
  if ((r.err = openPipes(ids, report)) != 0) {
    if (app >= 0) ::close(app);
    return r;
  }
  std::vector<char*> argv = toolArgv(tool, all);
  char* envp[] = {kCleanPath, nullptr};

  pid_t child = ::fork();
  if (child == 0) {
    // The middle child leaves our session and exits at once, so the daemon is nobody's child
    // to reap and no terminal signal of ours reaches it.
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon != 0) {
      (void)!::write(ids[1], &daemon, sizeof daemon);
      ::_exit(daemon < 0 ? 1 : 0);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    // Nothing of ours (the runner's channel, the app's sockets) may live on in the daemon, but
    // the app's pidfd.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (app >= 0) (void)::fcntl(app, F_SETFD, 0);
    execOrReport(target, argv.data(), envp, cwd, report[1]);
  }
  if (app >= 0) ::close(app);
  ::close(ids[1]);
  ::close(report[1]);
  if (child < 0) {
    r.err = errno;
    ::close(ids[0]);
    ::close(report[0]);
    return r;
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = -1;
  if (!readAll(ids[0], &daemon, sizeof daemon) || daemon <= 0) r.err = ECHILD;
  ::close(ids[0]);
  if (r.err == 0) {
    r.pid = daemon;
    int e = 0;
    if (readAll(report[0], &e, sizeof e)) r.err = e;
  }
  ::close(report[0]);
  return r;
}

}  // namespace detail

RunResult runDirect(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& cwd) {
  return detail::runTarget({-1, tool, {}}, args, cwd);
}

RunResult launchDirect(const std::string& tool, const std::vector<std::string>& args,
                       const std::string& cwd) {
  return detail::launchTarget({-1, tool, {}}, args, cwd);
}

Cancel::Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Cancel::~Cancel() {
  if (fd_ >= 0) ::close(fd_);
}

void Cancel::cancel() {
  if (cancelled_.exchange(true)) return;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

bool Authorization::available(const Options& options) {
  if (::geteuid() == 0 && !options.forceElevation) return true;
  return !options.elevator.empty() && ::access(options.elevator.c_str(), X_OK) == 0;
}

std::unique_ptr<Authorization> Authorization::obtain(const Options& options, int* err) {
  int dummy;
  if (!err) err = &dummy;
  std::unique_ptr<Authorization> a(new Authorization);
  if (::geteuid() == 0 && !options.forceElevation) {
    *err = 0;
    return a;
  }
  if (!available(options)) return *err = ENOENT, nullptr;
  const Cancel* cancel = options.cancel.get();
  // Called off already (the application is ending): no prompt at all.
  if (cancel && cancel->cancelled()) return *err = ECANCELED, nullptr;
  std::string runner = options.runner.empty() ? defaultRunner() : options.runner;
  // The runner gets root: one that someone else could have replaced is never elevated.
  if (int bad = checkTool(runner); bad != 0) return *err = bad == ENOENT ? ENOENT : EPERM, nullptr;
  // One socket for both ways: unlike a pipe, another process of the user cannot open it again
  // through /proc/<pid>/fd (ENXIO), and shutting it down cuts off every descriptor of it at
  // once, wherever it went. The runner reads requests on its standard input and answers on its
  // standard output, both this socket, so the elevator needs nothing beyond its usual three.
  // The process stays dumpable: a program that may trace it can act as it anyway, before the
  // rights as well as with them, and the channel is no longer reachable through /proc.
  // Everything the child needs is made before the fork: between fork and exec it may only make
  // async-signal-safe calls.
  char* argv[] = {const_cast<char*>(options.elevator.c_str()), runner.data(), nullptr};
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = options.environment ? envp.data() : environ;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return *err = errno, nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pair[1], STDIN_FILENO);
    ::dup2(pair[1], STDOUT_FILENO);
    ::execve(options.elevator.c_str(), argv, env);
    ::_exit(127);
  }
  ::close(pair[1]);
  if (pid < 0) {
    *err = errno;
    ::close(pair[0]);
    return nullptr;
  }
  a->runner_pid_ = pid;
  // Taken while the elevator is our child and not reaped: the descriptor names that process and
  // no other, whatever becomes of its number.
  a->runner_pidfd_ = pidfdOpen(pid);
  a->channel_ = pair[0];
  // The runner greets once it runs with the rights; a refused elevation ends without a word. The
  // wait lasts while someone may still answer the prompt, unless it is called off.
  std::string hello;
  const Wait w = readGreeting(a->channel_, &hello, 16, cancel, Clock::now() + options.readyLimit);
  if (w == Wait::CalledOff || w == Wait::TimedOut) {
    a->callOff();
    *err = w == Wait::CalledOff ? ECANCELED : ETIMEDOUT;
    return nullptr;  // the destructor reaps the elevator
  }
  if (w != Wait::Done || hello != "ready") {
    *err = EACCES;
    return nullptr;
  }
  *err = 0;
  return a;
}

RunResult Authorization::runUpdateHelper(const std::string& helper, const std::string& archive,
                                         const std::string& signature) {
  if (runner_pid_ > 0) return send({wire::Verb::UpdateHelper, {archive, signature}});
  RunResult r;
  if ((r.err = checkTool(helper)) != 0) return r;
  return runDirect(helper, {archive, signature}, "/");
}

RunResult Authorization::launchTunnel(const std::string& program,
                                      const std::vector<std::string>& options) {
  if (runner_pid_ > 0) return send({wire::Verb::LaunchTunnel, options});
  RunResult r;
  if ((r.err = checkTool(program)) != 0) return r;
  // The app runs as root and starts the daemon itself: the daemon ends with this process.
  const int self = pidfdOpen(::getpid());
  r = detail::launchTarget({-1, program, {}}, options, "/", self);
  if (self >= 0) ::close(self);
  return r;
}

RunResult Authorization::fixOwners(const std::string& libexecDir) {
  if (runner_pid_ > 0) return send({wire::Verb::FixOwners, {}});
  RunResult r;
  std::string why;
  if ((r.err = fixInstallOwners(libexecDir, ::getuid(), &why)) != 0) r.output = why;
  return r;
}

RunResult Authorization::send(const wire::Request& request) {
  RunResult r;
  if (runner_pid_ <= 0) return r.err = ENOTCONN, r;
  if (request.args.size() > kMaxArgs) return r.err = E2BIG, r;
  std::string req = wire::encodeRequest(request);
  if (req.size() > kMaxMessage) return r.err = E2BIG, r;
  std::string reply;
  if (!wire::writeFrame(channel_, req) || !wire::readFrame(channel_, &reply, kMaxOutput + 16) ||
      !wire::decodeReply(reply, &r)) {
    RunResult gone;
    gone.err = EPIPE;
    return gone;
  }
  return r;
}

void Authorization::callOff() {
  if (runner_pid_ <= 0) return;
  // The elevator runs as the user until the rights are granted and can be ended; once it has
  // become the runner (as root) the signal fails, and the channel's end ends that one.
  if (runner_pidfd_ >= 0)
    (void)::syscall(SYS_pidfd_send_signal, runner_pidfd_, SIGTERM, nullptr, 0);
  else
    ::kill(runner_pid_, SIGTERM);  // our child, not yet reaped: the number is still its own
  if (channel_ >= 0) ::shutdown(channel_, SHUT_RDWR);
}

Authorization::~Authorization() {
  if (channel_ >= 0) {
    // Every holder of the channel loses it here, not only this descriptor: the runner reads
    // the end of its input and ends, and a copy kept by anyone else reaches nobody.
    ::shutdown(channel_, SHUT_RDWR);
    ::close(channel_);
  }
  if (runner_pidfd_ >= 0) ::close(runner_pidfd_);
  if (runner_pid_ <= 0) return;
  // The runner ends at once unless it is still carrying out a request; the rights end here
  // either way, and a runner still busy is reaped once it ends.
  if (!waitForExit(runner_pid_, kRunnerGrace)) {
    const pid_t pid = runner_pid_;
    // A destructor must not throw: without a thread (the user's process limit reached) the
    // runner is left to be reaped with the application.
    try {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace platform::auth
