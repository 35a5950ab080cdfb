#include "parent.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "common.h"

namespace zandrel {

namespace {
pid_t g_parent = 0;
int g_pidfd = -1;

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
  if (p <= 1) return;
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

bool parent_named() { return g_parent > 1; }

int parent_pidfd() { return g_pidfd; }

// Without a pidfd the pid is enough: an ended parent's children get another one (init or a
// subreaper), so getppid() no longer answers the pid named at start.
bool parent_ended() {
  if (!parent_named()) return false;
  if (g_pidfd >= 0) return readable(g_pidfd, 0);
  return ::getppid() != g_parent;
}

int refuse_ended_parent() { return fail("the caller has ended: nothing loaded"); }

// A thread waits on the pidfd while the main thread sleeps in flock(): the lock offers no
// descriptor to wait on beside it. The mutex orders its end against stop(), so that it never
// ends a process that holds the lock and has started to act.
struct ParentWatch::State {
  std::mutex m;
  bool stopped = false;
  int stop_fd = -1;
  int lock_fd = -1;
  const char* lock_path = nullptr;
  std::thread thread;
};

ParentWatch::ParentWatch(bool active) : state_(nullptr) {
  if (!active || g_pidfd < 0) return;
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return;
  state_ = new State;
  state_->stop_fd = stop_fd;
  // Every signal stays the main thread's: SIGALRM must end its flock(), ^C waits for it.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    state_->thread = std::thread([s = state_] {
      pollfd p[2] = {{g_pidfd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> hold(s->m);
      if (s->stopped || !(p[0].revents & POLLIN)) return;
      // The file may be one this wait made after its last holder took the old one away.
      struct stat mine, named;
      if (s->lock_fd >= 0 && ::flock(s->lock_fd, LOCK_EX | LOCK_NB) == 0 &&
          ::fstat(s->lock_fd, &mine) == 0 && ::stat(s->lock_path, &named) == 0 &&
          named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
        ::unlink(s->lock_path);
      ::_exit(refuse_ended_parent());
    });
  } catch (const std::system_error&) {
    // No thread: the check after the wait still decides.
    ::close(stop_fd);
    delete state_;
    state_ = nullptr;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void ParentWatch::stop() {
  if (state_ == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(state_->m);
    state_->stopped = true;
  }
  uint64_t one = 1;
  if (::write(state_->stop_fd, &one, sizeof one) < 0) {
  }
  state_->thread.join();
  ::close(state_->stop_fd);
  delete state_;
  state_ = nullptr;
}

void ParentWatch::waits_on(int fd, const char* path) {
  if (state_ == nullptr) return;
  std::lock_guard<std::mutex> hold(state_->m);
  state_->lock_fd = fd;
  state_->lock_path = path;
}

ParentWatch::~ParentWatch() { stop(); }

}  // namespace zandrel
