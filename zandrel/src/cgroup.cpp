#include "cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace zandrel {

namespace {

constexpr char kGroup[] = "tamseld";

// The mount point of the cgroup v2 hierarchy's root as this process sees it, or empty. Read from
// our own mount table: a caller cannot give a set-user-id program mounts of its own.
std::string v2_root() {
  std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return "";
  std::string found;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    char root[1024], point[1024];
    if (std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2) continue;
    const char* sep = std::strstr(line, " - ");
    if (!sep || std::strncmp(sep, " - cgroup2 ", 11) != 0) continue;
    // The hierarchy's root itself, at a plain path (no escaped characters).
    if (std::strcmp(root, "/") != 0 || std::strchr(point, '\\')) continue;
    found = point;
    break;
  }
  std::fclose(f);
  return found;
}

// Every file of the cgroup is root's and writable by root alone, as the kernel makes them for
// root's mkdir; one chowned since (delegated) would let its owner reach the daemon.
bool only_root_writes(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !root_safe(st)) return false;
  int copy = ::dup(dir);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !root_safe(st)) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

int leave_caller_cgroup() {
  std::string mount = v2_root();
  if (mount.empty()) {
    std::fprintf(stderr, "zandrel: no cgroup v2 hierarchy: tamseld stays in the caller's cgroup\n");
    return 0;
  }
  int top = ::open(mount.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return fail("%s: cannot open the cgroup v2 hierarchy", mount.c_str());
  // -1: not yet. A few tries cover the cgroup's removal by hand between our steps.
  int rc = -1;
  int error = 0;
  for (int attempt = 0; attempt < 3 && rc < 0; ++attempt) {
    bool made = ::mkdirat(top, kGroup, 0755) == 0 || errno == EEXIST;
    int group = made ? ::openat(top, kGroup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (group >= 0 && !only_root_writes(group)) {
      ::close(group);
      rc = fail("%s/tamseld: a file of that cgroup is not root's alone", mount.c_str());
      break;
    }
    int procs =
        group >= 0 ? ::openat(group, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    // "0" moves the writer, all its threads.
    if (procs >= 0 && ::write(procs, "0", 1) == 1) rc = 0;
    error = errno;
    if (procs >= 0) ::close(procs);
    if (group >= 0) ::close(group);
    if (rc < 0 && (error == EROFS || error == EACCES || error == EPERM)) {
      // A container's read-only or foreign hierarchy: its cgroups are not the caller's to write
      // either, unless its root delegated one.
      std::fprintf(stderr,
                   "zandrel: %s is not writable here: tamseld stays in the caller's cgroup\n",
                   mount.c_str());
      rc = 0;
    }
  }
  ::close(top);
  if (rc < 0) return fail("cannot move into the daemon's cgroup: %s", std::strerror(error));
  return rc;
}

}  // namespace zandrel
