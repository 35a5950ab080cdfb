// Descriptors: one owned by a scope (closed when it ends, unless released), and process
// descriptors (pidfds).
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace platform::auth {

// A file descriptor owned by one scope: closed when it ends, unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// A process descriptor of `pid` (pidfd_open), or -1 with errno set.
inline int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A process descriptor (a pidfd), of a process alive or ended: nothing else is waited on. Its
// link reads so whichever file system the kernel keeps pidfds on, and the kernel takes it as one.
inline bool isPidfd(int fd) {
  char link[64];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
  if (n <= 0 || std::string_view(link, static_cast<size_t>(n)) != "anon_inode:[pidfd]")
    return false;
  return ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0 || errno == ESRCH;
}

}  // namespace platform::auth
