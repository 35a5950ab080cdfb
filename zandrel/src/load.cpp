#include "load.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "daemon.h"
#include "lock.h"
#include "parent.h"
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

// A filter serves the one user who loaded it (root's: every user). Another user's load may take
// over one that no client has used for this long: its app has ended (or crashed, or left it
// loaded), and it would otherwise keep everyone else from loading until a reboot. An app that
// reconnects or reloads on its way comes back well within it.
constexpr long kUnusedMs = 3000;

bool may_use(uid_t caller) {
  long owner = running_owner();
  return caller == 0 || owner < 0 || owner == static_cast<long>(caller);
}

int refuse_owner(long owner, uid_t caller) {
  if (caller != 0) return fail("tamseld is owned by another user");
  // Root is told whose it is: root's unload stops it.
  return fail(
      "tamseld serves uid %s, whose client uses it (owned by another user; unload it first)",
      std::to_string(owner).c_str());
}

// The daemon's "idle" answer: milliseconds without a client, or -1 (one attached, no answer, an
// answer that is no number).
long unused_ms() {
  std::string reply = admin("idle");
  if (reply.empty() || reply.size() > 18) return -1;
  long ms = 0;
  for (char c : reply) {
    if (c < '0' || c > '9') return -1;
    ms = ms * 10 + (c - '0');
  }
  return ms;
}

// Asks the running daemon to stop with `cmd` ("stop", or "end" over its clients) and waits for its
// exit. The reply ("" when none answered); *gone once it ended. *pid: whose exit was waited for.
std::string stop_running(const char* cmd, pid_t* pid, bool* gone) {
  *pid = read_pid();
  // Watched from before the stop, so that its exit is seen however soon it comes.
  int pidfd = open_pidfd(*pid);
  std::string reply = admin(cmd);
  // A daemon of an earlier release knows no "end".
  if (reply == "EINVAL" && std::string(cmd) == "end") reply = admin("stop");
  *gone = reply == "0" && wait_gone(*pid, pidfd, kStopDeadline);
  if (pidfd >= 0) ::close(pidfd);
  return reply;
}

// The running filter is another user's: stopped when no client has used it for kUnusedMs, so
// that this load replaces it (0); else refused. A client that attaches meanwhile gets the stop
// refused ("EBUSY"), and so this load.
int replace_unused(long owner, uid_t caller) {
  if (unused_ms() < kUnusedMs) return refuse_owner(owner, caller);
  pid_t pid = -1;
  bool gone = false;
  std::string reply = stop_running("stop", &pid, &gone);
  if (reply == "EBUSY") return refuse_owner(owner, caller);
  if (!gone) return fail("the unused tamseld of another user did not end");
  return 0;
}

// *ours: the daemon that answers is the one this load started.
int load_locked(int daemon_fd, uid_t caller, bool* ours) {
  if (probe()) {
    long owner = running_owner();
    if (owner < 0 || owner == static_cast<long>(caller)) {
      // The caller is about to attach: its load counts as use, so another user's load cannot
      // replace the filter in the moment between this answer and its client's hello. A daemon of
      // an earlier release knows no "used" (EINVAL); its idle time then runs from its last client.
      if (tie_running()) {
        admin("used");
        return 0;
      }
    } else if (replace_unused(owner, caller) != 0) {
      return 1;
    }
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("cannot make the readiness pipe");
  const auto deadline = Clock::now() + kDeadline;
  Daemon d;
  int started = start_daemon(daemon_fd, caller, pipe_fds[1], &d, tie_fd_for_start());
  ::close(pipe_fds[1]);
  if (started != 0) {
    ::close(pipe_fds[0]);
    return 1;
  }
  // The pidfd names the daemon from here on; without one the middle process keeps its pid ours.
  if (d.pidfd >= 0) release_middle(&d);
  std::string why;
  Start s = wait_ready(pipe_fds[0], deadline, &why);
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
  if (!answered)
    return why.empty() ? fail("tamseld did not answer")
                       : fail("tamseld did not start: %s", why.c_str());
  // Another load may have come first (they wait for each other only at the lock's deadline)
  // or a filter started other than through this tool answers: the caller's only if it is.
  long owner = running_owner();
  if (owner >= 0 && owner != static_cast<long>(caller)) return refuse_owner(owner, caller);
  *ours = s == Start::kReady;
  return 0;
}

// Signals nothing: the running daemon is asked to stop on its admin socket, and the pid file only
// says whose exit to wait for. Root's stop ends the clients' sessions first: root has the last
// word on the machine's one filter. With `only_mine` (the app's way out) a filter that serves
// anyone but the caller stays, root's too: decided here, under the lock, so that no load can
// replace the caller's filter between the check and the stop.
int unload_locked(uid_t caller, bool only_mine) {
  if (!may_use(caller)) return fail("tamseld is owned by another user");
  if (only_mine) {
    long owner = running_owner();
    // A daemon whose control is not there (yet, or any more) cannot be told to be the caller's:
    // it stays too.
    if (owner >= 0 ? owner != static_cast<long>(caller) : admin_listens())
      return fail("tamseld serves uid %s, not the caller: left loaded",
                  owner >= 0 ? std::to_string(owner).c_str() : "unknown");
  }
  pid_t pid = -1;
  bool gone = false;
  std::string reply = stop_running(caller == 0 ? "end" : "stop", &pid, &gone);
  if (reply.empty()) {
    // Not running: a killed one may have left its chains and settings behind.
    if (is_our_tamseld(pid)) return fail("tamseld runs but does not answer");
    return run_cleanup() == 0 ? 0 : fail("cleaning up after tamseld failed");
  }
  if (reply == "EBUSY") return fail("tamseld is in use");
  if (reply != "0") return fail("tamseld answered %s", reply.c_str());
  return gone ? 0 : fail("tamseld did not end");
}

}  // namespace

// A load is for the process that started us (the app): one whose caller has ended loads nothing,
// since no app would ever unload that filter. A user's load from the machine's init has no caller
// left (see name_parent); root's (a service, a detached script) is root's to unload.
int load(const char* arg, uid_t caller) {
  if (!parent_named() && caller != 0) return refuse_ended_parent();
  int daemon_fd = -1;
  if (check_daemon_path(arg, &daemon_fd) != 0) return 1;
  std::string lock_path;
  int lock_fd = -1;
  int rc = take_run_folder(&lock_path, &lock_fd, true);
  if (rc == 0) {
    bool started = false;
    rc = parent_ended() ? refuse_ended_parent() : load_locked(daemon_fd, caller, &started);
    if (rc == 0 && parent_ended()) {
      // Ended during the load: what this load started goes again, under the same lock. A filter
      // that ran before it stays: another of the caller's clients may use it.
      if (!started)
        rc = fail("the caller ended during the load");
      else if (!ended_with_caller() && unload_locked(caller, true) != 0)
        rc = fail("the caller ended during the load; unloading tamseld again failed");
      else
        rc = fail("the caller ended during the load: tamseld unloaded again");
    }
    release_run_folder(lock_path, lock_fd);
  }
  ::close(daemon_fd);
  return rc;
}

int unload(uid_t caller, bool only_mine) {
  std::string lock_path;
  int lock_fd = -1;
  if (take_run_folder(&lock_path, &lock_fd) != 0) return 1;
  int rc = unload_locked(caller, only_mine);
  release_run_folder(lock_path, lock_fd);
  return rc;
}

}  // namespace zandrel
