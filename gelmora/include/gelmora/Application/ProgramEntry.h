#pragma once
// The checks the program runs before any window exists: a plain-ASCII install path, the defaults
// layout version, the installed files and their owners (fixed under one administrator prompt),
// a fresh reload of the traffic filter. Qt-free; the entry point supplies the modal alert.
//
// Installed layout, from the running executable <prefix>/bin/gelmora:
//   <prefix>/libexec/gelmora/{zandrel,tamseld,tamselstat,galvent-tunnel,gelmora-auth-runner}
//   <prefix>/share/gelmora/{area_isp.txt,logo.png}
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gelmora/Service/Tools/Environment.h"
#include "platform/defaults/Store.h"

namespace gelmora::entry {

// Every start-up alert: this message text and one button.
inline constexpr const char* kAlertMessage = "错误";
inline constexpr const char* kAlertButton = "确定";
inline constexpr const char* kNonAsciiPathText =
    "仅支持英文目录，请把程序放到不包含中文的目录中后再运行。\n";
inline constexpr const char* kFilesMissingText = "未找到加速引擎文件，程序启动失败!\n";
inline constexpr const char* kOwnerTestFailedText = "测试权限失败!";
inline constexpr const char* kRightsRefusedText = "获取权限失败!\n请再次打开后重新输入正确密码";
inline constexpr const char* kUnloadFailedText = "卸载加速引擎失败，请重试";
inline constexpr const char* kLoadFailedText = "安装加速引擎失败，请重试";

inline constexpr const char* kDefaultsSchemeKey = "defaults_scheme_version";
inline constexpr const char* kDefaultsSchemeVersion = "1";

struct InstallLayout {
  std::string approot_path;    // with a trailing "/"
  std::string argv0_procname;  // last component of the executable path
  std::string libexecDir;      // approot_path + "libexec/gelmora" (no trailing "/")
  std::string zandrel_path;    // the set-user-id loader
  std::string kext_path;       // the filter daemon it loads
  std::string kextstat;        // the presence tool
  std::string tunnel;          // the tunnel daemon
  std::string authRunner;      // the privileged runner
  std::string resources;       // approot_path + "share/gelmora/"
  std::string logo_path;
  std::string areaispSource;  // the shipped area/ISP table
};

// The layout of a program installed at `executable` (approot_path, the install prefix, is the
// path cut before its last two components); none when the path has fewer than three components,
// so no prefix exists. set_kext_and_zandrel_path hands it out.
std::optional<InstallLayout> layoutFor(std::string_view executable);
// The running executable, from /proc/self/exe (empty when it cannot be read).
std::string executablePath();
bool isPlainAscii(std::string_view text);

// Clears the whole defaults domain unless it records the current layout version, then stores
// it. True when it cleared.
bool reset_user_defaults(platform::defaults::Store& defaults);

// ${XDG_DATA_HOME:-$HOME/.local/share}/cn.gelmoras.Gelmoras2/area_isp.txt, both read from `env`:
// the table the address library update rewrites, so it lives in the user's data, not in the
// read-only install.
std::filesystem::path area_isp_path(const child::Environment& env);
// Hands the installed paths to everything that starts a tool or reads a resource (loader,
// filter, presence tool, resources, logo, area/ISP table, privileged runner, tunnel daemon in
// tunnel mode), and copies the shipped area/ISP table when the user has none.
void set_kext_and_zandrel_path(const InstallLayout& layout, const child::Environment& env);

enum class OwnerState {
  Ready,       // loader root-owned, set-user-id and executable; the rest root-owned and safe
  NeedsFix,    // anything else
  Unreadable,  // a status could not be read, or an entry is a symbolic link
};
// What the loader needs before it runs as root: the folder and each installed tool owned by root
// and not writable by group or others (the loader checks the chain down to the filter daemon,
// the runner is refused otherwise), the loader set-user-id with its owner-execute bit, the filter
// daemon owner-executable. NeedsFix is the case init_kext_and_zandrel fixes.
OwnerState kext_and_zandrel_not_inited(const InstallLayout& layout);

// The fix, one request to the privileged runner, which carries it out itself on its own
// installation's libexec/gelmora (as root: on the layout's): owner root:root and mode 0755 for the
// folder and every installed tool, 04755 for the loader, through descriptors that follow no link
// (one administrator prompt; the rights end with it). False when the rights were not obtained;
// the outcome is only logged: the load check that follows catches a fix that did not take.
bool init_kext_and_zandrel(const InstallLayout& layout);

// What the start-up sequence does outside itself; empty members use the real ones.
struct StartupSteps {
  // Shows the modal start-up alert with this informative text; returns once it is dismissed.
  std::function<void(const std::string& informativeText)> alert;
  std::function<void()> unloadKEXT;
  std::function<void()> loakKEXT;
  std::function<bool()> existKEXT;
};

// Analytics parameters left on the pasteboard by the web site: a text that begins with the
// prefix, with every occurrence of the prefix removed; none when nothing is left or the text does
// not begin with it.
inline constexpr std::string_view kPasteboardPrefix = "dravik-ga:";
std::optional<std::string> gaParamsFromPasteboard(std::string_view text);

// The sequence before the main loop: ASCII path, defaults version, installed paths, files
// present, owners (fixed once when needed), filter unloaded and loaded again. None to go on,
// else the status to exit with once the alert has been dismissed. What it needs of the
// environment it reads from `env`, and every tool it starts (the elevator too) gets `env`, never
// the process's own, which another thread may be changing.
std::optional<int> runStartupChecks(const std::string& executable,
                                    platform::defaults::Store& defaults, StartupSteps steps,
                                    const child::Environment& env);

// What BackgroundStartupChecks::finish does while it waits for the checks.
struct StartupWait {
  // Readable: the program is ending, and the wait ends at once (none: -1).
  int wayOut = -1;
  // Called once on the waiting thread when the wait has lasted `slowAfter` (the loader's lock held
  // by another program's load or unload can keep the reload waiting for up to 30 s), then `pump`
  // every 50 ms until the wait ends.
  std::chrono::milliseconds slowAfter{2000};
  std::function<void()> slow;
  std::function<void()> pump;
};

// runStartupChecks on a thread of its own, started at once, so that it overlaps what the caller
// does meanwhile (the GUI toolkit's own start). The same steps run in the same order; a failing
// step's alert is held and shown by finish() on the caller's thread (an alert is a window), with
// the same status. The checks read and pass on the environment as it was when this was made.
// `defaults` must not be used elsewhere until finish() has returned; steps.alert is not used.
class BackgroundStartupChecks {
 public:
  BackgroundStartupChecks(std::string executable, platform::defaults::Store& defaults,
                          StartupSteps steps);
  // Waits for the thread (an unfinished start that is left still ends its reload first), unless
  // finish() gave up on it.
  ~BackgroundStartupChecks();
  BackgroundStartupChecks(const BackgroundStartupChecks&) = delete;
  BackgroundStartupChecks& operator=(const BackgroundStartupChecks&) = delete;

  // Waits for the checks and shows the held alert, if any, with `alert`. None to go on, else the
  // status to exit with; what the checks threw is thrown here. A way out during the wait (see
  // StartupWait) ends it at once with none and leftRunning(): the checks' thread is left to end
  // by itself, its loader call included, and takes no step after the one under way (no load
  // after an unload). It may still log and touch the defaults: the process must then end
  // without static destructors. Checks that have ended by then are taken as if no way out came.
  std::optional<int> finish(const std::function<void(const std::string&)>& alert,
                            const StartupWait& wait = {});
  // finish() gave up on the checks' thread.
  bool leftRunning() const { return leftRunning_; }

  // After finish(): how long the checks ran on their thread (0 when left running), and how long
  // finish() waited for them (the part of the checks the caller's own start did not cover).
  std::chrono::milliseconds ran() const;
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  struct State;
  // Until the thread ends or the way out: whether it ended.
  bool waitForThread(const StartupWait& wait);

  std::shared_ptr<State> state_;
  std::chrono::milliseconds waited_{0};
  bool leftRunning_ = false;
  std::thread thread_;
};

}  // namespace gelmora::entry
