#include "paths.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "common.h"

namespace zandrel {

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

std::string sibling_daemon() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  return std::string(::dirname(self)) + "/tamseld";
}

// `path` with empty and "." components dropped; empty when it is not absolute or has "..".
static std::string plain_absolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  std::string out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string name = path.substr(pos, next - pos);
    pos = next + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return "";
    out += "/" + name;
  }
  return out;
}

int check_daemon_path(const char* arg, int* daemon_fd) {
  std::string sibling = sibling_daemon();
  if (sibling.empty()) return fail("cannot find own path");
  // Compared as text before anything is looked up, with one answer for every refusal: what the
  // caller names is never opened or stat'ed as root, so no answer tells what lies in folders the
  // caller cannot read.
  if (plain_absolute(arg) != sibling) return fail("%s: not the tamseld beside zandrel", arg);
  return open_checked_chain(sibling, daemon_fd);
}

}  // namespace zandrel
