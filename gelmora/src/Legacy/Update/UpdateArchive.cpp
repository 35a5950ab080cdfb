/*
 * Checks and unpacks a seekable zip update archive, given as a file path or as bytes in memory,
 * into a staging folder. Inspection reads headers only: names must lie under the top folder, only
 * files, folders and symlinks pass, entry count and declared size are bounded, and no symlink may
 * leave the tree, resolve through another link or have entries below it. Extraction inspects
 * first, then reopens the archive and writes it under staging with set permissions and owner and a
 * running byte limit, then sets every folder to 0755. A failure after inspection empties staging
 * again, through descriptor-based removal that follows no link.
 */
#include "gelmora/Legacy/Update/UpdateArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace gelmora::update {

namespace {

using ReaderPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Every refusal is tagged "archive" and quotes the name: refuse("x/y", "hard link") reads
// "\"x/y\": hard link".
UpdateFailure refuse(const std::string& name, const std::string& why) {
  return UpdateFailure{"archive", "\"" + name + "\": " + why};
}

// Supports only the seekable zip reader and no outer filter, reading the file at path in 64 KiB
// blocks when path is set, else the bytes. On failure it fills f and still returns the reader, so
// callers test f before reading.
ReaderPtr openReader(const std::string* path, std::string_view bytes,
                     std::optional<UpdateFailure>& f) {
  ReaderPtr a(archive_read_new(), archive_read_free);
  // The central directory is required: a cut archive is refused, not read as far as it goes.
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_filter_none(a.get());
  const int r = path ? archive_read_open_filename(a.get(), path->c_str(), 64 * 1024)
                     : archive_read_open_memory(a.get(), bytes.data(), bytes.size());
  if (r != ARCHIVE_OK) {
    const char* s = archive_error_string(a.get());
    f = UpdateFailure{"archive", std::string("unreadable: ") + (s ? s : "unknown format")};
  }
  return a;
}

// Splits on every slash and keeps empty parts: "a//b/" gives "a", "", "b", "", and "" gives one
// empty part. relativeName refuses names by these empty parts, while the link checks skip them.
std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t slash = p.find('/', start);
    const std::size_t end = slash == std::string::npos ? p.size() : slash;
    parts.push_back(p.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Checks one name and answers it below the top folder ("" for the top folder).
std::optional<UpdateFailure> relativeName(const char* raw, bool isDir, std::string& out) {
  if (!raw || !*raw) return refuse("", "empty name");
  std::string name(raw);
  if (name.find('\0') != std::string::npos) return refuse(name, "NUL in name");
  if (name.front() == '/') return refuse(name, "absolute name");
  // Only a folder may drop one trailing slash; a file whose name ends in a slash keeps it and is
  // refused below for its empty last component.
  if (isDir && name.back() == '/') name.pop_back();
  if (name.empty()) return refuse(raw, "empty name");
  const auto parts = splitPath(name);
  for (const auto& part : parts) {
    if (part == "..") return refuse(raw, "\"..\" in name");
    if (part.empty() || part == ".") return refuse(raw, "empty or \".\" component");
  }
  // The first component must equal UpdateArchive::kTop exactly; a name merely starting with the
  // same letters is refused.
  if (parts.front() != UpdateArchive::kTop)
    return refuse(raw, "outside the top folder \"gelmora/\"");
  // The top folder entry passes only as a folder and is answered with an empty out, which
  // writeEntries skips.
  if (parts.size() == 1) {
    if (!isDir) return refuse(raw, "the top folder is not a folder");
    out.clear();
    return std::nullopt;
  }
  // Cuts the top folder and the slash after it, so "<top>/bin/app" gives "bin/app".
  out = name.substr(UpdateArchive::kTop.size() + 1);
  return std::nullopt;
}

// A relative link target stays inside the tree when resolved from its own folder.
bool linkStaysInside(const std::string& linkPath, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> stack = splitPath(linkPath);
  stack.pop_back();  // the link's own name
  // Resolves the target against the link's folder as a stack: ".." pops, and a pop with nothing
  // left would climb above the top folder. Link "a/l" with target "../../x" starts at [a], the
  // first ".." leaves [], the second fails.
  for (const auto& part : splitPath(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  return true;
}

// Whether the target of the link at `linkPath` reaches its last name without passing through a
// link of `links` (its last name may be a link: that one is checked the same way on its own).
bool linkPassesNoLink(const std::string& linkPath, const std::string& target,
                      const std::set<std::string>& links) {
  std::vector<std::string> stack = splitPath(linkPath);
  stack.pop_back();
  std::vector<std::string> parts;
  for (const auto& part : splitPath(target))
    if (!part.empty() && part != ".") parts.push_back(part);
  // After each step but the last, the path reached so far is looked up in links. With links "a/x"
  // -> ".." and "a/y" -> "x/../../etc", y stays inside by names alone, but its walk reaches "a/x",
  // a link, and fails.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(parts[i]);
    if (i + 1 == parts.size()) break;
    std::string prefix;
    for (const auto& p : stack) prefix += (prefix.empty() ? "" : "/") + p;
    if (links.count(prefix)) return false;
  }
  return true;
}

std::optional<UpdateFailure> readHeaders(archive* a, std::vector<ArchiveEntry>& entries,
                                         const ArchiveLimits& limits) {
  // Cleared first, so entries holds only this archive's headers; after a failure it holds those
  // read so far.
  entries.clear();
  // seen holds names below the top folder to catch duplicates; links holds every symlink path for
  // the two passes after the loop; total sums declared file sizes.
  std::set<std::string> seen;
  std::set<std::string> links;
  std::uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* s = archive_error_string(a);
      return UpdateFailure{"archive", std::string("bad header: ") + (s ? s : "unreadable")};
    }
    // Fails on the header that would exceed the limit: with maxEntries 3 the fourth fails, and the
    // top folder's own entry counts.
    if (entries.size() + 1 > limits.maxEntries)
      return UpdateFailure{"archive",
                           "more than " + std::to_string(limits.maxEntries) + " entries"};
    const char* raw = archive_entry_pathname(e);
    const std::string shown = raw ? raw : "";
    // Hard links are refused whatever type they carry.
    if (archive_entry_hardlink(e)) return refuse(shown, "hard link");
    ArchiveEntry out;
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        out.type = ArchiveEntry::Type::File;
        break;
      case AE_IFDIR:
        out.type = ArchiveEntry::Type::Directory;
        break;
      case AE_IFLNK:
        out.type = ArchiveEntry::Type::Symlink;
        break;
      default:
        return refuse(shown, "device, FIFO, socket or unknown entry type");
    }
    if (auto f = relativeName(raw, out.type == ArchiveEntry::Type::Directory, out.path)) return f;
    // Names are compared after trimming, so folder "<top>/a/" and file "<top>/a" clash as "a", and
    // a second top-folder entry clashes on the empty name.
    if (!seen.insert(out.path).second) return refuse(shown, "duplicate name");
    out.mode = UpdateArchive::maskMode(archive_entry_perm(e));
    if (out.type == ArchiveEntry::Type::File) {
      const la_int64_t size = archive_entry_size(e);
      // An unknown or negative size counts as 0 here; the data itself is bounded again while
      // writing.
      out.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      // The first test keeps the sum from wrapping: a size near 2^64 fails there. With maxBytes
      // 100 and total 60, a 50-byte file fails on the second.
      if (out.size > limits.maxBytes || total + out.size > limits.maxBytes)
        return UpdateFailure{"archive",
                             "unpacks to more than " + std::to_string(limits.maxBytes) + " bytes"};
      total += out.size;
    }
    if (out.type == ArchiveEntry::Type::Symlink) {
      const char* target = archive_entry_symlink(e);
      // A link without a target gets "", which linkStaysInside refuses.
      out.linkTarget = target ? target : "";
      if (!linkStaysInside(out.path, out.linkTarget))
        return refuse(shown, "symlink absolute or leaving the tree");
      links.insert(out.path);
    }
    entries.push_back(std::move(out));
  }
  // A link's target is resolved by its names alone, so no name on its way may be another link
  // (x -> . and y -> x/../../etc would pass one by one), whatever the order of the entries.
  for (const auto& entry : entries) {
    if (entry.type != ArchiveEntry::Type::Symlink) continue;
    if (!linkPassesNoLink(entry.path, entry.linkTarget, links))
      return refuse(std::string(UpdateArchive::kTop) + "/" + entry.path,
                    "symlink resolved through another symlink");
  }
  // Nothing may sit below a symlink, whatever the order of the entries.
  for (const auto& entry : entries) {
    // Looks up every proper prefix at each slash: for "a/b/c" it tries "a", then "a/b".
    for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      if (links.count(entry.path.substr(0, slash)))
        return refuse(std::string(UpdateArchive::kTop) + "/" + entry.path, "below a symlink");
    }
  }
  return std::nullopt;
}

