#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "caller.h"
#include "cgroup.h"
#include "parent.h"
#include "paths.h"
#include "platform/kctl/Client.h"
#include "platform/kctl/wire.h"
#include "proc_text.h"
#include "tamsel/kctl_abi.h"

namespace zandrel {

namespace wire = platform::kctl::wire;

// More of the cleanup run's output than it writes: what comes beyond is read and dropped.
constexpr size_t kCleanupOutputMax = 64 * 1024;

bool probe() {
  std::string path;
  if (platform::kctl::resolve(tamsel::abi::kControlName, &path) != 0) return false;
  platform::kctl::Client c;
  return c.connect(path, true) == 0;
}

// One step towards the daemon that waits only on it taking in (a connect on a full backlog, a
// send on a full queue), on blocking `fd` by `deadline`: a wait cut short by a signal or a freeze
// goes on for the time left, and once none is left (a freeze may have outlasted the deadline) the
// step is still tried once without waiting. The step's result (-1 with errno otherwise).
template <typename Step>
static ssize_t step_by(int fd, Clock::time_point deadline, Step step) {
  while (true) {
    const bool waits = platform::kctl::wire::set_time_left(fd, SO_SNDTIMEO, deadline);
    const int flags = waits ? 0 : ::fcntl(fd, F_GETFL);
    if (!waits && (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) return -1;
    const ssize_t rc = step();
    const int error = errno;
    if (!waits) ::fcntl(fd, F_SETFL, flags);
    errno = error;
    // EAGAIN: the time-out, up to a tick before the deadline.
    if (rc >= 0 || !waits || (error != EINTR && error != EAGAIN)) return rc;
  }
}

// A socket connected to the daemon's admin socket, or -1. Without waiting when `deadline` is
// null; else a full backlog is waited on until then.
static int connect_admin(const Clock::time_point* deadline) {
  std::string p = wire::admin_path(wire::run_dir(), tamsel::abi::kControlName);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (p.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (deadline ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  auto connect = [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); };
  if (deadline ? step_by(fd, *deadline, connect) == 0 : connect() == 0) return fd;
  // Without waiting, a full backlog counts: a daemon listens, busy.
  if (!deadline && errno == EAGAIN) return fd;
  ::close(fd);
  return -1;
}

// A daemon listens on the admin socket (a full backlog counts: it listens, busy).
bool admin_listens() {
  int fd = connect_admin(nullptr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One admin command; empty when the daemon does not answer. The connect and the send wait for the
// daemon to take them in up to kAdminDeadline, and the reply's wait starts once the command is
// sent: a caller who may freeze the cgroup root's unload runs in can stop it for longer than a
// deadline before it has asked anything, and the daemon is asked all the same. Every wait cut
// short by a signal or a freeze (EINTR) goes on for the time left, and a reply that came
// meanwhile is taken even once its deadline has passed. Only a daemon silent kAdminDeadline after
// the command is no answer.
std::string admin(const std::string& cmd) {
  const auto taken_by = Clock::now() + kAdminDeadline;
  int fd = connect_admin(&taken_by);
  if (fd < 0) return "";
  std::string out;
  ssize_t sent =
      step_by(fd, taken_by, [&] { return ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL); });
  if (sent == static_cast<ssize_t>(cmd.size())) {
    char buf[256];
    ssize_t n = platform::kctl::wire::recv_by(fd, buf, sizeof buf, Clock::now() + kAdminDeadline);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

pid_t read_pid() {
  // The admin socket's listener, as the kernel names it in this process's pid namespace: a daemon
  // started from inside another (a container's, `unshare --pid`'s) wrote its pid as that
  // namespace numbers it, which here may name any other process. Root's listener only (the run
  // folder is root's alone).
  if (int fd = connect_admin(nullptr); fd >= 0) {
    ucred peer{};
    socklen_t n = sizeof peer;
    const bool named = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) == 0 &&
                       n == sizeof peer && peer.uid == 0 && peer.pid > 1;
    ::close(fd);
    if (named) return peer.pid;
  }
  // None listening (gone, or not yet), or one this namespace cannot see: the file's word, which
  // is_our_tamseld checks before anything rests on it.
  std::FILE* f = std::fopen((wire::run_dir() + "/tamseld.pid").c_str(), "r");
  if (!f) return -1;
  long pid = -1;
  if (std::fscanf(f, "%ld", &pid) != 1) pid = -1;
  std::fclose(f);
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// A live root process running the tamseld beside this tool. Neither a pid nor a name tells: a
// killed daemon's pid may since name any process, and any process may take the name "tamseld".
// Both facts are read from one /proc entry, so they are of one process.
bool is_our_tamseld(pid_t pid) {
  if (pid <= 0) return false;
  struct stat ours;
  std::string sibling = sibling_daemon();
  if (sibling.empty() || ::stat(sibling.c_str(), &ours) != 0) return false;
  int dir = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat exe;
  bool same =
      ::fstatat(dir, "exe", &exe, 0) == 0 && exe.st_dev == ours.st_dev && exe.st_ino == ours.st_ino;
  int status = same ? ::openat(dir, "status", O_RDONLY | O_CLOEXEC) : -1;
  ::close(dir);
  if (status < 0) return false;
  std::FILE* f = ::fdopen(status, "r");
  if (!f) {
    ::close(status);
    return false;
  }
  bool root = false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long real, effective, saved, fs;
    if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &real, &effective, &saved, &fs) == 4) {
      root = real == 0 && effective == 0 && saved == 0 && fs == 0;
      break;
    }
  }
  std::fclose(f);
  return root;
}

// A descriptor that becomes readable when `pid` exits; opened before the daemon is asked to stop,
// so that its exit cannot be missed and its pid cannot meanwhile name another process. -1 with
// errno ESRCH when it is gone already, ENOSYS on kernels without pidfd_open.
int open_pidfd(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits for the exit of `pid` (watched by `pidfd`, or -1 when none could be opened) up to
// `timeout`; true once it is gone. The exit is the event itself where the kernel offers it; an
// older kernel is asked with short, growing steps instead.
bool wait_gone(pid_t pid, int pidfd, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  const auto deadline = Clock::now() + timeout;
  if (pidfd >= 0) {
    while (true) {
      pollfd p{pidfd, POLLIN, 0};
      int n = ::poll(&p, 1, ms_until(deadline));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) break;
    }
  }
  auto step = std::chrono::milliseconds(1);
  while (true) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

int run_cleanup() {
  // It would run under the caller's limits, which could end it half way.
  if (check_daemon_limits() != 0) return 1;
  // Or in a cgroup the caller may freeze or kill, with the lock held.
  if (in_callers_reach())
    return fail("refused: a cleanup run would run in a cgroup the caller may write");
  std::string sibling = sibling_daemon();
  if (sibling.empty()) return fail("cannot find own path");
  int daemon_fd = -1;
  if (open_checked_chain(sibling, &daemon_fd) != 0) return 1;
  // Its output comes to us, not to the caller's stderr, which the caller may stop reading.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(daemon_fd);
    return fail("cannot make a pipe");
  }
  pid_t child = ::fork();
  if (child < 0) {
    ::close(daemon_fd);
    ::close(out[0]);
    ::close(out[1]);
    return fail("fork failed");
  }
  if (child == 0) {
    // Off the caller's terminal: its ^C or ^Z cannot cut the cleanup half way.
    ::setsid();
    if (::chdir("/") != 0) ::_exit(126);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0)
      ::_exit(127);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signals_to_defaults();
    char* const argv[] = {const_cast<char*>("tamseld"), const_cast<char*>("--cleanup"), nullptr};
    ::execveat(daemon_fd, "", argv, environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(daemon_fd);
  ::close(out[1]);
  // Read to its end (it starts nothing that outlives it), so that it never waits on a full pipe.
  std::string text = read_to_end(out[0], kCleanupOutputMax);
  ::close(out[0]);
  write_message(text);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void release_middle(Daemon* d) {
  if (d->hold < 0) return;
  ::close(d->hold);
  d->hold = -1;
  while (::waitpid(d->middle, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Signals the daemon this run started, never another process: through its pidfd, or by pid while
// the middle process still keeps that pid its child's. Nothing otherwise.
void signal_daemon(const Daemon& d, int sig) {
  if (d.pidfd >= 0)
    ::syscall(SYS_pidfd_send_signal, d.pidfd, sig, nullptr, 0);
  else if (d.hold >= 0 && d.pid > 0)
    ::kill(d.pid, sig);
}

// Starts the daemon detached; `ready_fd` is the write end of a pipe the daemon reports its start on
// (see wait_ready) and closes, with everything else, when it ends; `tie_fd`, when not -1, the
// caller's pidfd the filter lives for.
int start_daemon(int daemon_fd, uid_t caller, int ready_fd, Daemon* d, int tie_fd) {
  std::string uid = std::to_string(caller);
  // ids: the daemon's pid, from the middle process. hold: the middle process waits for its end.
  int ids[2], hold[2];
  if (::pipe2(ids, O_CLOEXEC) != 0) return fail("cannot make a pipe");
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ids[0]);
    ::close(ids[1]);
    return fail("cannot make a pipe");
  }
  pid_t child = ::fork();
  if (child == 0) {
    // Detached: own session, no terminal, not our child once the middle process exits.
    ::setsid();
    ::close(ids[0]);
    ::close(hold[1]);
    pid_t daemon = ::fork();
    if (daemon != 0) {
      // The middle process hands the daemon's pid back and, never reaping it, stays until we let
      // go; nothing else of ours stays open in it (the readiness pipe's write end above all).
      (void)!::write(ids[1], &daemon, sizeof daemon);
      ::dup2(hold[0], STDIN_FILENO);
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(daemon < 0 ? 1 : 0);
    }
    ::close(ids[1]);
    ::close(hold[0]);
    if (::chdir("/") != 0) ::_exit(126);
    // Above the standard descriptors, whatever number the pipe got.
    int ready = ::fcntl(ready_fd, F_DUPFD, 3);
    int tie = tie_fd >= 0 ? ::fcntl(tie_fd, F_DUPFD, 3) : -1;
    if (ready < 0 || (tie_fd >= 0 && tie < 0)) ::_exit(127);
    // Never the caller's standard descriptors: the caller could stop reading what the daemon
    // writes, and with that stop the daemon.
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(nul, 1) < 0 || ::dup2(nul, 2) < 0) ::_exit(127);
    // Everything above 2 closes at exec, the daemon's own descriptor included; only the
    // readiness pipe and the caller's pidfd stay, under the numbers their options name.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::fcntl(ready, F_SETFD, 0) != 0 || (tie >= 0 && ::fcntl(tie, F_SETFD, 0) != 0))
      ::_exit(127);
    signals_to_defaults();
    std::string ready_text = std::to_string(ready);
    std::string tie_text = std::to_string(tie);
    char* const argv[] = {
        const_cast<char*>("tamseld"),          const_cast<char*>("--allow-uid"),
        const_cast<char*>(uid.c_str()),        const_cast<char*>("--ready-fd"),
        const_cast<char*>(ready_text.c_str()), tie >= 0 ? const_cast<char*>("--tie-fd") : nullptr,
        const_cast<char*>(tie_text.c_str()),   nullptr};
    ::execveat(daemon_fd, "", argv, environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(ids[1]);
  ::close(hold[0]);
  if (child < 0) {
    ::close(ids[0]);
    ::close(hold[1]);
    return fail("fork failed");
  }
  d->middle = child;
  d->hold = hold[1];
  pid_t pid = -1;
  bool told = read_all(ids[0], &pid, sizeof pid);
  ::close(ids[0]);
  if (!told || pid <= 0) {
    release_middle(d);
    return fail("fork failed");
  }
  d->pid = pid;
  d->pidfd = open_pidfd(pid);
  return 0;
}

// Waits until the daemon reports its control answering ("1" on `fd`) or ends without doing so
// ("0" and why, in one write, or only the end of file once every copy of the write end is
// closed), at most until `deadline`.
Start wait_ready(int fd, Clock::time_point deadline, std::string* why) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n == 0) return Start::kNoAnswer;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Start::kNoAnswer;
    }
    char buf[1100];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Start::kNoAnswer;
    if (r > 0 && buf[0] != '0') return Start::kReady;  // a daemon of an earlier release: any byte
    // Shown to the caller as one line of text, nothing its terminal would take for a control.
    if (r > 1) *why = printable_line(std::string_view(buf + 1, static_cast<size_t>(r - 1)));
    return Start::kEnded;
  }
}

// Our daemon ended without answering: its failure, unless another daemon holds the run folder (its
// admin socket listens: one started other than through this tool, root's own say, which refused
// ours). That one reports to its own starter only, so its control is probed in steps growing from
// 1 to 50 ms until it answers, it goes, or `deadline`.
bool other_daemon_answers(Clock::time_point deadline) {
  auto step = std::chrono::milliseconds(1);
  while (admin_listens()) {
    if (probe()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - Clock::now()));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  return false;
}

namespace {
bool g_keep = false;
}  // namespace

void keep_loaded(bool keep) { g_keep = keep; }

int tie_fd_for_start() { return g_keep ? -1 : parent_pidfd(); }

// One admin command with a descriptor passed along; the reply, or "" when none came.
static std::string admin_with_fd(const char* cmd, int fd) {
  const auto taken_by = Clock::now() + kAdminDeadline;
  int s = connect_admin(&taken_by);
  if (s < 0) return "";
  const wire::FdMessage m(cmd, fd);
  std::string out;
  if (step_by(s, taken_by, [&] { return ::sendmsg(s, m.get(), MSG_NOSIGNAL); }) ==
      static_cast<ssize_t>(m.size())) {
    char buf[64];
    ssize_t n = wire::recv_by(s, buf, sizeof buf, Clock::now() + kAdminDeadline);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

bool ended_with_caller() {
  if (tie_fd_for_start() < 0) return false;
  pid_t pid = read_pid();
  int pidfd = open_pidfd(pid);
  bool gone = is_our_tamseld(pid) && wait_gone(pid, pidfd, kStopDeadline);
  if (pidfd >= 0) ::close(pidfd);
  return gone;
}

bool tie_running() {
  std::string reply;
  const int fd = g_keep ? -1 : parent_pidfd();
  if (g_keep)
    reply = admin("keep");
  else if (fd >= 0)
    reply = admin_with_fd("tie", fd);
  else
    return true;  // no pidfd: the filter lives as it did before ties
  // A daemon of an earlier release knows neither: it lives until it is unloaded.
  if (reply == "0" || reply == "EINVAL") return true;
  // Stopping meanwhile (its last app ended as this load came): waited for, so that this load
  // starts a fresh one.
  pid_t pid = read_pid();
  int pidfd = open_pidfd(pid);
  wait_gone(pid, pidfd, kStopDeadline);
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

}  // namespace zandrel
