/*
 * Keeps tunnel configurations as a JSON list in one file and wraps each in a manager object that
 * callers edit, save, reload or remove. Each file operation takes a process-wide lock, reads and
 * decodes the whole file, and changes the list in memory. Writes replace the file through a
 * temporary file and a rename. Every public load, save and remove hands its completion to the main
 * dispatch queue. A manager creates its TunnelConnection lazily from the protocol's provider
 * bundle identifier, refreshes it after a successful load, and drops it when a save changes that
 * identifier.
 */
#include "platform/netext/TunnelProviderManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/dispatch/Queue.h"
#include "platform/netext/TunnelConnection.h"

namespace platform::netext {
namespace {

using nlohmann::json;

// Guards pathOverride, which setPreferencesPath writes and preferencesPath reads, possibly from
// different threads.
std::mutex& pathMutex() {
  static std::mutex mu;
  return mu;
}
// An empty string means no override is set.
std::string& pathOverride() {
  static std::string path;
  return path;
}

// Serialises read-modify-write of the file within this process.
std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// Codes used here are 1 for oversized input, 2 for a non-object document and 3 for a bad field;
// file failures pass errno values instead.
ControlError managerError(std::int64_t code, std::string description) {
  return ControlError{kTunnelManagerErrorDomain, code, std::move(description)};
}

void logLine(const std::string& line) { std::fprintf(stderr, "netext: %s\n", line.c_str()); }

// Builds a random identifier in 8-4-4-4-12 hex layout from two 64-bit draws.
std::string newIdentifier() {
  std::random_device rd;
  // Two random_device draws make the seed, the first shifted up 32 bits.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t a = gen(), b = gen();
  char text[40];
  // Example: a = 0x0123456789abcdef gives "01234567-89ab-cdef-", then b supplies its top 16 bits
  // and low 48 bits (12 hex digits); the 36 characters and terminator fit in 40 bytes.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

// Missing and null keys are treated alike: an optional key leaves out untouched and succeeds,
// while a required one sets code 3 and fails. A present non-string value fails even for an
// optional key.
bool readString(const json& object, const char* key, std::string& out, ControlError* error,
                bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required && error) *error = managerError(3, std::string("\"") + key + "\" is missing");
    return !required;
  }
  if (!it->is_string()) {
    if (error) *error = managerError(3, std::string("\"") + key + "\" is not a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Booleans are always optional, and an absent key keeps the default already in out.
bool readBool(const json& object, const char* key, bool& out, ControlError* error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    if (error) *error = managerError(3, std::string("\"") + key + "\" is not a boolean");
    return false;
  }
  out = it->get<bool>();
  return true;
}

// Missing file: no configurations and no error. Unreadable or corrupt: none, with the reason.
std::vector<SavedTunnelConfiguration> readAll(const std::string& path, ControlError* error) {
  std::ifstream in(path, std::ios::binary);
  // A missing file (ENOENT) gives an empty list with error untouched, so callers tell "nothing
  // saved" from a failure by whether error was filled in.
  if (!in) {
    if (errno != ENOENT && error)
      *error = managerError(errno, "cannot read " + path + ": " + std::strerror(errno));
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  ControlError e;
  auto configurations = decodeTunnelPreferences(text.str(), &e);
  if (!configurations) {
    // The decoder's code is kept and its description is prefixed with the path.
    if (error) *error = managerError(e.code, path + ": " + e.description);
    return {};
  }
  return *configurations;
}

// Creates each ancestor folder with mode 0700 and accepts ones that already exist. The search
// starts at index 1 so a leading slash yields no empty name; for example, "/a/b/" tries "/a" and
// then "/a/b".
std::optional<ControlError> makeFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return managerError(errno, "cannot create " + part + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

std::optional<ControlError> writeAll(const std::string& path,
                                     const std::vector<SavedTunnelConfiguration>& configurations) {
  auto slash = path.rfind('/');
  // slash > 0 skips a file directly under the root folder, which needs no folders made.
  if (slash != std::string::npos && slash > 0) {
    // Keeping the trailing slash makes makeFolders create the final folder as well.
    if (auto e = makeFolders(path.substr(0, slash + 1))) return e;
  }
  // A fresh name of our own (created exclusively, so never through a link someone planted).
  std::string temp = path + ".tmp-XXXXXX";
  // mkostemp rewrites the six X's in place, so temp afterwards holds the real name used by unlink
  // and rename.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return managerError(errno, "cannot write " + temp + ": " + std::strerror(errno));
  const std::string text = encodeTunnelPreferences(configurations);
  size_t done = 0;
  // Loops over short writes and retries on EINTR; a zero return counts as failure so the loop
  // cannot spin forever.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink can overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return managerError(err, "cannot write " + temp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Flushing before the rename means the path holds either the old file or the complete new one.
  // The first failing step stops the chain, and the temporary file is removed.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return managerError(err, "cannot replace " + path + ": " + std::strerror(err));
  }
  return std::nullopt;
}

// Completions go through here so callers get them on the main queue, whatever thread did the file
// work.
void onMain(std::function<void()> task) { platform::dispatch::postToMain(std::move(task)); }

}  // namespace

std::optional<std::vector<SavedTunnelConfiguration>> decodeTunnelPreferences(std::string_view text,
                                                                             ControlError* error) {
  // The size is checked before parsing so oversized text is rejected without building a JSON tree.
  if (text.size() > kMaxControlMessageSize) {
    if (error) *error = managerError(1, "preferences larger than 1 MiB");
    return std::nullopt;
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    if (error) *error = managerError(2, "preferences are not a JSON object");
    return std::nullopt;
  }
  auto list = root.find("configurations");
  if (list == root.end() || !list->is_array()) {
    if (error) *error = managerError(3, "\"configurations\" is missing or not a list");
    return std::nullopt;
  }
  std::vector<SavedTunnelConfiguration> out;
  // One bad entry fails the whole document, and error describes the first problem found.
  for (const auto& item : *list) {
    if (!item.is_object()) {
      if (error) *error = managerError(3, "a configuration is not an object");
      return std::nullopt;
    }
    SavedTunnelConfiguration c;
    if (!readString(item, "identifier", c.identifier, error, true) ||
        !readString(item, "localizedDescription", c.localizedDescription, error, false) ||
        !readBool(item, "enabled", c.enabled, error) ||
        !readBool(item, "onDemandEnabled", c.onDemandEnabled, error))
      return std::nullopt;
    // Save, load and remove match on identifiers, so an empty one is rejected; the constructor
    // likewise never leaves a manager's identifier empty.
    if (c.identifier.empty()) {
      if (error) *error = managerError(3, "\"identifier\" is empty");
      return std::nullopt;
    }
    // A missing or null protocol leaves c.protocol unset; a present object becomes a protocol even
    // when both of its strings are absent.
    auto protocol = item.find("protocol");
    if (protocol != item.end() && !protocol->is_null()) {
      if (!protocol->is_object()) {
        if (error) *error = managerError(3, "\"protocol\" is not an object");
        return std::nullopt;
      }
      TunnelProviderProtocol p;
      if (!readString(*protocol, "providerBundleIdentifier", p.providerBundleIdentifier, error,
                      false) ||
          !readString(*protocol, "serverAddress", p.serverAddress, error, false))
        return std::nullopt;
      c.protocol = std::move(p);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string encodeTunnelPreferences(const std::vector<SavedTunnelConfiguration>& configurations) {
  json list = json::array();
  for (const auto& c : configurations) {
    json item = {{"identifier", c.identifier},
                 {"localizedDescription", c.localizedDescription},
                 {"enabled", c.enabled},
                 {"onDemandEnabled", c.onDemandEnabled}};
    if (c.protocol) {
      item["protocol"] = {{"providerBundleIdentifier", c.protocol->providerBundleIdentifier},
                          {"serverAddress", c.protocol->serverAddress}};
    }
    list.push_back(std::move(item));
  }
  // Indents by two spaces; the replace handler substitutes invalid UTF-8 instead of throwing
  // during the dump.
  return json{{"configurations", list}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

TunnelProviderManager::TunnelProviderManager(SavedTunnelConfiguration configuration)
    : config_(std::move(configuration)) {
  // Save, remove and load all match on this identifier.
  if (config_.identifier.empty()) config_.identifier = newIdentifier();
}

TunnelProviderManager::Ptr TunnelProviderManager::create() {
  return std::make_shared<TunnelProviderManager>(SavedTunnelConfiguration{});
}

void TunnelProviderManager::setPreferencesPath(std::string path) {
  std::lock_guard lock(pathMutex());
  pathOverride() = std::move(path);
}

// The override wins. Otherwise an environment value is used only if it is an absolute path. With
// no XDG value and HOME=/home/u the result is /home/u/.config/galvent/tunnels.json; with neither
// it is /tmp/galvent/tunnels.json.
std::string TunnelProviderManager::preferencesPath() {
  {
    std::lock_guard lock(pathMutex());
    if (!pathOverride().empty()) return pathOverride();
  }
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    base = "/tmp";
  }
  return base + "/galvent/tunnels.json";
}

// Read and decode failures are only logged and treated as an empty list, so the completion always
// gets no error.
void TunnelProviderManager::loadAllFromPreferences(LoadAllCompletion completion) {
  std::vector<Ptr> managers;
  {
    std::lock_guard lock(fileMutex());
    ControlError error;
    const std::string path = preferencesPath();
    auto configurations = readAll(path, &error);
    if (!error.domain.empty())
      logLine("ignoring saved tunnel configurations: " + error.description);
    for (auto& c : configurations) managers.push_back(std::make_shared<TunnelProviderManager>(c));
  }
  // A loaded configuration reports the state of its daemon, as a restarted app expects.
  for (auto& m : managers) m->refreshConnection();
  onMain([completion = std::move(completion), managers = std::move(managers)] {
    if (completion) completion(managers, std::nullopt);
  });
}

// Overwrites every entry with the same identifier, or appends one if none matches. An unreadable
// or corrupt file counts as empty, so the rewrite then holds only this configuration.
void TunnelProviderManager::saveToPreferences(ErrorCompletion completion) {
  std::optional<ControlError> result;
  {
    std::lock_guard lock(fileMutex());
    const std::string path = preferencesPath();
    auto configurations = readAll(path, nullptr);
    bool replaced = false;
    for (auto& c : configurations) {
      if (c.identifier == config_.identifier) {
        c = config_;
        replaced = true;
      }
    }
    if (!replaced) configurations.push_back(config_);
    result = writeAll(path, configurations);
  }
  // Only after a successful write; the next connection() call builds one for the new identifier.
  if (!result && connection_ && config_.protocol &&
      connection_->providerBundleIdentifier() != config_.protocol->providerBundleIdentifier) {
    connection_.reset();  // the configuration now names another daemon
  }
  onMain([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

// Removes every entry with this identifier; if none matched, it reports ENOENT and leaves the file
// unwritten.
void TunnelProviderManager::removeFromPreferences(ErrorCompletion completion) {
  std::optional<ControlError> result;
  {
    std::lock_guard lock(fileMutex());
    const std::string path = preferencesPath();
    auto configurations = readAll(path, nullptr);
    auto before = configurations.size();
    std::erase_if(configurations, [&](const SavedTunnelConfiguration& c) {
      return c.identifier == config_.identifier;
    });
    if (configurations.size() == before) {
      result = managerError(ENOENT, "the configuration is not saved");
    } else {
      result = writeAll(path, configurations);
    }
  }
  onMain([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

// Unlike loadAllFromPreferences, a read or decode error is passed on. result starts as ENOENT and
// is cleared by a match; with duplicate identifiers the last entry wins.
void TunnelProviderManager::loadFromPreferences(ErrorCompletion completion) {
  std::optional<ControlError> result;
  {
    std::lock_guard lock(fileMutex());
    ControlError error;
    auto configurations = readAll(preferencesPath(), &error);
    if (!error.domain.empty()) {
      result = error;
    } else {
      result = managerError(ENOENT, "the configuration is not saved");
      for (auto& c : configurations) {
        if (c.identifier == config_.identifier) {
          config_ = c;
          result.reset();
        }
      }
    }
  }
  if (!result) refreshConnection();
  onMain([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

// Without a protocol there is no daemon name, so no connection is created.
void TunnelProviderManager::refreshConnection() {
  if (!config_.protocol) return;
  connection()->refreshStatus();
}

const std::optional<TunnelProviderProtocol>& TunnelProviderManager::protocolConfiguration() const {
  return config_.protocol;
}
void TunnelProviderManager::setProtocolConfiguration(std::optional<TunnelProviderProtocol> p) {
  config_.protocol = std::move(p);
}
const std::string& TunnelProviderManager::localizedDescription() const {
  return config_.localizedDescription;
}
void TunnelProviderManager::setLocalizedDescription(std::string d) {
  config_.localizedDescription = std::move(d);
}
bool TunnelProviderManager::enabled() const { return config_.enabled; }
void TunnelProviderManager::setEnabled(bool on) { config_.enabled = on; }
bool TunnelProviderManager::onDemandEnabled() const { return config_.onDemandEnabled; }
void TunnelProviderManager::setOnDemandEnabled(bool on) { config_.onDemandEnabled = on; }
const std::string& TunnelProviderManager::identifier() const { return config_.identifier; }

// The bundle identifier is captured when the connection is first built, or empty if there is no
// protocol. setProtocolConfiguration does not rebuild it; only a successful save that changes the
// identifier drops it.
std::shared_ptr<TunnelConnection> TunnelProviderManager::connection() {
  if (!connection_) {
    connection_ = std::make_shared<TunnelConnection>(
        config_.protocol ? config_.protocol->providerBundleIdentifier : std::string());
  }
  return connection_;
}

}  // namespace platform::netext
