#include "load.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "daemon.h"
#include "lock.h"
#include "paths.h"
#include "platform/kctl/wire.h"
#include "tamsel/kctl_abi.h"

namespace zandrel {

namespace {

namespace wire = platform::kctl::wire;

// Owner of a running filter: the uid its control socket belongs to (root's filter serves the
// whole machine). -1 when none runs.
long running_owner() {
  struct stat st;
  std::string sock = wire::socket_path(wire::run_dir(), tamsel::abi::kControlName);
  if (::lstat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  return static_cast<long>(st.st_uid);
}

bool may_use(uid_t caller) {
  long owner = running_owner();
  return caller == 0 || owner < 0 || owner == static_cast<long>(caller);
}

// The answer to a load that found the filter answering: 0 only when the caller may use it.
int answer_running(uid_t caller) {
  return may_use(caller) ? 0 : fail("tamseld is owned by another user");
}

int load_locked(int daemon_fd, uid_t caller) {
  if (probe()) return answer_running(caller);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("cannot make the readiness pipe");
  const auto deadline = Clock::now() + kDeadline;
  Daemon d;
  int started = start_daemon(daemon_fd, caller, pipe_fds[1], &d);
  ::close(pipe_fds[1]);
  if (started != 0) {
    ::close(pipe_fds[0]);
    return 1;
  }
  // The pidfd names the daemon from here on; without one the middle process keeps its pid ours.
  if (d.pidfd >= 0) release_middle(&d);
  Start s = wait_ready(pipe_fds[0], deadline);
  ::close(pipe_fds[0]);
  bool answered =
      s == Start::kReady ? probe() : s == Start::kEnded && other_daemon_answers(deadline);
  // Not left half started; only ours is stopped, never a daemon another run started.
  if (!answered) signal_daemon(d, SIGTERM);
  release_middle(&d);
  if (!answered && !wait_gone(d.pid, d.pidfd, kDeadline) && d.pidfd >= 0) {
    // Stuck before its main loop, where SIGTERM waits unread: killed, and what it had set up
    // removed by the cleanup run.
    signal_daemon(d, SIGKILL);
    if (wait_gone(d.pid, d.pidfd, kDeadline)) run_cleanup();
  }
  if (d.pidfd >= 0) ::close(d.pidfd);
  if (!answered) return fail("tamseld did not answer");
  return answer_running(caller);
}

// Signals nothing: the running daemon is asked to stop on its admin socket, and the pid file only
// says whose exit to wait for.
int unload_locked(uid_t caller) {
  if (!may_use(caller)) return fail("tamseld is owned by another user");
  pid_t pid = read_pid();
  // Watched from before the stop, so that its exit is seen however soon it comes.
  int pidfd = open_pidfd(pid);
  std::string reply = admin("stop");
  if (reply.empty()) {
    if (pidfd >= 0) ::close(pidfd);
    // Not running: a killed one may have left its chains and settings behind.
    if (is_our_tamseld(pid)) return fail("tamseld runs but does not answer");
    return run_cleanup() == 0 ? 0 : fail("cleaning up after tamseld failed");
  }
  bool gone = reply == "0" && wait_gone(pid, pidfd, kStopDeadline);
  if (pidfd >= 0) ::close(pidfd);
  if (reply == "EBUSY") return fail("tamseld is in use");
  if (reply != "0") return fail("tamseld answered %s", reply.c_str());
  return gone ? 0 : fail("tamseld did not end");
}

}  // namespace

int load(const char* arg, uid_t caller) {
  int daemon_fd = -1;
  if (check_daemon_path(arg, &daemon_fd) != 0) return 1;
  std::string lock_path;
  int lock_fd = -1;
  int rc = take_run_folder(&lock_path, &lock_fd);
  if (rc == 0) {
    rc = load_locked(daemon_fd, caller);
    release_run_folder(lock_path, lock_fd);
  }
  ::close(daemon_fd);
  return rc;
}

int unload(uid_t caller) {
  std::string lock_path;
  int lock_fd = -1;
  if (take_run_folder(&lock_path, &lock_fd) != 0) return 1;
  int rc = unload_locked(caller);
  release_run_folder(lock_path, lock_fd);
  return rc;
}

}  // namespace zandrel
