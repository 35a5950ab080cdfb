/*
 * Keeps service/account passwords in one JSON file. Each public call opens a LockedFile, which
 * holds an exclusive flock on a sibling ".lock" file for the whole call. Under that lock the call
 * loads the full item map, and for writes stores the changed map through a temporary file that is
 * renamed over the data file. Because the lock spans the entire read-modify-write, two processes
 * cannot interleave their updates. Content that fails parse() is renamed to a ".corrupt-" copy and
 * treated as an empty set, so a later store never overwrites it.
 */
#include "platform/keychain/FileBackend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "Utf8.h"
#include "platform/base64/Base64.h"

namespace platform::keychain {

namespace {

// A file above this size is not parsed; load() treats it like malformed content and moves it
// aside.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kMaxDepth = 16;  // the format needs three levels

void logError(const std::string& what) { std::fprintf(stderr, "keychain: %s\n", what.c_str()); }

std::string errnoText(const char* what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// Cheap guard before parsing: bracket nesting outside strings.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// Owns one descriptor and closes it on destruction; copying is deleted so two owners can never
// close the same fd.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A path that exists but is not a folder fails. Parents are created with default modes, and their
// errors are ignored here. The last folder is created 0700, and EEXIST is accepted when another
// process creates it between the stat and the mkdir.
bool ensureFolder(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    logError(dir.string() + " is not a folder");
    return false;
  }
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    logError(errnoText("cannot create", dir));
    return false;
  }
  return true;
}

// The whole session of one operation: the lock is held from reading to replacing.
class LockedFile {
 public:
  // On any failure locked_ stays false, and every caller checks locked() before loading. The flock
  // call blocks until the holder in another process releases it, and it is retried when a signal
  // interrupts it.
  explicit LockedFile(const std::filesystem::path& file) : file_(file) {
    if (!ensureFolder(file.parent_path())) return;
    // The lock sits on a separate file because store() replaces the data file by rename; a lock on
    // the old inode would not exclude writers of the new one.
    const auto lockPath = file.string() + ".lock";
    lock_ = std::make_unique<Fd>(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_->ok()) {
      logError(errnoText("cannot open", lockPath));
      return;
    }
    while (::flock(lock_->get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        logError(errnoText("cannot lock", lockPath));
        return;
      }
    }
    locked_ = true;
  }
  // The lock goes with the descriptor.
  bool locked() const { return locked_; }

  // Reads the items; a missing file is empty. Malformed content is moved aside.
  bool load(FileBackend::Items& items) {
    items.clear();
    Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) {
      // A missing file is a first run: success with no items.
      if (errno == ENOENT) return true;
      logError(errnoText("cannot read", file_));
      return false;
    }
    struct stat st;
    // A path that is not a regular file is refused without being moved aside.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      logError(file_.string() + " is not a regular file");
      return false;
    }
    // A failure to restore mode 0600 is only logged; the read still proceeds.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
      logError(errnoText("cannot tighten the mode of", file_));
    }
    std::string text;
    // fstat gives a first size check, and the read loop checks again because the file may grow
    // while it is read.
    bool tooLarge = size_t(st.st_size) > kMaxFileSize;
    if (!tooLarge) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          logError(errnoText("cannot read", file_));
          return false;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
        if (text.size() > kMaxFileSize) {
          tooLarge = true;
          break;
        }
      }
    }
    // This preset message is reported only when tooLarge is set, since parse() overwrites it on
    // every failure.
    std::string error = "larger than 16 MiB";
    if (!tooLarge && FileBackend::parse(text, items, error)) return true;
    // Load still succeeds after moving content aside, so the caller continues with an empty set.
    moveAside(error);
    items.clear();
    return true;
  }

  // Writes into a fresh file in the same folder, syncs it, then renames it over the data file, so
  // a reader sees either the old or the new content whole.
  bool store(const FileBackend::Items& items) {
    const std::string text = FileBackend::serialize(items);
    std::mt19937_64 rng(std::random_device{}());
    const auto tmp = file_.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(rng() & 0xffffff);
    // O_EXCL makes an existing file with the same pid and random suffix an error instead of being
    // reused.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) {
      logError(errnoText("cannot create", tmp));
      return false;
    }
    ::fchmod(fd.get(), 0600);  // whatever the umask said
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logError(errnoText("cannot write", tmp));
        ::unlink(tmp.c_str());
        return false;
      }
      off += size_t(n);
    }
    // Syncing before the rename ensures the data is on disk before the name points to it.
    if (::fsync(fd.get()) != 0) {
      logError(errnoText("cannot sync", tmp));
      ::unlink(tmp.c_str());
      return false;
    }
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
      logError(errnoText("cannot replace", file_));
      ::unlink(tmp.c_str());
      return false;
    }
    // Syncing the folder makes the rename itself durable; a failure here is ignored because the
    // new content is already in place.
    Fd dir(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) ::fsync(dir.get());
    return true;
  }

 private:
  void moveAside(const std::string& why) {
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The name carries milliseconds since the epoch; if it is taken, -1, -2 and so on are appended
    // until a free name is found.
    auto aside = file_.string() + ".corrupt-" + std::to_string(stamp);
    for (int i = 1; ::access(aside.c_str(), F_OK) == 0; ++i)
      aside = file_.string() + ".corrupt-" + std::to_string(stamp) + "-" + std::to_string(i);
    if (::rename(file_.c_str(), aside.c_str()) != 0) {
      logError(errnoText("cannot move aside", file_));
      return;
    }
    logError("malformed item file " + file_.string() + " (" + why + "), moved to " + aside);
  }

  std::filesystem::path file_;
  // Closing this descriptor releases the flock, so the lock lasts exactly as long as the
  // LockedFile.
  std::unique_ptr<Fd> lock_;
  bool locked_ = false;
};

}  // namespace

