#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "ChildProcess.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Service/Tools/Utils.h"

namespace {

struct Paths {
  std::mutex mutex;
  std::string zandrel, kext, kextstat;
};

Paths& paths() {
  static Paths p;
  return p;
}

std::string get(std::string Paths::*field) {
  std::lock_guard lock(paths().mutex);
  return paths().*field;
}

void set(std::string Paths::*field, std::string value) {
  std::lock_guard lock(paths().mutex);
  paths().*field = std::move(value);
}

// Runs the tool and waits; false when it could not be started.
bool run(const std::string& tool, const std::vector<std::string>& args, std::string* output,
         int* status = nullptr, bool errorsToo = false) {
  gelmora::child::Outcome o = gelmora::child::run(tool, args, output, 65536, errorsToo);
  if (status) *status = o.started ? gelmora::child::exitCode(o.status) : -1;
  return o.started;
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 6)
      n = 1;
    else if ((c >> 4) == 14)
      n = 2;
    else if ((c >> 3) == 30)
      n = 3;
    else
      return false;
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n + 1;
  }
  return true;
}

// A load of this process that no unload has followed since.
std::atomic<bool>& loadedHere() {
  static std::atomic<bool> loaded{false};
  return loaded;
}

// Loads and unloads of this process under way.
std::atomic<int>& loaderCalls() {
  static std::atomic<int> calls{0};
  return calls;
}

struct LoaderCall {
  LoaderCall() { ++loaderCalls(); }
  ~LoaderCall() { --loaderCalls(); }
  LoaderCall(const LoaderCall&) = delete;
  LoaderCall& operator=(const LoaderCall&) = delete;
};

// The loader left the filter running because it serves another user now (its load replaced
// ours, or root's filter runs): no longer this process's to unload. The loader says so only in
// its message; every refusal exits with 1.
bool servesAnotherUser(const std::string& answer) {
  return answer.find(", not the caller: left loaded") != std::string::npos ||
         answer.find("tamseld is owned by another user") != std::string::npos;
}

// The loader's last message line, printable and short, for the log.
std::string lastLine(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  const size_t newline = text.find_last_of('\n', end);
  const size_t begin = newline == std::string::npos ? 0 : newline + 1;
  std::string line = text.substr(begin, std::min<size_t>(end + 1 - begin, 200));
  for (char& c : line)
    if (c < 0x20 || c > 0x7e) c = '?';
  return line;
}

}  // namespace

void Utils::setZandrelPath(std::string p) { set(&Paths::zandrel, std::move(p)); }
void Utils::setKextPath(std::string p) { set(&Paths::kext, std::move(p)); }
void Utils::setKextstatPath(std::string p) { set(&Paths::kextstat, std::move(p)); }
std::string Utils::zandrelPath() { return get(&Paths::zandrel); }
std::string Utils::kextPath() { return get(&Paths::kext); }
std::string Utils::kextstatPath() { return get(&Paths::kextstat); }

void Utils::loakKEXT() {
  // Counted from before the loader runs: an end that comes while it loads must still unload.
  loadedHere() = true;
  LoaderCall call;
  run(zandrelPath(), {"load", kextPath()}, nullptr);
}

bool Utils::unloadKEXT() {
  // Only a filter that still serves this user: the loader decides under the lock its loads take,
  // so another user's load cannot slip in between the check and the stop. Root's app too leaves
  // another user's filter alone (root's plain unload is the administrator's, not the app's).
  int status = -1;
  std::string answer;
  LoaderCall call;
  run(zandrelPath(), {"unload", "--if-mine"}, &answer, &status, true);
  if (status == 0) {
    loadedHere() = false;
    gelmora::logLine("filter unloaded");
    return true;
  }
  // Refused for any other reason (in use: this process's own connection may still be open), the
  // filter loaded here stays this process's to unload: the way out's last unload asks again.
  if (servesAnotherUser(answer)) loadedHere() = false;
  gelmora::logLine("filter not unloaded: the loader answered " + std::to_string(status) +
                   (answer.empty() ? "" : ": " + lastLine(answer)));
  return false;
}

bool Utils::unloadKEXTLoadedHere() {
  if (loaderCalls().load() > 0) {
    gelmora::logLine("filter not unloaded here: a load or unload of this program still runs");
    return false;
  }
  if (!loadedHere().exchange(false)) return false;
  return unloadKEXT();
}

bool Utils::filterServesThisUser(const std::string& control) {
  struct stat st;
  return ::lstat(control.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

bool Utils::existKEXT() {
  std::string out;
  // A presence tool that cannot run tells nothing: the filter counts as not loaded, so a start
  // fails visibly instead of going on without it.
  if (!run(kextstatPath(), {"-l", "-b", "cn.pelmoor.tamsel"}, &out)) return false;
  return !out.empty() && validUtf8(out);
}

void Utils::flushDNSCache() {
  int first = -1, second = -1;
  run(zandrelPath(), {"flushdns1"}, nullptr, &first);
  gelmora::logLine("FlushDNS1 " + std::to_string(first));
  run(zandrelPath(), {"flushdns2"}, nullptr, &second);
  gelmora::logLine("FlushDNS2 " + std::to_string(second));
}
