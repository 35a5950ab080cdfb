/*
 * Replaces an installed folder with the tree of an update archive by one atomic exchange of two
 * names, with a lock file in the parent folder and a journal that lets a later run finish or undo
 * an interrupted update. install takes the lock, settles any journal through recoverLocked, checks
 * the installed tree against its manifest, extracts into a staging folder beside it, checks and
 * syncs that tree, and writes the journal steps "prepared", "swapping" and "swapped" around the
 * exchange. After the exchange the new tree is checked again and exchanged back on failure;
 * otherwise the old tree and the journal are removed. walk visits trees without following links,
 * InstallManifest says which files a tree holds, and Seams inject failures, logging and the
 * afterSwap hook.
 */
#include "gelmora/Legacy/Update/UpdateInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/auth/Fd.h"
#include "platform/auth/Runner.h"

namespace gelmora::update {

namespace {

using platform::auth::Fd;

using Visit =
    std::function<std::optional<UpdateFailure>(const std::string& rel, const struct stat&)>;

// Walks the tree below `dirFd` without following links; stops at the first failure.
std::optional<UpdateFailure> walk(int dirFd, const std::string& prefix, const char* step,
                                  const Visit& visit, int depth = 0) {
  // Nesting beyond 64 levels below the walked folder is a failure, not a deeper recursion.
  if (depth > 64) return UpdateFailure{step, "\"" + prefix + "\": folders nested too deep"};
  // closedir closes the descriptor fdopendir was given, so the stream gets a duplicate and dirFd
  // stays open for the fstatat and openat calls below.
  const int dup = ::dup(dirFd);
  if (dup < 0) return UpdateFailure{step, errnoText(errno)};
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    const int err = errno;
    ::close(dup);
    return UpdateFailure{step, "\"" + prefix + "\": " + errnoText(err)};
  }
  // Names are gathered and the stream closed before any visit, so no directory stream stays open
  // across the recursion.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // The link itself is examined, so a link to a folder is never S_ISDIR and never descended.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return UpdateFailure{step, "\"" + rel + "\": " + errnoText(errno)};
    // Each entry is visited before its contents; any failure a visitor returns ends the whole
    // walk, which needsRights uses with an empty failure just to stop early.
    if (auto f = visit(rel, st)) return f;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return UpdateFailure{step, "\"" + rel + "\": " + errnoText(errno)};
      if (auto f = walk(sub.fd, rel, step, visit, depth + 1)) return f;
    }
  }
  return std::nullopt;
}

// Accepts "a/b"; rejects "", "/a", "a/", "a//b", "./a" and "a/../b".
bool validRelative(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string part =
        p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// "/opt/app" gives "/opt", "/app" gives "/", and "app" gives ".".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<UpdateFailure> InstallManifest::parse(std::string_view text, InstallManifest& out) {
  // On a failure out may still hold the paths accepted from the lines before it.
  out.paths.clear();
  if (text.size() > kMaxBytes) return UpdateFailure{"manifest", "too large"};
  std::size_t start = 0, line = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Blank lines are skipped but still counted, so a reported line number matches the text; a
    // final newline adds no extra line because the loop ends when start reaches the size.
    ++line;
    std::string entry(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry.find('\0') != std::string::npos || !validRelative(entry))
      return UpdateFailure{"manifest", "line " + std::to_string(line) + ": not a relative path"};
    // insert reports false for a path already in the set, which is a duplicate line.
    if (!out.paths.insert(entry).second)
      return UpdateFailure{"manifest", "line " + std::to_string(line) + ": listed twice"};
  }
  // A text of only blank lines is refused as empty.
  if (out.paths.empty()) return UpdateFailure{"manifest", "empty"};
  return std::nullopt;
}

std::optional<UpdateFailure> InstallManifest::read(int dirFd, InstallManifest& out) {
  const std::string path(kPath);
  // O_NOFOLLOW makes a link in the manifest's place fail to open instead of being read.
  Fd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return UpdateFailure{"manifest", path + ": " + errnoText(errno)};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return UpdateFailure{"manifest", path + ": not a regular file"};
  // The size is checked before reading and again while reading, since the file can grow between
  // the two.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes)
    return UpdateFailure{"manifest", "too large"};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UpdateFailure{"manifest", path + ": " + errnoText(errno)};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxBytes) return UpdateFailure{"manifest", "too large"};
  }
  return parse(text, out);
}

