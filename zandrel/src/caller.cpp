#include "caller.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "common.h"

namespace zandrel {

namespace {

constexpr char kSafePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// The terminal sends these to its foreground group whatever the target's uid; a stopped root
// zandrel would hold the run folder's lock for as long as the caller likes.
constexpr int kTerminalStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kInterrupts[] = {SIGINT, SIGQUIT, SIGHUP};

// Each limit's value for the daemon, and the least it can run with. Where a hard limit cannot be
// raised (no CAP_SYS_RESOURCE), one that can end the daemon (SIGXCPU, SIGXFSZ, a failed
// allocation, a stack overflow) must reach its full value; open files and processes only what the
// daemon uses (hosts with a hard open-files limit of 20,000 must still load); the rest are
// harmless lower.
struct Limit {
  int resource;
  const char* name;
  rlim_t value;
  rlim_t need;
};
constexpr rlim_t kInf = RLIM_INFINITY;
constexpr Limit kLimits[] = {
    {RLIMIT_CPU, "CPU time (ulimit -t)", kInf, kInf},
    {RLIMIT_FSIZE, "file size (ulimit -f)", kInf, kInf},
    {RLIMIT_DATA, "data size (ulimit -d)", kInf, kInf},
    {RLIMIT_STACK, "stack size (ulimit -s)", 8 << 20, 8 << 20},
    {RLIMIT_CORE, "core file size", 0, 0},
    {RLIMIT_RSS, "resident set", kInf, 0},
    {RLIMIT_NPROC, "processes (ulimit -u)", kInf, 256},
    {RLIMIT_NOFILE, "open files (ulimit -n)", 65536, 4096},
    {RLIMIT_MEMLOCK, "locked memory", kInf, 0},
    {RLIMIT_AS, "address space (ulimit -v)", kInf, kInf},
    {RLIMIT_LOCKS, "file locks", kInf, 0},
    {RLIMIT_SIGPENDING, "pending signals", kInf, 0},
    {RLIMIT_MSGQUEUE, "message queues", kInf, 0},
    {RLIMIT_NICE, "nice ceiling", 0, 0},
    {RLIMIT_RTPRIO, "real-time priority", 0, 0},
    {RLIMIT_RTTIME, "real-time timeout", kInf, 0},
};
static_assert(std::size(kLimits) == RLIMIT_NLIMITS, "every limit has the daemon's value");

// The first limit the daemon needs that the caller's hard limit keeps from it, or null.
const char* g_missing_limit = nullptr;

void set_mask(int how, const int* sigs, size_t n) {
  sigset_t set;
  sigemptyset(&set);
  for (size_t i = 0; i < n; ++i) sigaddset(&set, sigs[i]);
  ::sigprocmask(how, &set, nullptr);
}

}  // namespace

bool keep_standard_descriptors() {
  while (true) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    if (fd > 2) {
      ::close(fd);
      return true;
    }
    ::fcntl(fd, F_SETFD, 0);
  }
}

void leave_caller_environment(uid_t caller) {
  std::string run_dir;
  if (caller == 0) {
    const char* r = std::getenv("TAMSEL_RUN_DIR");
    if (r && *r) run_dir = r;
  }
  ::clearenv();
  ::setenv("PATH", kSafePath, 1);
  if (!run_dir.empty()) ::setenv("TAMSEL_RUN_DIR", run_dir.c_str(), 1);
  ::umask(022);
}

// The caller's limits, priorities and signal handling stay behind: this tool, the daemon and its
// cleanup run have fixed ones, so that the caller can neither choose when the root daemon dies
// (SIGXCPU, a data or stack limit it fails under, the OOM killer's first pick) nor starve it.
// Everything a root daemon started at boot would have: no limit but the ones above, nice 0, the
// normal scheduler on every CPU, the default I/O priority, timer slack and OOM score.
int leave_caller_state() {
  // First: a stop from the terminal while this runs as root would leave it stopped.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : kTerminalStops) ::sigaction(sig, &ign, nullptr);
  for (const auto& l : kLimits) {
    struct rlimit r {
      l.value, l.value
    };
    if (::setrlimit(l.resource, &r) == 0) continue;
    // Without CAP_SYS_RESOURCE (some containers) a hard limit cannot be raised, nor one beyond
    // fs.nr_open set: the soft limit goes as far as the hard one lets it.
    if (::getrlimit(l.resource, &r) != 0) return fail("cannot read the limits");
    r.rlim_cur = std::min(l.value, r.rlim_max);
    if (::setrlimit(l.resource, &r) != 0) return fail("cannot set the limits");
    if (r.rlim_cur < l.need && !g_missing_limit) g_missing_limit = l.name;
  }
  sched_param normal{};
  int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  bool oom_reset = oom >= 0 && ::write(oom, "0", 1) == 1;
  if (oom >= 0) ::close(oom);
  if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0 ||
      ::setpriority(PRIO_PROCESS, 0, 0) != 0 || !oom_reset)
    return fail("cannot leave the caller's priorities behind");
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
  // Default signal handling and an empty mask but for the terminal's stops. SIGCHLD ignored in
  // particular would have the middle process's child reaped at its exit, and its pid free for
  // another process at once. SIGPIPE ignored: a caller that closes the reading end of our stderr
  // must not end us half way (writes fail instead).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    bool stop = std::find(std::begin(kTerminalStops), std::end(kTerminalStops), sig) !=
                std::end(kTerminalStops);
    ::sigaction(sig, stop || sig == SIGPIPE ? &ign : &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  return 0;
}

int check_daemon_limits() {
  if (!g_missing_limit) return 0;
  return fail(
      "the caller's hard limit on %s is below what tamseld needs, and it cannot be raised here "
      "(no CAP_SYS_RESOURCE): raise it (or leave it as the system set it) and try again",
      g_missing_limit);
}

void hold_interrupts() { set_mask(SIG_BLOCK, kInterrupts, std::size(kInterrupts)); }

void release_interrupts() { set_mask(SIG_UNBLOCK, kInterrupts, std::size(kInterrupts)); }

void signals_to_defaults() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : kTerminalStops) ::sigaction(sig, &dfl, nullptr);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // Ignoring a signal discards it where pending: a ^C typed before the child left the terminal's
  // group would otherwise end it the moment its mask empties.
  for (int sig : kInterrupts) {
    ::sigaction(sig, &ign, nullptr);
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zandrel
