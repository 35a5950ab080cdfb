#include "lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "caller.h"
#include "common.h"
#include "parent.h"
#include "platform/kctl/wire.h"

namespace zandrel {

namespace {
// Longer than a load or unload takes: one still waiting after it is stuck.
constexpr unsigned kLockDeadline = 30;
}  // namespace

// The run folder, made when missing and checked, and the lock that lets one load or unload run
// at a time: a second one waits for the first to end (kLockDeadline at most) and then finds the
// filter the first left. The lock file is root's alone in that root-owned folder, so no user can
// take it; its holder removes it, and a waiter that got a file so removed tries again.
int take_run_folder(std::string* lock_path, int* lock_fd, bool for_parent) {
  const std::string run = platform::kctl::wire::run_dir();
  ::mkdir(run.c_str(), 0755);
  struct stat st;
  if (::lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_safe(st))
    return fail("%s: run folder must be a root-owned folder not writable by others", run.c_str());
  *lock_path = run + "/zandrel.lock";
  struct sigaction wake {};
  wake.sa_handler = +[](int) {};  // no SA_RESTART: the wait for the lock ends with EINTR
  ::sigaction(SIGALRM, &wake, nullptr);
  ParentWatch watch(for_parent);
  ::alarm(kLockDeadline);
  int held = -1;
  while (held < 0) {
    int fd = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) break;
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || mine.st_uid != 0) {
      ::close(fd);
      break;
    }
    watch.waits_on(fd, lock_path->c_str());
    if (::flock(fd, LOCK_EX) != 0) {
      watch.waits_on(-1, nullptr);
      ::close(fd);
      break;
    }
    if (::stat(lock_path->c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
        named.st_ino == mine.st_ino) {
      held = fd;
    } else {
      watch.waits_on(-1, nullptr);
      ::close(fd);
    }
  }
  watch.stop();
  ::alarm(0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGALRM, &dfl, nullptr);
  if (held < 0) return fail("%s: another load or unload does not end", lock_path->c_str());
  hold_interrupts();
  hold_messages();
  *lock_fd = held;
  return 0;
}

void release_run_folder(const std::string& lock_path, int lock_fd) {
  ::unlink(lock_path.c_str());
  ::close(lock_fd);
  // Interrupts first: a ^C then also ends a write that the caller's stderr holds.
  release_interrupts();
  release_messages();
}

}  // namespace zandrel
