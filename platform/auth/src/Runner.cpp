#include "platform/auth/Runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Exec.h"
#include "platform/auth/Fd.h"

namespace platform::auth {

namespace {

using platform::auth::Fd;

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Root's, and nobody else can rename or replace what is in it: not writable by group or others,
// or sticky (others may add names, never touch root's).
bool onlyRootChanges(const struct stat& st) {
  return st.st_uid == 0 && (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

// Opens the folder `path` (O_PATH) one component at a time from "/", following no link. Every
// folder above it must be one only root changes; so must the folder itself when `strict`.
int openFolder(const std::string& path, bool strict, std::string* why) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return *why = "/: " + std::string(std::strerror(errno)), -1;
  const auto parts = components(path);
  std::string walked;
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (::fstat(dir.fd, &st) != 0) return *why = walked + ": " + std::strerror(errno), -1;
    const bool last = i == parts.size();
    if ((!last || strict) && !onlyRootChanges(st)) {
      *why = (walked.empty() ? "/" : walked) + ": not root's or writable by others";
      errno = EPERM;
      return -1;
    }
    if (last) return dir.release();
    walked += "/" + parts[i];
    Fd next(::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      const int e = errno;
      *why = walked + ": " + (e == ENOTDIR ? "a link or not a folder" : std::strerror(e));
      errno = e;
      return -1;
    }
    std::swap(dir.fd, next.fd);
  }
}

bool decimal(const std::string& s, unsigned long long max, unsigned long long* out = nullptr) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long v = std::stoull(s);
  if (v > max) return false;
  if (out) *out = v;
  return true;
}

bool hostName(const std::string& s) {
  std::string host = s;
  if (auto colon = s.rfind(':'); colon != std::string::npos) {
    if (!decimal(s.substr(colon + 1), 65535)) return false;
    host = s.substr(0, colon);
  }
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return host.find("..") == std::string::npos;
}

std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The container root: below the owner's home, or a folder of the owner's own (a data folder
// kept elsewhere), reached without following a link.
std::optional<std::string> checkContainer(const std::string& path, uid_t owner) {
  if (!plainAbsolutePath(path)) return "--container-root: not a plain absolute path";
  if (const passwd* pw = ::getpwuid(owner); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    const std::string home = withoutTrailingSlash(pw->pw_dir);
    if (home != "/" && path.rfind(home + "/", 0) == 0) return std::nullopt;
  }
  std::string why;
  Fd dir(openFolder(path, false, &why));
  struct stat st;
  if (dir.fd >= 0 && ::fstat(dir.fd, &st) == 0 && st.st_uid == owner) return std::nullopt;
  return "--container-root: neither in the home of uid " + std::to_string(owner) +
         " nor a folder of its own";
}

// Far above any tool we ship: the copy below is written as root, past the user's quota, so a
// file of the user's own must not make it fill the disk.
constexpr off_t kMaxToolBytes = off_t{256} << 20;

// Whether anyone but root may have opened the file for writing: a descriptor opened then keeps
// writing to it whatever its owner and mode become.
bool othersMayHaveWritten(const struct stat& st) {
  return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH));
}

// Copies `in` to `out` up to its end; EFBIG past kMaxToolBytes.
int copyContents(int in, int out) {
  char buf[65536];
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    total += n;
    if (total > kMaxToolBytes) return EFBIG;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// The names in the folder `dir` that start with `prefix`.
std::vector<std::string> namesStartingWith(int dir, const std::string& prefix) {
  std::vector<std::string> names;
  const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!list) {
    if (listFd >= 0) ::close(listFd);
    return names;
  }
  while (const dirent* e = ::readdir(list))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
  ::closedir(list);
  return names;
}

