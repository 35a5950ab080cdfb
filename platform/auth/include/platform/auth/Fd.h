// A file descriptor owned by one scope: closed when it ends, unless released.
#pragma once

#include <unistd.h>

namespace platform::auth {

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

}  // namespace platform::auth