// A folder is accepted if the manifest itself lies in it or a listed path starts with "dir/".
// Listed paths with that prefix sort together from the prefix on, so lower_bound lands on one if
// any exists: with {"bin/gelmora", "share/x"}, "share" finds "share/x". Folders holding no listed
// path are not covered.
bool InstallManifest::coversFolder(const std::string& dir) const {
  const std::string prefix = dir + "/";
  if (kPath.substr(0, prefix.size()) == prefix) return true;
  auto it = paths.lower_bound(prefix);
  return it != paths.end() && it->compare(0, prefix.size(), prefix) == 0;
}

const char* UpdateInstaller::stepName(Step step) {
  switch (step) {
    case Step::Extract:
      return "extraction";
    case Step::Check:
      return "check";
    case Step::ClearOld:
      return "clearing the installed loader's set-user-id bit";
    case Step::Exchange:
      return "exchange";
    case Step::SyncExchange:
      return "sync after exchange";
    case Step::AfterExchange:
      return "check after exchange";
    case Step::RemoveOld:
      return "removal of the old version";
  }
  // Only a value outside the enumerators gets here.
  return "?";
}

UpdateInstaller::UpdateInstaller(std::string installDir, Seams seams)
    : installDir_(std::move(installDir)), seams_(std::move(seams)) {}

// Without failBefore no step is ever made to fail.
std::optional<UpdateFailure> UpdateInstaller::seam(Step step) const {
  if (seams_.failBefore) return seams_.failBefore(step);
  return std::nullopt;
}

void UpdateInstaller::log(const std::string& line) const {
  if (seams_.log) seams_.log(line);
}