// Puts a root-owned copy of the tool `name` (checked as `st`) in its place in the folder `dir`
// with `mode`: a new file, so that a descriptor someone opened on the old one for writing no
// longer reaches the tool. The copy is made unnamed (O_TMPFILE; else under a private name),
// owned and moded, synced, linked under a private name and renamed over the tool: the tool's
// name always holds a whole file, the old one or the copy. 0 or an errno, with the reason.
int replaceWithRootCopy(int dir, const std::string& name, const struct stat& st, mode_t mode,
                        std::string* why) {
  Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (in.fd < 0 || ::fstat(in.fd, &now) != 0) {
    const int e = errno;
    *why = std::strerror(e);
    return e;
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return *why = "replaced while being fixed", EAGAIN;
  // Only root can add names to the folder: a private name there is a copy a killed fix left
  // (whole, with the tool's mode: an old loader stays set-user-id root), removed now.
  const std::string privatePrefix = "." + name + ".fix-";
  for (const std::string& left : namesStartingWith(dir, privatePrefix))
    ::unlinkat(dir, left.c_str(), 0);
  const std::string hidden = privatePrefix + std::to_string(::getpid());
  bool named = false;
  Fd out(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700));
  if (out.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    out.fd =
        ::openat(dir, hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0700);
    named = true;
  }
  if (out.fd < 0) {
    const int e = errno;
    *why = std::string("copy: ") + std::strerror(e);
    return e;
  }
  int e = copyContents(in.fd, out.fd);
  // Owner first: a change of owner clears the set-user-id bit.
  if (!e && (::fchown(out.fd, 0, 0) != 0 || ::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0))
    e = errno;
  if (!e && !named && ::linkat(out.fd, "", dir, hidden.c_str(), AT_EMPTY_PATH) != 0) {
    // Without AT_EMPTY_PATH's capability the descriptor's own inode through /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) e = errno;
  }
  if (!e && ::renameat(dir, hidden.c_str(), dir, name.c_str()) != 0) e = errno;
  if (e) {
    ::unlinkat(dir, hidden.c_str(), 0);
    *why = std::string("copy: ") + std::strerror(e);
    return e;
  }
  Fd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) {
    e = errno;
    *why = std::string("sync: ") + std::strerror(e);
  }
  return e;
}

}  // namespace

int chmodDescriptor(int fd, mode_t mode) {
#ifdef SYS_fchmodat2
  const long sys = SYS_fchmodat2;
#else
  const long sys = 452;
#endif
  if (::syscall(sys, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
  // Older kernels: the descriptor's own inode through /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), mode) == 0 ? 0 : errno;
}

bool plainAbsolutePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > 4096 ||
      path.find('\0') != std::string::npos)
    return false;
  if (path.size() > 1 && path.back() == '/') return false;
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return path.size() > 1;
}

