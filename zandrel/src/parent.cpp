#include "parent.h"

#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common.h"

namespace zandrel {

namespace {
pid_t g_parent = 0;
int g_pidfd = -1;
// Why the parent was not named: getppid()'s answer then (1: init, 0: outside our pid namespace);
// -1 once named.
pid_t g_unnamed = -1;

// The inode number the kernel gives the initial pid namespace (fixed, as the cgroup one's).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;

// This process is in the initial pid namespace, where pid 1 is the machine's init. Told by the
// namespace's own inode, as the cgroup step tells its namespace. Unsure counts as initial: that
// refuses a user's load from pid 1 (the caller may have ended), where the other answer would load
// a filter no caller waits for.
bool in_initial_pid_namespace() {
  struct stat st;
  struct statfs fs;
  if (::stat("/proc/self/ns/pid", &st) != 0 || ::statfs("/proc/self/ns/pid", &fs) != 0 ||
      fs.f_type != NSFS_MAGIC)
    return true;
  return st.st_ino == kInitialPidNamespace;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}
}  // namespace

void name_parent() {
  pid_t p = ::getppid();
  if (p == 0 || (p == 1 && in_initial_pid_namespace())) {
    g_unnamed = p;
    return;
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
  // Still our parent after the open: the pid cannot have been handed to another process between
  // getppid() and pidfd_open(). If it ended meanwhile the pid alone says so.
  if (fd >= 0 && ::getppid() != p) {
    ::close(fd);
    fd = -1;
  }
  g_parent = p;
  g_pidfd = fd;
}

bool parent_named() { return g_parent > 0; }

int parent_pidfd() { return g_pidfd; }

// Without a pidfd the pid is enough: an ended parent's children get another one (init or a
// subreaper), so getppid() no longer answers the pid named at start.
bool parent_ended() {
  if (!parent_named()) return false;
  if (g_pidfd >= 0) return readable(g_pidfd, 0);
  return ::getppid() != g_parent;
}

bool wait_parent_end(int ms) {
  if (parent_named() && g_pidfd >= 0) return readable(g_pidfd, ms);
  ::poll(nullptr, 0, ms);
  return parent_ended();
}

int refuse_ended_parent() {
  if (g_unnamed == 1)
    return fail(
        "the loader's parent is init: its caller ended before it could be named (or init "
        "started it): nothing loaded");
  if (g_unnamed == 0)
    return fail(
        "the caller is outside the loader's pid namespace and cannot be named: nothing "
        "loaded");
  return fail("the caller has ended: nothing loaded");
}

}  // namespace zandrel
