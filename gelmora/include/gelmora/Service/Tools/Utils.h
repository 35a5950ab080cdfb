#pragma once
// Child processes around the traffic filter and a few process-wide helpers: load and unload the
// filter through the loader tool, ask whether it is there, run a command line, hold the one
// privileged task of the process. Each call that starts a child returns once the child has ended.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class STPrivilegedTask;
class UrlOpener;

class Utils {
 public:
  // Set once by program entry: the loader tool, the filter daemon it loads, the presence tool.
  static void setZandrelPath(std::string path);
  static void setKextPath(std::string path);
  static void setKextstatPath(std::string path);
  static std::string zandrelPath();
  static std::string kextPath();
  static std::string kextstatPath();

  // "load" <kext path>; result not read: presence is learnt from existKEXT.
  static void loakKEXT();
  // "unload --if-mine": the loader stops the filter only while it serves this user (root's app
  // included), deciding under its lock. True when the loader answered 0 (it unloaded, or no
  // filter ran); the outcome is logged.
  static bool unloadKEXT();
  // The way out: unloadKEXT() when this process loaded the filter and no unload has run since.
  // True when the loader unloaded. Nothing while a load or unload of this process still runs (one
  // the way out stopped waiting for): this one would wait behind it on the loader's lock, and
  // that one ends by itself.
  static bool unloadKEXTLoadedHere();
  // The control socket at `control` belongs to this process's user: the filter behind it serves
  // this user. Asked once attached, when no other user's load can replace the filter any more.
  static bool filterServesThisUser(const std::string& control);
  // True when the presence tool lists the filter (any output that is valid UTF-8); false for no
  // output, and when the tool cannot be run at all: an unknown state is never taken for loaded.
  static bool existKEXT();
  // "flushdns1", then "flushdns2" whatever the first answered; both statuses are logged.
  static void flushDNSCache();

  // Runs one command line without a shell: split at every white-space or newline character
  // (each one splits, so two in a row give an empty word; no quoting, no escapes), the first
  // word is the program's path used as it is, the rest its arguments. Answers the exit status
  // (128 + the signal for a child killed by one), -1 for no command line or a program that could
  // not be started.
  static std::int32_t shellExec(const std::optional<std::string>& commandLine);
  // The split shellExec uses (none: no words).
  static std::vector<std::string> splitCommandLine(std::string_view commandLine);

  // A privileged task holding administrator rights, asked for on each call; none when refused.
  // The rights (and the runner behind them) end with the task: callers drop it once their
  // batch is done. Any thread: the start-up checks ask on their own thread, where the elevator
  // is started with the environment those checks copied before they began.
  static std::shared_ptr<STPrivilegedTask> rootExecHandler();

  // Opens the address through the opener the application installs (non-empty http/https only);
  // never fails towards the caller.
  static void openURLWithDefaultBrowser(const std::string& url);
  static void setUrlOpener(UrlOpener* opener);

  // "<short version>.<build number>".
  static std::string versionString();
  // Uniform in [from, to], both included; from must not be greater than to.
  static std::int32_t randomIntegerFrom(std::int32_t from, std::int32_t to);

  // Three bytes or more that parse as one JSON object or array (UTF-8, no trailing text).
  static bool isValidJsonData(std::string_view data);
  static bool isValidJsonString(std::string_view text) { return isValidJsonData(text); }
};