std::optional<Install> installOfRunner(const std::string& runnerPath) {
  const std::string tail = "/libexec/gelmora/";
  const size_t slash = runnerPath.rfind('/');
  if (!plainAbsolutePath(runnerPath) || slash == std::string::npos || slash + 1 < tail.size() ||
      runnerPath.compare(slash + 1 - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  Install in;
  in.libexec = runnerPath.substr(0, slash);
  const std::string prefix = runnerPath.substr(0, slash + 1 - tail.size());
  in.share = prefix + "/share/gelmora";
  return in;
}

int channelPeerPidfd(int channel) {
#ifndef SO_PEERPIDFD
  constexpr int SO_PEERPIDFD = 77;  // Linux 6.5
#endif
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(channel, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0)
    return pidfd;
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return -1;
  pidfd = pidfdOpen(cred.pid);
  if (pidfd < 0) return -1;
  // The app's end still open after the open: the app was alive then, and its pid its own.
  pollfd p{channel, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

uid_t callerUid(const char* pkexecUid) {
  unsigned long long v = 0;
  if (pkexecUid && decimal(pkexecUid, static_cast<uid_t>(-2), &v)) return static_cast<uid_t>(v);
  return ::getuid();
}

std::optional<std::string> checkTunnelOptions(const std::vector<std::string>& options,
                                              const Install& install, uid_t caller) {
  if (options.size() % 2 != 0) return "an option without its value";
  std::vector<std::string> seen;
  bool control = false, owner = false;
  for (size_t i = 0; i < options.size(); i += 2) {
    const std::string& flag = options[i];
    const std::string& value = options[i + 1];
    for (const auto& s : seen)
      if (s == flag) return flag + ": given twice";
    seen.push_back(flag);
    if (flag == "--control") {
      const std::string folder = install.runFolder + "/";
      const std::string name = value.rfind(folder, 0) == 0 ? value.substr(folder.size()) : "";
      const std::string suffix = ".sock";
      if (name.size() <= suffix.size() || name.size() > 108 || name.front() == '.' ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "0123456789._-") != std::string::npos)
        return "--control: not a socket name in " + install.runFolder;
      // The run folder is every user's: a name of another user's would let this daemon take
      // that user's place.
      const std::string own = std::to_string(caller) + "-";
      if (name.rfind(own, 0) != 0)
        return "--control: not a socket of the user who asked (" + install.runFolder + "/" + own +
               "<id>.sock)";
      control = true;
    } else if (flag == "--owner-uid") {
      unsigned long long v = 0;
      if (!decimal(value, static_cast<uid_t>(-2), &v) || static_cast<uid_t>(v) != caller)
        return "--owner-uid: not the uid of the user who asked (" + std::to_string(caller) + ")";
      owner = true;
    } else if (flag == "--container-root") {
      if (auto why = checkContainer(value, caller)) return why;
    } else if (flag == "--resources") {
      if (withoutTrailingSlash(value) != install.share)
        return "--resources: not the installation's " + install.share;
    } else if (flag == "--mark" || flag == "--table") {
      if (!decimal(value, UINT32_MAX)) return flag + ": not an integer";
    } else if (flag == "--dns-config") {
      if (value != "resolved" && value != "resolv.conf" && value != "none")
        return "--dns-config: not resolved, resolv.conf or none";
    } else if (flag == "--log-host") {
      if (!hostName(value)) return "--log-host: not a host name";
    } else {
      return "\"" + flag + "\": not an option the application uses";
    }
  }
  if (!control) return "--control missing";
  if (!owner) return "--owner-uid missing";
  return std::nullopt;
}

std::optional<std::string> checkRequest(const wire::Request& request, const Install& install,
                                        uid_t caller) {
  switch (request.verb) {
    case wire::Verb::UpdateHelper:
      if (request.args.size() != 2 || !plainAbsolutePath(request.args[0]) ||
          !plainAbsolutePath(request.args[1]))
        return std::string(kUpdateHelperName) +
               ": expected exactly two plain absolute paths (archive, signature)";
      return std::nullopt;
    case wire::Verb::LaunchTunnel:
      if (auto why = checkTunnelOptions(request.args, install, caller))
        return std::string(kTunnelName) + ": " + *why;
      return std::nullopt;
    case wire::Verb::FixOwners:
      if (!request.args.empty()) return std::string("owner fix: takes no arguments");
      return std::nullopt;
  }
  return std::string("unknown request");
}

RunResult serve(const wire::Request& request, const Install& install, uid_t caller, int appPidfd) {
  RunResult r;
  if (auto why = checkRequest(request, install, caller)) {
    r.err = EPERM;
    r.output = "refused: " + *why;
    return r;
  }
  std::string why;
  if (request.verb == wire::Verb::FixOwners) {
    if ((r.err = fixInstallOwners(install.libexec, caller, &why)) != 0)
      r.output = "refused: " + why;
    return r;
  }
  Fd dir(openFolder(install.libexec, true, &why));
  if (dir.fd < 0) {
    r.err = errno ? errno : EPERM;
    r.output = "refused: " + why;
    return r;
  }
  const bool helper = request.verb == wire::Verb::UpdateHelper;
  const std::string name = helper ? kUpdateHelperName : kTunnelName;
  detail::ExecTarget target{dir.fd, install.libexec + "/" + name, name};
  // Checked here so that a refused tool starts no process at all; the child checks again on
  // the descriptor it runs.
  struct stat st {};
  const bool found = ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int e = found ? 0 : errno;
  if (!found || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    r.err = !found ? e : S_ISLNK(st.st_mode) ? ELOOP : EPERM;
    r.output = "refused: " + target.path + ": " +
               (!found                ? std::string(std::strerror(e))
                : S_ISLNK(st.st_mode) ? std::string("a link")
                                      : std::string("not a root-owned regular file others "
                                                    "cannot write"));
    return r;
  }
  // The helper reads the caller's files with the caller's rights, so it learns who asked.
  r = helper
          ? detail::runTarget(target, request.args, "/", {"PKEXEC_UID=" + std::to_string(caller)})
          : detail::launchTarget(target, request.args, "/", appPidfd);
  if (r.err != 0)
    r.output = "refused: " + target.path + ": " +
               (r.err == ELOOP ? std::string("a link") : std::strerror(r.err));
  return r;
}

std::vector<std::string> oldLoadersBeside(const std::string& libexecDir, bool clear) {
  std::vector<std::string> found;
  const std::string tail = "/libexec/gelmora";
  if (!plainAbsolutePath(libexecDir) || libexecDir.size() <= tail.size() ||
      libexecDir.compare(libexecDir.size() - tail.size(), tail.size(), tail) != 0)
    return found;
  const std::string prefix = libexecDir.substr(0, libexecDir.size() - tail.size());
  const size_t slash = prefix.rfind('/');
  const std::string parent = slash == 0 ? "/" : prefix.substr(0, slash);
  std::string why;
  Fd top(openFolder(parent, true, &why));
  if (top.fd < 0) return found;
  for (const std::string& entry : namesStartingWith(top.fd, kUpdateStagingPrefix)) {
    const std::string folder = (parent == "/" ? "" : parent) + "/" + entry + tail;
    // The tree's folders only root changes, reached without following a link.
    Fd tools(openFolder(folder, true, &why));
    if (tools.fd < 0) continue;
    Fd loader(::openat(tools.fd, kLoaderName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (loader.fd < 0 || ::fstat(loader.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        !(st.st_mode & (S_ISUID | S_ISGID)))
      continue;
    found.push_back(folder + "/" + kLoaderName);
    if (clear) chmodDescriptor(loader.fd, st.st_mode & 0777);
  }
  return found;
}

int fixInstallOwners(const std::string& libexecDir, uid_t caller, std::string* why) {
  if (!plainAbsolutePath(libexecDir)) return *why = libexecDir + ": not a plain path", EINVAL;
  const size_t slash = libexecDir.rfind('/');
  const std::string parent = slash == 0 ? "/" : libexecDir.substr(0, slash);
  const std::string name = libexecDir.substr(slash + 1);
  Fd up(openFolder(parent, true, why));
  if (up.fd < 0) return errno ? errno : EPERM;
  Fd dir(::openat(up.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    const int e = errno;
    *why = libexecDir + ": " + (e == ENOTDIR ? "a link or not a folder" : std::strerror(e));
    return e;
  }
  // Removing a set-user-id bit left behind takes nothing from anyone: done whatever follows.
  oldLoadersBeside(libexecDir, true);
  // Someone else's folder could hold anything by now: it is never made root's, nor are the
  // files in it made set-user-id.
  struct stat folder;
  if (::fstat(dir.fd, &folder) != 0) {
    const int e = errno;
    *why = libexecDir + ": " + std::strerror(e);
    return e;
  }
  if (folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH))) {
    *why = libexecDir + ": not root's or writable by others";
    return EPERM;
  }
  // Everything checked before anything changes.
  struct Tool {
    std::string name;
    int fd;
    mode_t mode;
    struct stat st;
  };
  std::vector<Tool> tools;
  auto closeAll = [&tools] {
    for (auto& t : tools) ::close(t.fd);
  };
  for (const char* tool : kInstalledTools) {
    const std::string path = libexecDir + "/" + tool;
    const int fd = ::openat(dir.fd, tool, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const bool required =
        std::strcmp(tool, kLoaderName) == 0 || std::strcmp(tool, kFilterDaemonName) == 0;
    if (fd < 0 && errno == ENOENT && !required) continue;
    if (fd < 0) {
      const int e = errno;
      closeAll();
      *why = path + ": " + std::strerror(e);
      return e;
    }
    tools.push_back(
        {tool, fd, static_cast<mode_t>(std::strcmp(tool, kLoaderName) == 0 ? 04755 : 0755), {}});
    struct stat& st = tools.back().st;
    int e = 0;
    if (::fstat(fd, &st) != 0) {
      e = errno;
      *why = path + ": " + std::strerror(e);
    } else if (S_ISLNK(st.st_mode)) {
      e = ELOOP;
      *why = path + ": a link";
    } else if (!S_ISREG(st.st_mode)) {
      e = EACCES;
      *why = path + ": not a regular file";
    } else if (st.st_nlink != 1) {
      // A hard link would carry the change to a file elsewhere.
      e = EMLINK;
      *why = path + ": has other links";
    } else if (st.st_uid != 0 && st.st_uid != caller) {
      // Its owner wrote what is in it: made root's, it would run as root.
      e = EPERM;
      *why = path + ": owned by another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (e) {
      closeAll();
      return e;
    }
  }
  int e = 0;
  if (::fchownat(dir.fd, "", 0, 0, AT_EMPTY_PATH) != 0 ||
      (e = chmodDescriptor(dir.fd, 0755)) != 0) {
    e = e ? e : errno;
    *why = libexecDir + ": " + std::strerror(e);
    closeAll();
    return e;
  }
  for (const auto& t : tools) {
    if (othersMayHaveWritten(t.st)) {
      // Changed in place, it would stay open to whoever holds it for writing: root's is a copy.
      std::string reason;
      if ((e = replaceWithRootCopy(dir.fd, t.name, t.st, t.mode, &reason)) != 0) {
        *why = libexecDir + "/" + t.name + ": " + reason;
        break;
      }
      continue;
    }
    // Owner first: a change of owner clears the set-user-id bit.
    if (::fchownat(t.fd, "", 0, 0, AT_EMPTY_PATH) != 0 ||
        (e = chmodDescriptor(t.fd, t.mode)) != 0) {
      e = e ? e : errno;
      *why = libexecDir + "/" + t.name + ": " + std::strerror(e);
      break;
    }
  }
  closeAll();
  return e;
}

}  // namespace platform::auth