std::optional<UpdateFailure> inspectWith(const std::string* path, std::string_view bytes,
                                         std::vector<ArchiveEntry>& entries,
                                         const ArchiveLimits& limits) {
  std::optional<UpdateFailure> f;
  auto a = openReader(path, bytes, f);
  if (f) return f;
  return readHeaders(a.get(), entries, limits);
}

// Runs on a second, fresh reader after readHeaders has accepted the archive; each name is checked
// again, and one that now fails is reported as a changed archive.
std::optional<UpdateFailure> writeEntries(archive* in, const std::string& staging,
                                          const ArchiveLimits& limits) {
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              archive_write_free);
  // Names were checked already; the disk writer's own guards stay on as a second line. Absolute
  // names cannot be refused here since the staging prefix we add is itself absolute.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  std::uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return UpdateFailure{"extraction", "archive changed while reading"};
    std::string rel;
    const bool isDir = archive_entry_filetype(e) == AE_IFDIR;
    if (relativeName(archive_entry_pathname(e), isDir, rel))
      return UpdateFailure{"extraction", "archive changed while reading"};
    // The top folder's own entry is skipped; staging itself stands for it.
    if (rel.empty()) continue;
    const std::string shown = std::string(UpdateArchive::kTop) + "/" + rel;
    archive_entry_set_pathname(e, (staging + "/" + rel).c_str());
    // Folders are open to every user whatever the archive says (the app runs as any of them),
    // and stay writable by their owner, so a failed update can always be removed again.
    archive_entry_set_perm(e, isDir ? 0755 : UpdateArchive::maskMode(archive_entry_perm(e)));
    // Owner and group become the process's effective ids, not the archive's.
    archive_entry_set_uid(e, ::geteuid());
    archive_entry_set_gid(e, ::getegid());
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) {
      const char* s = archive_error_string(out.get());
      return UpdateFailure{"extraction", "\"" + shown + "\": " + (s ? s : "write failed")};
    }
    if (archive_entry_filetype(e) == AE_IFREG) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t off = 0;
      // Counts the bytes actually read, across all files: with maxBytes 100, a file declaring 10
      // bytes but yielding 150 fails once the running total passes 100.
      while ((r = archive_read_data_block(in, &buf, &len, &off)) == ARCHIVE_OK) {
        total += len;
        if (total > limits.maxBytes)
          return UpdateFailure{
              "extraction", "unpacks to more than " + std::to_string(limits.maxBytes) + " bytes"};
        if (archive_write_data_block(out.get(), buf, len, off) != ARCHIVE_OK) {
          const char* s = archive_error_string(out.get());
          return UpdateFailure{"extraction", "\"" + shown + "\": " + (s ? s : "write failed")};
        }
      }
      if (r != ARCHIVE_EOF) {
        const char* s = archive_error_string(in);
        return UpdateFailure{"extraction", "\"" + shown + "\": " + (s ? s : "bad data")};
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      const char* s = archive_error_string(out.get());
      return UpdateFailure{"extraction", "\"" + shown + "\": " + (s ? s : "write failed")};
    }
  }
  // Closing applies the disk writer's deferred folder permissions and times, and can fail on its
  // own.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const char* s = archive_error_string(out.get());
    return UpdateFailure{"extraction", s ? s : "finishing failed"};
  }
  return std::nullopt;
}

