#include "lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "caller.h"
#include "common.h"
#include "parent.h"
#include "platform/kctl/wire.h"

namespace zandrel {

namespace {
// Longer than a load or unload takes: one still waiting after it is stuck.
constexpr std::chrono::seconds kLockDeadline{30};
// The lock is tried again after this long at first, then after steps growing to kLockStepMax.
constexpr int kLockStepMin = 1;
constexpr int kLockStepMax = 50;

// The file the run folder's path names is `fd`'s: not one its holder took away meanwhile.
bool names_file(const std::string& path, int fd) {
  struct stat mine, named;
  return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 &&
         named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}
}  // namespace

// The run folder, made when missing and checked, and the lock that lets one load or unload run
// at a time: a second one waits for the first to end (kLockDeadline at most) and then finds the
// filter the first left. The lock file is root's alone in that root-owned folder, so no user can
// take it; its holder removes it, and a waiter that got a file so removed tries again.
// The lock is only ever tried without blocking, between waits on the parent's pidfd: a load
// gives up the moment its caller ends, one thread, nothing to order. It gives up only after a try
// that another process's lock refused, so a file it made (a waiter that finds none makes it) is
// then that process's, whose end removes it.
int take_run_folder(std::string* lock_path, int* lock_fd, bool for_parent) {
  const std::string run = platform::kctl::wire::run_dir();
  ::mkdir(run.c_str(), 0755);
  struct stat st;
  if (::lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_safe(st))
    return fail("%s: run folder must be a root-owned folder not writable by others", run.c_str());
  *lock_path = run + "/zandrel.lock";
  const auto deadline = Clock::now() + kLockDeadline;
  int step = kLockStepMin;
  int fd = -1;
  while (true) {
    if (fd < 0) {
      fd = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) break;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (names_file(*lock_path, fd)) {
        hold_interrupts();
        hold_messages();
        *lock_fd = fd;
        return 0;
      }
      // Taken away by its last holder: a new file.
      ::close(fd);
      fd = -1;
      continue;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) break;
    // Held by another, whose end takes the file away.
    const int wait = std::min(step, ms_until(deadline));
    if (for_parent ? wait_parent_end(wait) : (::poll(nullptr, 0, wait), false)) {
      ::close(fd);
      return refuse_ended_parent();
    }
    step = std::min(step * 2, kLockStepMax);
  }
  if (fd >= 0) ::close(fd);
  return fail("%s: another load or unload does not end", lock_path->c_str());
}

void release_run_folder(const std::string& lock_path, int lock_fd) {
  ::unlink(lock_path.c_str());
  ::close(lock_fd);
  // Interrupts first: a ^C then also ends a write that the caller's stderr holds.
  release_interrupts();
  release_messages();
}

}  // namespace zandrel
