#include "gelmora/Legacy/Update/UpdateHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "gelmora/Legacy/Update/UpdateArchive.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "platform/auth/Fd.h"
#include "platform/auth/Runner.h"

namespace gelmora::update {

namespace {

using platform::auth::Fd;

bool plainAbsolute(const std::string& p) {
  if (p.empty() || p.front() != '/' || p.size() > UpdateHelper::kMaxPath ||
      p.find('\0') != std::string::npos)
    return false;
  const std::string tail = p + "/";
  return tail.find("/../") == std::string::npos && tail.find("/./") == std::string::npos;
}

// Opens `path` one component at a time from "/", following no link anywhere on the way, so a
// caller cannot lead the helper to a file the caller could not name without links. Only O_PATH
// descriptors: nothing on the way, and not the file itself, is opened for reading or writing.
int openNoLinks(const std::string& path) {
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    while (slash == start) slash = path.find('/', ++start);  // repeated slashes
    const bool last = slash == std::string::npos;
    const std::string part = path.substr(start, last ? std::string::npos : slash - start);
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    const int next = part.empty() ? -1 : ::openat(dir, part.c_str(), flags);
    const int err = part.empty() ? EISDIR : errno;
    ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (last) return next;
    dir = next;
    start = slash + 1;
    if (start >= path.size()) {  // a trailing slash names a folder
      ::close(dir);
      errno = EISDIR;
      return -1;
    }
  }
}

// Runs `open` with the file system rights of `caller` (the uid, its group and its supplementary
// groups), so that the helper reaches exactly the files the caller can; root's rights again
// afterwards. As anyone but root, or for root, `open` runs as it is.
int openAs(uid_t caller, const std::function<int()>& open) {
  if (::geteuid() != 0 || caller == 0) return open();
  const passwd* pw = ::getpwuid(caller);
  const gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(65534);  // no entry: no group at all
  std::vector<gid_t> groups{gid};  // the group alone when the list cannot be had
  for (int n = 64; pw && n <= 65536;) {
    std::vector<gid_t> list(static_cast<std::size_t>(n));
    int got = n;
    if (::getgrouplist(pw->pw_name, gid, list.data(), &got) >= 0) {
      list.resize(static_cast<std::size_t>(std::max(got, 1)));
      groups = std::move(list);
      break;
    }
    if (got <= n) break;
    n = got;
  }
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> saved(static_cast<std::size_t>(std::max(count, 0)));
  if (count < 0 || ::getgroups(count, saved.data()) != count) return -1;
  const uid_t oldUid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  const gid_t oldGid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  int fd = -1, err = EPERM;
  if (::setgroups(groups.size(), groups.data()) == 0) {
    ::setfsgid(gid);
    ::setfsuid(caller);
    // Each call answers the id before it; an invalid id changes nothing.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == caller &&
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid) {
      fd = open();
      err = errno;
    }
  }
  ::setfsuid(oldUid);
  ::setfsgid(oldGid);
  ::setgroups(saved.size(), saved.data());
  if (fd < 0) errno = err;
  return fd;
}

// The caller's file at `path` for reading, with the caller's rights: found without following
// links, checked regular on an O_PATH descriptor, and only then opened, through that very
// descriptor, so a FIFO or a device is never opened at all.
int openCallersFile(const std::string& path, uid_t caller) {
  return openAs(caller, [&path]() -> int {
    Fd found(openNoLinks(path));
    struct stat st {};
    if (found.fd < 0 || ::fstat(found.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(found.fd);
    Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (fd.fd < 0 || ::fstat(fd.fd, &now) != 0) return -1;
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      errno = EINVAL;
      return -1;
    }
    return fd.release();
  });
}

// As root: the owner and modes the start-up check would give the installed tools, through
// descriptors that follow no link.
void fixTools(const std::string& installDir, const std::function<void(const std::string&)>& log) {
  if (::geteuid() != 0) return;
  std::string why;
  // The new tree is root's from the unpacking: no other owner's tool is taken over.
  if (platform::auth::fixInstallOwners(installDir + "/libexec/gelmora", 0, &why) != 0 && log)
    log("update: owner fix: " + why);
}

// The copy folders: this prefix and mkdtemp's six characters, nothing else.
constexpr std::string_view kCopyPrefix = "gelmora-update-helper-";

// Root's private copy folders that no running helper holds locked.
void removeStaleCopies(const std::function<void(const std::string&)>& log) {
  if (::geteuid() != 0) return;
  DIR* dir = ::opendir("/tmp");
  if (!dir) return;
  std::vector<std::string> found;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name.size() == kCopyPrefix.size() + 6 && name.rfind(kCopyPrefix, 0) == 0)
      found.push_back("/tmp/" + name);
  }
  ::closedir(dir);
  for (const auto& path : found) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 07777) != 0700)
      continue;
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (log) log("update: leftover copy " + path + " removed");
    removeTree(path);
  }
}

}  // namespace

