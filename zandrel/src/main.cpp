// zandrel: set-user-id root loader of the traffic filter daemon.
//   zandrel load <path of tamseld>   starts the sibling tamseld, 0 once its control answers
//                                    (the daemon reports that on a pipe: no polling) and the
//                                    caller may use the filter that answers
//   zandrel unload                   stops it; 1 while a client holds the control; when none
//                                    answers, has the sibling tamseld clean up what a killed one
//                                    left (1 only when that fails)
//   zandrel flushdns1 | flushdns2    flushes the system's DNS caches
// Loads and unloads run one at a time; none signals a process it did not start.
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "platform/kctl/Client.h"
#include "platform/kctl/wire.h"
#include "tamsel/kctl_abi.h"

namespace {

namespace wire = platform::kctl::wire;
constexpr char kSafePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";
// Safety nets only: a start ends as soon as the daemon reports its control answering (or ends),
// a stop as soon as the daemon has exited.
constexpr std::chrono::milliseconds kDeadline{5000};
constexpr std::chrono::milliseconds kStopDeadline{10000};
// Longer than a load or unload takes: one still waiting after it is stuck.
constexpr unsigned kLockDeadline = 30;

int fail(const char* fmt, const char* arg = "") {
  std::fprintf(stderr, "zandrel: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  return 1;
}

// Owned by root and writable by nobody else.
bool root_safe(const struct stat& st) {
  return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Every folder from "/" down to the daemon, and the daemon itself, is opened by descriptor and
// checked on that descriptor: root-owned, not writable by group or others, no symbolic link on
// the way. A user who can rename or replace any component above the daemon could otherwise swap
// the file between our check and the exec.
int open_checked_chain(const std::string& path, int* out_fd) {
  if (path.empty() || path[0] != '/') return fail("%s: not an absolute path", path.c_str());
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open /");
  std::string walked;
  size_t pos = 1;
  while (true) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !root_safe(st)) {
      ::close(fd);
      return fail(
          "%s: every folder on the way must be root-owned and not writable by group or others",
          walked.empty() ? "/" : walked.c_str());
    }
    if (pos >= path.size()) break;
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string name = path.substr(pos, next - pos);
    pos = next + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(fd);
      return fail("%s: '..' not accepted", path.c_str());
    }
    walked += "/" + name;
    bool last = next >= path.size();
    int child =
        ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    ::close(fd);
    if (child < 0) return fail("%s: cannot open (a symbolic link or missing)", walked.c_str());
    fd = child;
    if (last) {
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !root_safe(st)) {
        ::close(fd);
        return fail("%s: must be a root-owned file not writable by group or others",
                    walked.c_str());
      }
      break;
    }
  }
  *out_fd = fd;
  return 0;
}

// The only daemon we start: the tamseld beside this tool. Answers an O_PATH descriptor of it.
int check_daemon_path(const char* arg, int* daemon_fd) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail("cannot find own path");
  self[n] = 0;
  std::string dir = ::dirname(self);
  std::string sibling = dir + "/tamseld";
  struct stat st;
  if (::lstat(arg, &st) != 0) return fail("%s: no such file", arg);
  if (S_ISLNK(st.st_mode)) return fail("%s: refusing a symbolic link", arg);
  char real[PATH_MAX];
  if (!::realpath(arg, real)) return fail("%s: cannot resolve", arg);
  if (sibling != real) return fail("%s: not the tamseld beside zandrel", arg);
  return open_checked_chain(sibling, daemon_fd);
}

bool probe() {
  std::string path;
  if (platform::kctl::resolve(tamsel::abi::kControlName, &path) != 0) return false;
  platform::kctl::Client c;
  return c.connect(path, true) == 0;
}