// Folders the archive does not list are made by the disk writer under the process's umask
// (0700 in the helper): every folder below the top one gets 0755, through descriptors that
// follow no link.
std::optional<UpdateFailure> foldersOpenToAll(int dirFd, const std::string& shown, int depth = 0) {
  if (depth > 64) return UpdateFailure{"extraction", "\"" + shown + "\": folders nested too deep"};
  // Lists through a duplicate, because closedir closes the descriptor it was given while dirFd is
  // still needed for openat and is closed by the caller.
  const int dup = ::dup(dirFd);
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!dir) {
    const int err = errno;
    if (dup >= 0) ::close(dup);
    return UpdateFailure{"extraction", "\"" + shown + "\": " + errnoText(err)};
  }
  std::vector<std::pair<std::string, bool>> names;  // name, whether it is surely a folder
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    // Entries of unknown type, from file systems that do not report it, are tried as folders too.
    if (name != "." && name != ".." && (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN))
      names.emplace_back(name, d->d_type == DT_DIR);
  }
  ::closedir(dir);
  for (const auto& [name, folder] : names) {
    const std::string sub = shown + "/" + name;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // An unknown-type name that turns out to be a file (ENOTDIR) or link (ELOOP) is skipped; any
    // other failure, or any on a listed folder, is an error.
    if (fd < 0 && !folder && (errno == ENOTDIR || errno == ELOOP)) continue;
    if (fd < 0) return UpdateFailure{"extraction", "\"" + sub + "\": " + errnoText(errno)};
    std::optional<UpdateFailure> f;
    if (::fchmod(fd, 0755) != 0)
      f = UpdateFailure{"extraction", "\"" + sub + "\": " + errnoText(errno)};
    if (!f) f = foldersOpenToAll(fd, sub, depth + 1);
    ::close(fd);
    if (f) return f;
  }
  return std::nullopt;
}