std::string UpdateHelper::installationOfHelper(const std::string& helperPath) {
  char resolved[PATH_MAX];
  if (!::realpath(helperPath.c_str(), resolved)) return {};
  const std::string exe(resolved);
  const std::string suffix = std::string("/libexec/gelmora/") + kName;
  if (exe.size() <= suffix.size() ||
      exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  const std::string dir = exe.substr(0, exe.size() - suffix.size());
  struct stat st {};
  if (::lstat((dir + "/bin/gelmora").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return dir;
}

uid_t UpdateHelper::callerOf(const char* pkexecUid) {
  if (!pkexecUid || !*pkexecUid || std::strlen(pkexecUid) > 10) return ::getuid();
  unsigned long long v = 0;
  for (const char* c = pkexecUid; *c; ++c) {
    if (*c < '0' || *c > '9') return ::getuid();
    v = v * 10 + static_cast<unsigned>(*c - '0');
  }
  return v < static_cast<uid_t>(-1) ? static_cast<uid_t>(v) : ::getuid();
}

std::optional<UpdateFailure> UpdateHelper::copyIn(const std::string& from, const std::string& to,
                                                  std::size_t cap, uid_t caller) {
  // One answer for every file that is not there for the caller (missing, closed to the caller,
  // a link, a FIFO, a device, a folder), so that nothing tells what root alone could see.
  Fd in(openCallersFile(from, caller == kSelf ? ::getuid() : caller));
  if (in.fd < 0) return UpdateFailure{"copy", from + ": " + kNotAFile};
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return UpdateFailure{"copy", to + ": " + errnoText(errno)};
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return UpdateFailure{"copy", from + ": " + errnoText(errno)};
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > cap)
      return UpdateFailure{"copy", from + ": larger than " + std::to_string(cap) + " bytes"};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return UpdateFailure{"copy", to + ": " + errnoText(errno)};
      done += w;
    }
  }
  return std::nullopt;
}

int UpdateHelper::run(const std::vector<std::string>& args, const std::string& helperPath,
                      std::string& out, UpdateInstaller::Seams seams, uid_t caller) {
  if (args.size() != 2 || !plainAbsolute(args[0]) || !plainAbsolute(args[1])) {
    out = "failed: arguments: expected the absolute paths of the archive and its signature\n";
    return 2;
  }
  const std::string installDir = installationOfHelper(helperPath);
  if (installDir.empty()) {
    out = "failed: installed folder: the helper is not inside an installation\n";
    return 1;
  }
  ::umask(077);
  if (!seams.afterSwap) {
    auto log = seams.log;
    seams.afterSwap = [log](const std::string& dir) { fixTools(dir, log); };
  }
  // What a killed run left: its copies, and an update it did not finish.
  removeStaleCopies(seams.log);
  UpdateInstaller(installDir, seams).recover();
  std::string pattern = "/tmp/" + std::string(kCopyPrefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    out = "failed: copy: " + errnoText(errno) + "\n";
    return 1;
  }
  const std::string own = pattern;
  // Held until this run ends, however it ends: a locked copy folder belongs to a running helper.
  Fd lock(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.fd >= 0) ::flock(lock.fd, LOCK_EX);
  auto fail = [&](const UpdateFailure& f) {
    removeTree(own);
    out = "failed: " + f.text() + "\n";
    return 1;
  };
  const std::string archive = own + "/client.zip", signature = own + "/client.zip.sig";
  if (auto f = copyIn(args[0], archive, UpdateSignature::kMaxArchive, caller)) return fail(*f);
  if (auto f = copyIn(args[1], signature, 4096, caller)) return fail(*f);
  if (auto f = UpdateSignature::verifyFiles(archive, signature)) return fail(*f);
  UpdateInstaller installer(installDir, seams);
  if (auto f = installer.install(archive)) return fail(*f);
  removeTree(own);
  out = "updated " + installDir + "\n";
  return 0;
}

}  // namespace gelmora::update
