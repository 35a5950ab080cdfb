// The receipt's place and the list of paid transactions not yet confirmed by the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/storekit/StoreKit.h"

namespace storekit {
namespace fs = std::filesystem;
using nlohmann::json;

// XDG_DATA_HOME is used only when it is set and non-empty; otherwise the base is
// HOME/.local/share. For example, XDG_DATA_HOME=/tmp/xdg-data gives /tmp/xdg-data/<app
// folder>/receipt.
fs::path receiptPath() {
  fs::path base;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "") / ".local/share";
  }
  return base / "cn.gelmoras.Gelmoras2" / "receipt";
}

// The bytes go to a temporary file that is then renamed over path. A reader therefore sees either
// the old file or the whole new one.
bool writePrivateFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::path dir = path.parent_path();
  // create_directories makes any missing parents with default modes. Only the immediate folder is
  // tightened below.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
  }
  // The folder holding the receipt is the user's alone, whoever made it first.
  if (!dir.empty()) {
    struct stat st {};
    // lstat does not follow links, so a symlink in place of the folder fails S_ISDIR and the write
    // is refused. The folder is chmodded only when the effective user owns it and group or other
    // bits are set.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  }
  fs::path tmp = path;
  // The pid suffix gives each process its own temporary name. Keeping it in the same folder keeps
  // the rename within one filesystem.
  tmp += ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symlink at the temporary name, and O_TRUNC clears a leftover file. The
  // 0600 mode applies only on creation, which is why a leftover file is fchmodded.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t done = 0;
  // Short writes are resumed and EINTR is retried. A zero or failed write stops the loop with done
  // short, which makes ok false.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync before the rename puts the bytes on disk before the name points at them. close runs even
  // when ok is already false, so the descriptor is always closed.
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Any malformed entry refuses the whole file. Ids must be non-empty text; the product may be empty
// text; extra keys are ignored.
std::optional<std::vector<PendingEntry>> parsePendingFile(std::string_view text, std::string* why) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  auto bad = [&](const char* reason) -> std::optional<std::vector<PendingEntry>> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  auto list = doc.find("transactions");
  if (list == doc.end() || !list->is_array()) return bad("\"transactions\" is not a list");
  std::vector<PendingEntry> out;
  for (const json& item : *list) {
    if (!item.is_object()) return bad("an entry is not an object");
    auto id = item.find("id");
    auto product = item.find("product");
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        product == item.end() || !product->is_string())
      return bad("an entry lacks its id or product");
    out.push_back({id->get<std::string>(), product->get<std::string>()});
  }
  return out;
}

PendingTransactions::PendingTransactions()
    : PendingTransactions(receiptPath().parent_path() / "store-pending.json") {}

PendingTransactions::PendingTransactions(fs::path file) : file_(std::move(file)) {}

std::vector<PendingEntry> PendingTransactions::load() const {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return {};
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string why;
  // If the stream failed while reading, parsing is skipped and the reason becomes "unreadable".
  auto entries = in ? parsePendingFile(text.str(), &why) : std::nullopt;
  if (entries) return *entries;
  if (why.empty()) why = "unreadable";
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  fs::path aside = file_;
  aside += ".corrupt-" + std::to_string(stamp);
  fs::rename(file_, aside, ec);
  std::fprintf(stderr, "storekit: %s %s, moved aside to %s\n", file_.c_str(), why.c_str(),
               aside.c_str());
  return {};
}

// The file always holds {"transactions":[{"id":...,"product":...}]}, the shape parsePendingFile
// reads back.
bool PendingTransactions::save(const std::vector<PendingEntry>& entries) const {
  json list = json::array();
  for (const auto& e : entries)
    list.push_back({{"id", e.transactionIdentifier}, {"product", e.productIdentifier}});
  return writePrivateFile(file_, json{{"transactions", list}}.dump());
}

// Every call reloads from disk, so two objects on the same file see each other's saved changes.
std::vector<PendingEntry> PendingTransactions::list() const {
  std::lock_guard lock(mu_);
  return load();
}

// An id already listed returns true without writing, even if its product differs.
bool PendingTransactions::add(const PendingEntry& entry) {
  std::lock_guard lock(mu_);
  auto entries = load();
  for (const auto& e : entries)
    if (e.transactionIdentifier == entry.transactionIdentifier) return true;
  entries.push_back(entry);
  return save(entries);
}

// An unlisted id still rewrites the file unchanged. With no file yet, this creates one that holds
// an empty list.
bool PendingTransactions::finish(const std::string& transactionIdentifier) {
  std::lock_guard lock(mu_);
  auto entries = load();
  std::erase_if(entries, [&](const PendingEntry& e) {
    return e.transactionIdentifier == transactionIdentifier;
  });
  return save(entries);
}

// With no file, nothing is written and true is returned. Otherwise an empty list is written, so
// the file stays in place.
bool PendingTransactions::finishAll() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (!fs::exists(file_, ec)) return true;
  return save({});
}

}  // namespace storekit