// A socket connected to the daemon's admin socket, or -1. Without waiting when `nonblocking`.
int connect_admin(bool nonblocking) {
  std::string p = wire::admin_path(wire::run_dir(), tamsel::abi::kControlName);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (p.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      !(nonblocking && errno == EAGAIN)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A daemon listens on the admin socket (a full backlog counts: it listens, busy).
bool admin_listens() {
  int fd = connect_admin(true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One admin command; empty when the daemon does not answer.
std::string admin(const std::string& cmd) {
  int fd = connect_admin(false);
  if (fd < 0) return "";
  std::string out;
  if (::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

pid_t read_pid() {
  std::FILE* f = std::fopen((wire::run_dir() + "/tamseld.pid").c_str(), "r");
  if (!f) return -1;
  long pid = -1;
  if (std::fscanf(f, "%ld", &pid) != 1) pid = -1;
  std::fclose(f);
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// Path of the tamseld beside this tool, or empty.
std::string sibling_daemon() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  return std::string(::dirname(self)) + "/tamseld";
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

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(), at least 0.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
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

// The caller's limits, priorities and signal handling stay behind: this tool, the daemon and its
// cleanup run have fixed ones, so that the caller can neither choose when the root daemon dies
// (SIGXCPU, a data or stack limit it fails under, the OOM killer's first pick) nor starve it.
// Everything a root daemon started at boot would have: no limit but the ones below, nice 0, the
// normal scheduler on every CPU, the default I/O priority, timer slack and OOM score.
bool leave_caller_state() {
  const struct {
    int resource;
    rlim_t value;
  } limits[] = {{RLIMIT_CPU, RLIM_INFINITY},
                {RLIMIT_FSIZE, RLIM_INFINITY},
                {RLIMIT_DATA, RLIM_INFINITY},
                {RLIMIT_STACK, 8 << 20},
                {RLIMIT_CORE, 0},
                {RLIMIT_RSS, RLIM_INFINITY},
                {RLIMIT_NPROC, RLIM_INFINITY},
                {RLIMIT_NOFILE, 65536},
                {RLIMIT_MEMLOCK, RLIM_INFINITY},
                {RLIMIT_AS, RLIM_INFINITY},
                {RLIMIT_LOCKS, RLIM_INFINITY},
                {RLIMIT_SIGPENDING, RLIM_INFINITY},
                {RLIMIT_MSGQUEUE, RLIM_INFINITY},
                {RLIMIT_NICE, 0},
                {RLIMIT_RTPRIO, 0},
                {RLIMIT_RTTIME, RLIM_INFINITY}};
  static_assert(std::size(limits) == RLIMIT_NLIMITS, "every limit has the daemon's value");
  for (const auto& l : limits) {
    struct rlimit r {
      l.value, l.value
    };
    if (::setrlimit(l.resource, &r) == 0) continue;
    // Without CAP_SYS_RESOURCE (some containers) a hard limit cannot be raised, nor one beyond
    // fs.nr_open set: the soft limit goes as far as the hard one lets it.
    if (::getrlimit(l.resource, &r) != 0) return false;
    r.rlim_cur = std::min(l.value, r.rlim_max);
    if (::setrlimit(l.resource, &r) != 0) return false;
  }
  sched_param normal{};
  if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0 || ::setpriority(PRIO_PROCESS, 0, 0) != 0)
    return false;
  int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  bool oom_reset = oom >= 0 && ::write(oom, "0", 1) == 1;
  if (oom >= 0) ::close(oom);
  if (!oom_reset) return false;
  // Only slower, never fatal: as far as the kernel (a cpuset, say) allows.
  cpu_set_t every;
  CPU_ZERO(&every);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &every);
  ::sched_setaffinity(0, sizeof every, &every);
  // The default I/O priority: class "none", level 0 (the value 0). <linux/ioprio.h> is not
  // included: newer versions of it do not compile as C++ (a parameter named `class`).
  constexpr int kIoprioWhoProcess = 1;
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, 0);
  ::prctl(PR_SET_TIMERSLACK, 50000UL, 0, 0, 0);
  ::setgroups(0, nullptr);
  // Default signal handling and an empty mask. SIGCHLD ignored in particular would have the
  // middle process's child reaped at its exit, and its pid free for another process at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  return true;
}

// The sibling tamseld's cleanup run, in the clean state the daemon gets; its exit status.
int run_cleanup() {
  std::string sibling = sibling_daemon();
  if (sibling.empty()) return fail("cannot find own path");
  int daemon_fd = -1;
  if (open_checked_chain(sibling, &daemon_fd) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(daemon_fd);
    return fail("fork failed");
  }
  if (child == 0) {
    if (::chdir("/") != 0) ::_exit(126);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    char* const argv[] = {const_cast<char*>("tamseld"), const_cast<char*>("--cleanup"), nullptr};
    ::execveat(daemon_fd, "", argv, environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(daemon_fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool read_all(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The daemon this run started. Its pid names it for sure only while the middle process, its
// parent, has neither reaped it nor ended (`hold` open): the pidfd is taken then, and is what
// names it afterwards. Without pidfd_open (-1) the middle process stays until the load is decided.
struct Daemon {
  pid_t pid = -1;
  int pidfd = -1;
  int hold = -1;  // the middle process ends once this is closed
  pid_t middle = -1;
};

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

// Starts the daemon detached; `ready_fd` is the write end of a pipe the daemon writes one byte to
// once its control answers (and closes, with everything else, when it ends).
int start_daemon(int daemon_fd, uid_t caller, int ready_fd, Daemon* d) {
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
    if (ready < 0) ::_exit(127);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    // Everything above 2 closes at exec, the daemon's own descriptor included; only the
    // readiness pipe stays, under the number its option names.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::fcntl(ready, F_SETFD, 0) != 0) ::_exit(127);
    std::string ready_text = std::to_string(ready);
    char* const argv[] = {const_cast<char*>("tamseld"),          const_cast<char*>("--allow-uid"),
                          const_cast<char*>(uid.c_str()),        const_cast<char*>("--ready-fd"),
                          const_cast<char*>(ready_text.c_str()), nullptr};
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

enum class Start { kReady, kEnded, kNoAnswer };

// Waits until the daemon reports its control answering (one byte on `fd`) or ends without doing
// so (end of file once every copy of the write end is closed), at most until `deadline`.
Start wait_ready(int fd, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n == 0) return Start::kNoAnswer;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Start::kNoAnswer;
    }
    char byte;
    ssize_t r = ::read(fd, &byte, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r == 1) return Start::kReady;
    return r == 0 ? Start::kEnded : Start::kNoAnswer;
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

// The run folder, made when missing and checked, and the lock that lets one load or unload run
// at a time: a second one waits for the first to end (kLockDeadline at most) and then finds the
// filter the first left. The lock file is root's alone in that root-owned folder, so no user can
// take it; its holder removes it, and a waiter that got a file so removed tries again.
int take_run_folder(std::string* lock_path, int* lock_fd) {
  const std::string run = wire::run_dir();
  ::mkdir(run.c_str(), 0755);
  struct stat st;
  if (::lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_safe(st))
    return fail("%s: run folder must be a root-owned folder not writable by others", run.c_str());
  *lock_path = run + "/zandrel.lock";
  struct sigaction wake {};
  wake.sa_handler = +[](int) {};  // no SA_RESTART: the wait for the lock ends with EINTR
  ::sigaction(SIGALRM, &wake, nullptr);
  ::alarm(kLockDeadline);
  int held = -1;
  while (held < 0) {
    int fd = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) break;
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || mine.st_uid != 0 ||
        ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      break;
    }
    if (::stat(lock_path->c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
        named.st_ino == mine.st_ino)
      held = fd;
    else
      ::close(fd);
  }
  ::alarm(0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGALRM, &dfl, nullptr);
  if (held < 0) return fail("%s: another load or unload does not end", lock_path->c_str());
  *lock_fd = held;
  return 0;
}

void release_run_folder(const std::string& lock_path, int lock_fd) {
  ::unlink(lock_path.c_str());
  ::close(lock_fd);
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

int unload(uid_t caller) {
  std::string lock_path;
  int lock_fd = -1;
  if (take_run_folder(&lock_path, &lock_fd) != 0) return 1;
  int rc = unload_locked(caller);
  release_run_folder(lock_path, lock_fd);
  return rc;
}

int run_tool(const char* path, const char* arg) {
  if (::access(path, X_OK) != 0) return fail("%s not available", path);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::execl(path, path, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything else, as the caller, touching nothing.
  static constexpr std::string_view kUsage =
      "usage: zandrel load <tamseld path> | unload | flushdns1 | flushdns2\n"
      "Loads or unloads the traffic filter daemon (set-user-id root), or flushes DNS caches.\n";
  if (int rc = cli::check(argc, argv, kUsage, {}, true); rc >= 0) return rc;
  // A caller may start us with its standard descriptors closed: what we open must not take their
  // numbers, or the daemon's /dev/null would later replace it.
  while (true) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    if (fd > 2) {
      ::close(fd);
      break;
    }
    ::fcntl(fd, F_SETFD, 0);
  }
  const uid_t caller = ::getuid();
  // The caller's environment is not ours: only a fixed PATH, and the run folder only from root.
  std::string run_dir;
  if (caller == 0) {
    const char* r = std::getenv("TAMSEL_RUN_DIR");
    if (r && *r) run_dir = r;
  }
  ::clearenv();
  ::setenv("PATH", kSafePath, 1);
  if (!run_dir.empty()) ::setenv("TAMSEL_RUN_DIR", run_dir.c_str(), 1);
  ::umask(022);

  std::string cmd = argc > 1 ? argv[1] : "";
  bool ok = (cmd == "load" && argc == 3) ||
            ((cmd == "unload" || cmd == "flushdns1" || cmd == "flushdns2") && argc == 2);
  if (!ok) return cli::print(kUsage, false);
  // Fully root from here on (the tool is set-user-id root).
  if (::setgid(0) != 0 || ::setuid(0) != 0) return fail("needs to run as root (set-user-id)");
  if (!leave_caller_state()) return fail("cannot leave the caller's limits and priorities behind");

  if (cmd == "load") return load(argv[2], caller);
  if (cmd == "unload") return unload(caller);
  if (cmd == "flushdns1") return run_tool("/usr/bin/resolvectl", "flush-caches");
  return run_tool("/usr/sbin/nscd", "--invalidate=hosts");
}