// Inspection comes first, so a refused archive writes nothing and leaves staging untouched.
std::optional<UpdateFailure> extractWith(const std::string* path, std::string_view bytes,
                                         const std::string& staging, const ArchiveLimits& limits) {
  std::vector<ArchiveEntry> entries;
  if (auto f = inspectWith(path, bytes, entries, limits)) return f;
  std::optional<UpdateFailure> f;
  auto a = openReader(path, bytes, f);
  if (!f) f = writeEntries(a.get(), staging, limits);
  if (!f) {
    const int dfd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      f = UpdateFailure{"extraction", staging + ": " + errnoText(errno)};
    } else {
      f = foldersOpenToAll(dfd, std::string(UpdateArchive::kTop));
      ::close(dfd);
    }
  }
  // On a failure after inspection staging is emptied but kept itself, and errors of that cleanup
  // are ignored.
  if (f) {
    const int dfd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
      removeTreeContents(dfd);
      ::close(dfd);
    }
  }
  return f;
}

}  // namespace

// File forms pass the path with no bytes; byte forms pass a null path, which openReader takes as
// the choice of memory.
std::optional<UpdateFailure> UpdateArchive::inspect(const std::string& path,
                                                    std::vector<ArchiveEntry>& entries,
                                                    const ArchiveLimits& limits) {
  return inspectWith(&path, {}, entries, limits);
}

std::optional<UpdateFailure> UpdateArchive::inspectBytes(std::string_view bytes,
                                                         std::vector<ArchiveEntry>& entries,
                                                         const ArchiveLimits& limits) {
  return inspectWith(nullptr, bytes, entries, limits);
}

std::optional<UpdateFailure> UpdateArchive::extract(const std::string& path,
                                                    const std::string& staging,
                                                    const ArchiveLimits& limits) {
  return extractWith(&path, {}, staging, limits);
}

std::optional<UpdateFailure> UpdateArchive::extractBytes(std::string_view bytes,
                                                         const std::string& staging,
                                                         const ArchiveLimits& limits) {
  return extractWith(nullptr, bytes, staging, limits);
}

// Deletes everything inside dirFd depth first and returns the first errno met, or 0; it keeps
// going past failures so as much as possible is removed.
int removeTreeContents(int dirFd) {
  const int dup = ::dup(dirFd);
  if (dup < 0) return errno;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    const int err = errno;
    ::close(dup);
    return err;
  }
  int first = 0;
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW: a link, even to a folder, is unlinked as itself and its target is left
    // alone.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!first) first = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub =
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (!first) first = errno;
        continue;
      }
      const int err = removeTreeContents(sub);
      ::close(sub);
      if (err && !first) first = err;
      // The folder goes after its contents; if they failed this fails too, but the first error
      // stays the one returned.
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno;
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && !first) {
      first = errno;
    }
  }
  return first;
}

// A missing path counts as done; anything not a folder, including a link to one, is unlinked; a
// folder is emptied through a descriptor, then removed by path.
int removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = removeTreeContents(fd);
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && !err) err = errno;
  return err;
}

}  // namespace gelmora::update