// realpath resolves links first, so "/usr/local/bin/gelmora" reached through a link answers the
// real folder, e.g. "/usr/local"; a path of exactly "/bin/gelmora" is refused by the size test.
std::string UpdateInstaller::installationOf(const std::string& exePath) {
  char resolved[PATH_MAX];
  if (!::realpath(exePath.c_str(), resolved)) return {};
  const std::string exe(resolved);
  const std::string suffix = "/bin/gelmora";
  if (exe.size() <= suffix.size() ||
      exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  std::string dir = exe.substr(0, exe.size() - suffix.size());
  return dir.empty() ? std::string() : dir;
}

// Rights are needed unless the effective user owns and can write the parent folder (following a
// link), the installation itself and every entry below it. Links count as the user's without an
// access test, since access would judge their target.
bool UpdateInstaller::needsRights(const std::string& installDir) {
  const uid_t uid = ::geteuid();
  auto mine = [uid](const std::string& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
    if (st.st_uid != uid) return false;
    return S_ISLNK(st.st_mode) || ::access(path.c_str(), W_OK) == 0;
  };
  if (!mine(parentOf(installDir), true) || !mine(installDir, false)) return true;
  Fd fd(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return true;
  bool need = false;
  walk(fd.fd, "", "rights",
       [&](const std::string& rel, const struct stat& st) -> std::optional<UpdateFailure> {
         // The first entry not owned by the user, or a non-link the user cannot write, settles the
         // answer and stops the walk.
         if (st.st_uid != uid || (!S_ISLNK(st.st_mode) && !mine(installDir + "/" + rel, false))) {
           need = true;
           return UpdateFailure{};
         }
         return std::nullopt;
       });
  return need;
}

// Every entry of the installed tree must be a listed file, the manifest itself or a folder holding
// listed paths; unlike checkTree, listed files may be missing here.
std::optional<UpdateFailure> UpdateInstaller::checkInstalled(const std::string& installDir) {
  const char* step = "installed folder";
  Fd fd(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return UpdateFailure{step, installDir + ": " + errnoText(errno)};
  InstallManifest manifest;
  if (auto f = InstallManifest::read(fd.fd, manifest)) return UpdateFailure{step, f->text()};
  return walk(fd.fd, "", step,
              [&](const std::string& rel, const struct stat& st) -> std::optional<UpdateFailure> {
                if (S_ISDIR(st.st_mode)
                        ? manifest.coversFolder(rel)
                        : (manifest.paths.count(rel) || rel == InstallManifest::kPath))
                  return std::nullopt;
                return UpdateFailure{step, "\"" + rel + "\" is not part of the installation"};
              });
}

// Stricter than checkInstalled: besides the executable and the modes below, the tree must match
// its manifest both ways, with nothing extra and nothing missing.
std::optional<UpdateFailure> UpdateInstaller::checkTree(const std::string& dir, const char* step) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return UpdateFailure{step, dir + ": " + errnoText(errno)};
  struct stat exe {};
  if (::fstatat(fd.fd, "bin/gelmora", &exe, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(exe.st_mode) ||
      !(exe.st_mode & S_IXUSR))
    return UpdateFailure{step, "no executable \"bin/gelmora\""};
  // The app runs as whichever user starts it: its program and its resources are for everyone.
  for (const auto& [rel, need] : {std::pair<const char*, mode_t>{"bin", S_IXOTH},
                                  {"bin/gelmora", S_IXOTH},
                                  {"share", S_IROTH | S_IXOTH}}) {
    struct stat st {};
    if (::fstatat(fd.fd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & need) != need)
      return UpdateFailure{step, "\"" + std::string(rel) + "\" is closed to other users"};
  }
  // The privileged tools are regular files: a link in their place would carry the owner fix,
  // the loader's set-user-id bit or a run as root somewhere else.
  for (const char* tool : platform::auth::kInstalledTools) {
    struct stat st {};
    const std::string rel = std::string("libexec/gelmora/") + tool;
    // An absent tool passes; only one present as something other than a regular file fails.
    if (::fstatat(fd.fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return UpdateFailure{step, "\"" + rel + "\" is not a regular file"};
  }
  InstallManifest manifest;
  if (auto f = InstallManifest::read(fd.fd, manifest)) return UpdateFailure{step, f->text()};
  // Listed files met during the walk, so those never met are reported after it.
  std::set<std::string> found;
  auto f = walk(fd.fd, "", step,
                [&](const std::string& rel, const struct stat& st) -> std::optional<UpdateFailure> {
                  if (S_ISDIR(st.st_mode)) {
                    if (manifest.coversFolder(rel)) return std::nullopt;
                  } else if (rel == InstallManifest::kPath) {
                    return std::nullopt;
                  } else if (manifest.paths.count(rel)) {
                    found.insert(rel);
                    return std::nullopt;
                  }
                  return UpdateFailure{step, "\"" + rel + "\" is not in the manifest"};
                });
  if (f) return f;
  // Reached only when the walk found no extra entry; the first missing listed path in sorted order
  // is reported.
  for (const auto& p : manifest.paths)
    if (!found.count(p)) return UpdateFailure{step, "\"" + p + "\" is in the manifest but missing"};
  return std::nullopt;
}

namespace {

// The owner fix looks for leftover loaders under the same name, so it is shared with it.
constexpr std::string_view kStagingPrefix = platform::auth::kUpdateStagingPrefix;
// Beside the journals; never removed, so that every run locks the same file.
constexpr const char* kLockName = ".gelmora-lock";
// The journal's first line; readJournal ignores a journal that starts with anything else.
constexpr std::string_view kJournalHeader = "gelmora update journal 1";

// "/opt/app" gives "app"; without a slash, npos + 1 wraps to 0 and the whole string is kept.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Every file and folder of the tree, then the tree's folder itself, on disk.
int syncTree(int dirFd) {
  // Holds the first errno only; later failures neither replace it nor stop the walk.
  int first = 0;
  auto f = walk(dirFd, "", "sync",
                [&](const std::string& rel, const struct stat& st) -> std::optional<UpdateFailure> {
                  // Links, devices and other entries are skipped; only files and folders are
                  // synced.
                  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
                  // rel is relative to the tree's own folder, and O_NOFOLLOW refuses a link in its
                  // last component.
                  Fd fd(::openat(dirFd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                  if (fd.fd < 0 || ::fsync(fd.fd) != 0) {
                    if (!first) first = errno;
                  }
                  return std::nullopt;
                });
  // A walk that stopped without a recorded errno still counts as EIO.
  if (f && !first) first = EIO;
  if (::fsync(dirFd) != 0 && !first) first = errno;
  return first;
}

// The loader of a tree beside the installation (or of the installation) gets `mode` (by
// default: its own without the set-user-id and set-group-id bits) through a descriptor that
// follows no link. Answers the mode it had, 0 when there is no such regular file; *err the errno
// of a change that failed.
mode_t setLoaderMode(int parentFd, const std::string& tree,
                     const std::function<void(const std::string&)>& log, mode_t mode = 0,
                     int* err = nullptr) {
  Fd folder(::openat(parentFd, (tree + "/libexec/gelmora").c_str(),
                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // No such folder means no loader: the answer is 0 and nothing is changed.
  if (folder.fd < 0) return 0;
  Fd fd(::openat(folder.fd, "zandrel", O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The default keeps the permission bits only: 04755 becomes 0755; an already matching mode is
  // left alone and answered.
  const mode_t want = mode ? mode : st.st_mode & 0777;
  if ((st.st_mode & 07777) == want) return st.st_mode & 07777;
  if (const int e = platform::auth::chmodDescriptor(fd.fd, want)) {
    log("update: " + tree + "/libexec/gelmora/zandrel: mode not set: " + errnoText(e));
    if (err) *err = e;
  }
  // The earlier mode is answered even when the change failed, so a caller can put it back.
  return st.st_mode & 07777;
}

// The new tree's folder keeps its device and inode through the exchange, so recovery can tell
// whether the exchange took place by comparing them with the installed folder.
struct Journal {
  std::string staging;
  std::string step;  // prepared, swapping, swapped
  dev_t dev = 0;
  ino_t ino = 0;  // the new tree's folder, from swapping on
};

// nullopt only when no journal can be opened; unreadable, empty or foreign content yields a
// Journal with no staging name, so recovery just removes the file.
std::optional<Journal> readJournal(int parentFd, const std::string& name) {
  Fd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  char buf[1024];
  // One read of at most 1024 bytes; a line without its newline is ignored, so a torn last line
  // never counts.
  const ssize_t n = ::read(fd.fd, buf, sizeof buf);
  Journal j;
  if (n <= 0) return j;  // torn: nothing it names is trusted
  std::string text(buf, static_cast<std::size_t>(n));
  std::size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string l = text.substr(pos, end - pos);
    pos = end + 1;
    if (line++ == 0) {
      if (l != kJournalHeader) return Journal{};
    } else if (l.rfind("staging ", 0) == 0) {
      j.staging = l.substr(8);
    } else if (l.rfind("step ", 0) == 0) {
      j.step = l.substr(5);
    } else if (l.rfind("new ", 0) == 0) {
      unsigned long long dev = 0, ino = 0;
      // A malformed "new" line leaves dev and ino at 0.
      if (std::sscanf(l.c_str() + 4, "%llu:%llu", &dev, &ino) == 2) {
        j.dev = static_cast<dev_t>(dev);
        j.ino = static_cast<ino_t>(ino);
      }
    }
  }
  // Only a staging folder of ours beside the installation is ever acted on.
  if (j.staging.rfind(kStagingPrefix, 0) != 0 || j.staging.find('/') != std::string::npos ||
      j.staging.size() > 64)
    j.staging.clear();
  return j;
}

}  // namespace

// One journal per installation: "/opt/app" gives ".gelmora-journal-app", so installations sharing
// a parent keep separate journals.
std::string UpdateInstaller::journalName() const {
  return ".gelmora-journal-" + baseName(installDir_);
}

// Written to a ".tmp" file, synced, renamed over the journal and the parent synced, so a reader
// finds the old journal or the whole new one. The leftover ".tmp" is removed first because O_EXCL
// refuses an existing file. Answers 0 or an errno.
int UpdateInstaller::writeJournal(int parentFd, const std::string& staging, const char* step,
                                  const struct stat* fresh) const {
  std::string text =
      std::string(kJournalHeader) + "\nstaging " + baseName(staging) + "\nstep " + step + "\n";
  if (fresh)
    text += "new " + std::to_string(static_cast<unsigned long long>(fresh->st_dev)) + ":" +
            std::to_string(static_cast<unsigned long long>(fresh->st_ino)) + "\n";
  const std::string name = journalName(), tmp = name + ".tmp";
  ::unlinkat(parentFd, tmp.c_str(), 0);
  Fd fd(
      ::openat(parentFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return errno;
  if (::write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.fd) != 0)
    return errno ? errno : EIO;
  if (::renameat(parentFd, tmp.c_str(), parentFd, name.c_str()) != 0) return errno;
  return ::fsync(parentFd) == 0 ? 0 : errno;
}

// Expects the lock from lockParent to be held.
void UpdateInstaller::recoverLocked(int parentFd) const {
  const std::string root = parentOf(installDir_);
  const std::string name = journalName();
  if (auto j = readJournal(parentFd, name)) {
    const std::string staging = j->staging.empty() ? std::string() : root + "/" + j->staging;
    struct stat now {};
    // Swapped only when the installed folder now has the inode recorded for the new tree; a
    // journal at "prepared", or one whose exchange was undone, fails this test.
    const bool swapped = !staging.empty() && (j->step == "swapping" || j->step == "swapped") &&
                         ::lstat(installDir_.c_str(), &now) == 0 && now.st_dev == j->dev &&
                         now.st_ino == j->ino;
    if (swapped) {
      // The new tree is in place and the old one beside it: finish, unless the new one is broken.
      const auto logger = [this](const std::string& l) { log(l); };
      // The staging name holds the old tree after the exchange; its loader loses the set-user-id
      // bit there.
      setLoaderMode(parentFd, j->staging, logger);
      // A new tree that fails its check is exchanged back, putting the old one in place again.
      if (auto f = checkTree(installDir_, "recovery")) {
        log("update: unfinished update rolled back: " + f->text());
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installDir_.c_str(),
                        RENAME_EXCHANGE) != 0) {
          log("update: rolling back failed: " + errnoText(errno) + "; journal kept");
          return;
        }
        ::fsync(parentFd);
        // The broken tree now beside it carries no set-user-id loader until it goes, and the
        // old one back in place gets its tools' owners and modes again (its loader lost its
        // bit above, or right after the exchange).
        setLoaderMode(parentFd, j->staging, logger);
        if (seams_.afterSwap) seams_.afterSwap(installDir_);
      } else {
        log("update: unfinished update completed in " + installDir_);
        if (seams_.afterSwap) seams_.afterSwap(installDir_);
      }
    } else if (!staging.empty()) {
      log("update: unfinished update rolled back (" + (j->step.empty() ? "?" : j->step) + ")");
      // From "swapping" on the installed loader may have lost its set-user-id bit before an
      // exchange that did not happen (or was undone): its tools' owners and modes again.
      if ((j->step == "swapping" || j->step == "swapped") && seams_.afterSwap)
        seams_.afterSwap(installDir_);
    }
    // The journal goes only after the staging folder is gone; when removal fails both stay and the
    // next recovery tries again.
    if (!staging.empty()) {
      if (const int err = removeTree(staging)) {
        log("update: " + staging + " not removed: " + errnoText(err) + "; journal kept");
        return;
      }
    }
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      log("update: journal not removed: " + errnoText(errno));
      return;
    }
  }
  // What a run killed before its journal named it (the lock says no run is going on).
  ::unlinkat(parentFd, (name + ".tmp").c_str(), 0);
  // The lock is per parent folder, so every staging-prefixed folder found here belongs to no
  // running update, whichever installation it was for.
  const int dup = ::dup(parentFd);
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!dir) {
    if (dup >= 0) ::close(dup);
    return;
  }
  std::vector<std::string> orphans;
  while (dirent* d = ::readdir(dir)) {
    const std::string n = d->d_name;
    if (n.rfind(kStagingPrefix, 0) == 0) orphans.push_back(n);
  }
  ::closedir(dir);
  for (const auto& n : orphans) {
    log("update: leftover " + root + "/" + n + " removed");
    if (const int err = removeTree(root + "/" + n)) log("update: " + n + ": " + errnoText(err));
  }
  ::fsync(parentFd);
}

// On success answers the parent folder's descriptor and stores the lock file's in *lockFd;
// otherwise -1 with errno, EBUSY when another run holds the lock and EPERM when the ownership
// tests fail. Root also refuses a group-writable parent; other users refuse only one writable by
// others.
int UpdateInstaller::lockParent(int* lockFd) const {
  const std::string root = parentOf(installDir_);
  Fd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return -1;
  // Anyone who can open a folder can lock it, so the lock is a file of this user's own, in a
  // folder no other user can write: nobody else can create, replace or open it.
  const uid_t uid = ::geteuid();
  struct stat st {};
  if (::fstat(parent.fd, &st) != 0) return -1;
  if (st.st_uid != uid || (st.st_mode & (uid == 0 ? (S_IWGRP | S_IWOTH) : S_IWOTH))) {
    errno = EPERM;
    return -1;
  }
  Fd lock(::openat(parent.fd, kLockName,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (lock.fd < 0) return -1;
  if (::fstat(lock.fd, &st) != 0) return -1;
  // One link only, so a hard link to some other file cannot serve as the lock.
  if (!S_ISREG(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) || st.st_nlink != 1) {
    errno = EPERM;
    return -1;
  }
  // Non-blocking: a second run fails at once with EBUSY instead of waiting.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    errno = errno == EWOULDBLOCK ? EBUSY : errno;
    return -1;
  }
  *lockFd = lock.release();
  return parent.release();
}

std::string UpdateInstaller::lockFailure(const std::string& root, int err) {
  if (err == EBUSY) return root + ": another update is running";
  if (err == EPERM)
    return root + ": another user can write it, or its " + kLockName +
           " is not a private file of this user";
  return root + ": " + errnoText(err);
}

// Refuses an empty, relative or "/" installation; only a busy lock is logged, other lock failures
// end it silently.
void UpdateInstaller::recover() const {
  if (installDir_.empty() || installDir_.front() != '/' || installDir_ == "/") return;
  int lockFd = -1;
  Fd parent(lockParent(&lockFd));
  // Both descriptors close when the method returns, and closing the lock file releases the lock.
  Fd lock(lockFd);
  if (parent.fd < 0) {
    if (errno == EBUSY) log("update: another update is running; nothing recovered");
    return;
  }
  recoverLocked(parent.fd);
}

std::optional<UpdateFailure> UpdateInstaller::install(const std::string& archivePath,
                                                      const ArchiveLimits& limits) {
  if (installDir_.empty() || installDir_.front() != '/' || installDir_ == "/")
    return UpdateFailure{"installed folder", "\"" + installDir_ + "\" is not an installation"};
  const std::string root = parentOf(installDir_);
  // One update at a time beside an installation; whatever a killed one left is settled first.
  int lockFd = -1;
  Fd parent(lockParent(&lockFd));
  Fd lock(lockFd);
  if (parent.fd < 0) return UpdateFailure{"installed folder", lockFailure(root, errno)};
  // Leftovers of a killed run are settled before the installed tree is judged.
  recoverLocked(parent.fd);
  if (auto f = checkInstalled(installDir_)) return f;
  struct stat installed {};
  // lstat, so a link in the installation's place is refused.
  if (::lstat(installDir_.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode))
    return UpdateFailure{"installed folder", installDir_ + ": not a folder"};

  // Staging sits beside the installation: same file system, so the exchange is one rename.
  std::string pattern =
      (root == "/" ? std::string() : root) + "/" + std::string(kStagingPrefix) + "XXXXXX";
  // mkdtemp fills in the six X's and creates the folder with mode 0700; a root parent of "/"
  // avoids a doubled slash.
  if (!::mkdtemp(pattern.data())) return UpdateFailure{"staging", root + ": " + errnoText(errno)};
  const std::string staging = pattern;
  log("update: staging " + staging);
  // The journal is removed only when the staging folder is; a folder left behind keeps its journal
  // for the next recovery. The failure is returned unchanged.
  auto dropStaging = [&](UpdateFailure f) {
    if (const int err = removeTree(staging))
      log("update: staging " + staging + " left behind: " + errnoText(err));
    else
      ::unlinkat(parent.fd, journalName().c_str(), 0);
    return f;
  };
  // "prepared" is on disk before anything goes into staging, so a run killed during extraction has
  // its folder removed by the next recovery.
  if (const int err = writeJournal(parent.fd, staging, "prepared", nullptr))
    return dropStaging(UpdateFailure{"staging", "journal: " + errnoText(err)});

  if (auto f = seam(Step::Extract)) return dropStaging(*f);
  if (auto f = UpdateArchive::extract(archivePath, staging, limits)) return dropStaging(*f);
  if (auto f = seam(Step::Check)) return dropStaging(*f);
  if (auto f = checkTree(staging, "check")) return dropStaging(*f);
  // The exchanged folder keeps its own inode: give it the installation's mode and owner first.
  if (::chmod(staging.c_str(), installed.st_mode & 0755) != 0)
    return dropStaging(UpdateFailure{"check", errnoText(errno)});
  // Only root can give the staging folder the installation's owner; anyone else keeps their own.
  if (::geteuid() == 0 && ::lchown(staging.c_str(), installed.st_uid, installed.st_gid) != 0)
    return dropStaging(UpdateFailure{"check", errnoText(errno)});
  // Every byte of the new tree on disk before it becomes the installation.
  struct stat fresh {};
  {
    // fresh records the staging folder's device and inode, which the installed folder has once the
    // exchange is done.
    Fd tree(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree.fd < 0 || ::fstat(tree.fd, &fresh) != 0)
      return dropStaging(UpdateFailure{"sync", errnoText(errno)});
    if (const int err = syncTree(tree.fd))
      return dropStaging(UpdateFailure{"sync", errnoText(err)});
  }

  // Written before the loader loses its bit, so a kill between the two still finds a journal
  // naming the new tree's inode.
  if (const int err = writeJournal(parent.fd, staging, "swapping", &fresh))
    return dropStaging(UpdateFailure{"exchange", "journal: " + errnoText(err)});
  // The exchange puts the installed tree beside the installation, in a folder every user can
  // reach: its loader is no set-user-id program from before that moment on. A kill from here to
  // the exchange leaves it without the bit, which the recovery's owner fix gives back.
  if (auto f = seam(Step::ClearOld)) return dropStaging(*f);
  const auto logger = [this](const std::string& l) { log(l); };
  int cleared = 0;
  // oldLoader is the loader's previous mode, 0 when there is none; cleared receives the errno of a
  // failed change.
  const mode_t oldLoader = setLoaderMode(parent.fd, baseName(installDir_), logger, 0, &cleared);
  // Puts the old loader's mode back, then drops staging.
  const auto restoreLoader = [&](UpdateFailure f) {
    if (oldLoader) setLoaderMode(parent.fd, baseName(installDir_), logger, oldLoader);
    return dropStaging(std::move(f));
  };
  if (cleared) return restoreLoader(UpdateFailure{stepName(Step::ClearOld), errnoText(cleared)});
  if (auto f = seam(Step::Exchange)) return restoreLoader(*f);
  // RENAME_EXCHANGE swaps the two names in one step; afterwards staging names the old tree.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installDir_.c_str(), RENAME_EXCHANGE) != 0)
    return restoreLoader(UpdateFailure{"exchange", errnoText(errno)});
  // From here the exchange has happened, so sync failures are only logged and left to the journal.
  if (auto f = seam(Step::SyncExchange)) log("update: " + f->text());
  if (::fsync(parent.fd) != 0) log("update: fsync " + root + ": " + errnoText(errno));
  // If "swapped" cannot be written, the journal still says "swapping" with the same inode, which
  // recovery treats alike.
  if (const int err = writeJournal(parent.fd, staging, "swapped", &fresh))
    log("update: journal: " + errnoText(err));

  std::optional<UpdateFailure> after = seam(Step::AfterExchange);
  // installDir_ now names the new tree, so this checks it in its final place.
  if (!after) after = checkTree(installDir_, stepName(Step::AfterExchange));
  if (after) {
    // Put the old tree back; staging then holds the new one again and goes.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installDir_.c_str(), RENAME_EXCHANGE) !=
        0) {
      log("update: exchanging back failed: " + errnoText(errno) + "; old version at " + staging);
      // The journal still names the new tree's inode, now at the installation, so the next
      // recovery checks it again and retries the exchange back.
      return UpdateFailure{after->step, after->cause + "; the old version is at " + staging};
    }
    ::fsync(parent.fd);
    // The old tree is back in place; its loader gets its previous mode again.
    if (oldLoader) setLoaderMode(parent.fd, baseName(installDir_), logger, oldLoader);
    return dropStaging(*after);
  }
  // Runs on the new installation only after it passed its check.
  if (seams_.afterSwap) seams_.afterSwap(installDir_);

  int err = 0;
  if (auto f = seam(Step::RemoveOld)) {
    log("update: " + f->text());
    // -1 marks the seam's failure, logged without an errno text below.
    err = -1;
  } else {
    err = removeTree(staging);
  }
  // The journal stays: the next update or start removes it.
  if (err) {
    // The journal stays: the next update or start removes it.
    log("update: old version left at " + staging + (err > 0 ? ": " + errnoText(err) : ""));
  } else if (::unlinkat(parent.fd, journalName().c_str(), 0) == 0) {
    ::fsync(parent.fd);
  }
  // Reached with the new tree installed, whether or not the old one could be removed.
  log("update: installed into " + installDir_);
  return std::nullopt;
}

}  // namespace gelmora::update