FileBackend::FileBackend(std::filesystem::path file) : file_(std::move(file)) {}

// Checks run in order, and the first failure sets the error text. On failure, items may still hold
// entries parsed before the bad one, which load() clears. Keys other than "items", such as
// "version", are ignored.
bool FileBackend::parse(std::string_view text, Items& items, std::string& error) {
  items.clear();
  if (!nestingWithin(text, kMaxDepth)) {
    error = "nested too deeply";
    return false;
  }
  // Passing false disables exceptions and yields a discarded value instead. Trailing whitespace is
  // accepted, but trailing text fails.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    error = "not JSON";
    return false;
  }
  if (!doc.is_object()) {
    error = "not a JSON object";
    return false;
  }
  auto list = doc.find("items");
  if (list == doc.end() || !list->is_array()) {
    error = "no \"items\" list";
    return false;
  }
  for (const auto& item : *list) {
    if (!item.is_object()) {
      error = "an item is not an object";
      return false;
    }
    const auto s = item.find("service"), a = item.find("account"), p = item.find("password");
    if (s == item.end() || a == item.end() || p == item.end() || !s->is_string() ||
        !a->is_string() || !p->is_string()) {
      error = "an item lacks a text service, account or password";
      return false;
    }
    auto pw = platform::base64::decode(p->get_ref<const std::string&>());
    if (!pw) {
      error = "a password is not base64";
      return false;
    }
    // When two items name the same service and account, the later one wins.
    items[{s->get<std::string>(), a->get<std::string>()}] = std::move(*pw);
  }
  return true;
}

std::string FileBackend::serialize(const Items& items) {
  // Items are written in map order, sorted by service and then account, with a version field that
  // parse() does not check.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, pw] : items) {
    // Passwords may hold any bytes; JSON text must be UTF-8, so they are stored in base64.
    list.push_back({{"service", key.first},
                    {"account", key.second},
                    {"password", platform::base64::encode(pw)}});
  }
  nlohmann::json doc = {{"version", 1}, {"items", std::move(list)}};
  // Service and account names come from our own code; replace keeps dump from throwing anyway.
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Returns nullopt both when the item is absent and when the file cannot be locked or read.
std::optional<std::string> FileBackend::password(std::string_view service,
                                                 std::string_view account) {
  LockedFile f(file_);
  Items items;
  if (!f.locked() || !f.load(items)) return std::nullopt;
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return std::nullopt;
  return it->second;
}

bool FileBackend::setPassword(std::string_view password, std::string_view service,
                              std::string_view account) {
  // Only the names are checked; the password may hold any bytes because serialize() stores it as
  // base64.
  if (!detail::validUtf8(service) || !detail::validUtf8(account)) {
    logError("service and account must be UTF-8 text");
    return false;
  }
  LockedFile f(file_);
  Items items;
  if (!f.locked() || !f.load(items)) return false;
  items[{std::string(service), std::string(account)}] = std::string(password);
  return f.store(items);
}

bool FileBackend::deletePassword(std::string_view service, std::string_view account) {
  LockedFile f(file_);
  Items items;
  if (!f.locked() || !f.load(items)) return false;
  // An absent item returns false without rewriting the file.
  if (items.erase({std::string(service), std::string(account)}) == 0) return false;
  return f.store(items);
}

}  // namespace platform::keychain
