// The daemon's start, readiness and stop, and the admin socket it is asked to stop on. Only a
// daemon this run started is ever signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common.h"

namespace zandrel {

// Safety nets only: a start ends as soon as the daemon reports its control answering (or ends),
// a stop as soon as the daemon has exited.
constexpr std::chrono::milliseconds kDeadline{5000};
constexpr std::chrono::milliseconds kStopDeadline{10000};
// The daemon's reply to an admin command.
constexpr std::chrono::milliseconds kAdminDeadline{10000};

// The filter's control answers.
bool probe();
// A daemon listens on the admin socket (a full backlog counts: it listens, busy).
bool admin_listens();
// One admin command; empty when the daemon does not take it in by kAdminDeadline or does not
// answer within kAdminDeadline of its sending (a wait cut short by a signal or a freeze goes on
// until then, and a freeze that outlasts it still leaves one try).
std::string admin(const std::string& cmd);
// The running daemon's pid as this process's pid namespace numbers it: its admin socket's
// listener's, else what the run folder's pid file says; -1 when neither names one.
pid_t read_pid();
// A live root process running the tamseld beside this tool.
bool is_our_tamseld(pid_t pid);

// A descriptor that becomes readable when `pid` exits; -1 with errno ESRCH when it is gone
// already, ENOSYS on kernels without pidfd_open.
int open_pidfd(pid_t pid);
// Waits for the exit of `pid` (watched by `pidfd`, or -1) up to `timeout`; true once it is gone.
bool wait_gone(pid_t pid, int pidfd, std::chrono::milliseconds timeout);

// The sibling tamseld's cleanup run, in the clean state the daemon gets; its exit status.
int run_cleanup();

// The daemon this run started. Its pid names it for sure only while the middle process, its
// parent, has neither reaped it nor ended (`hold` open): the pidfd is taken then, and is what
// names it afterwards. Without pidfd_open (-1) the middle process stays until the load is decided.
struct Daemon {
  pid_t pid = -1;
  int pidfd = -1;
  int hold = -1;  // the middle process ends once this is closed
  pid_t middle = -1;
};

// Starts the daemon detached, serving `caller`; `ready_fd` is the write end of a pipe the daemon
// reports its start on ("1" once its control answers, "0" and why when it does not start; see
// wait_ready) and closes, with everything else, when it ends.
// `tie_fd`: the caller's pidfd the filter lives for (tie_fd_for_start()), or -1.
int start_daemon(int daemon_fd, uid_t caller, int ready_fd, Daemon* d, int tie_fd = -1);
// Lets the middle process end (and reaps it).
void release_middle(Daemon* d);
// Signals the daemon this run started, never another process.
void signal_daemon(const Daemon& d, int sig);

enum class Start { kReady, kEnded, kNoAnswer };
// Waits until the daemon reports its control answering or ends without doing so, at most until
// `deadline`. *why: the reason a daemon that did not start gave, if it gave one.
Start wait_ready(int fd, Clock::time_point deadline, std::string* why);
// Our daemon ended without answering: true when another daemon holds the run folder and its
// control answers by `deadline`.
bool other_daemon_answers(Clock::time_point deadline);

// Root's load by hand (`load --keep`): the filter is tied to no caller and runs until unloaded.
// Every other load ties the filter to the caller's life: it stops once every caller it was
// loaded for has ended and no client is attached.
void keep_loaded(bool keep);
// The pidfd a started daemon gets as --tie-fd: the caller's, or -1 (kept, or no pidfd here).
int tie_fd_for_start();
// The daemon a load started for a caller that has ended meanwhile stops by itself (tied to that
// caller alone, once no client is attached): true once it has gone (waited for up to
// kStopDeadline), false when it was not tied or stays.
bool ended_with_caller();
// A load that found the caller's filter running: the caller is tied to it too ("keep" for a
// kept load). False when that daemon was stopping meanwhile (its exit waited for): start afresh.
bool tie_running();

}  // namespace zandrel
