#include "gelmora/Application/ProgramEntry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "../Service/Tools/ChildProcess.h"
#include "gelmora/Core/AccelerationMode.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Legacy/Update/UpdateInstaller.h"
#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Tools/LOG.h"
#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "gelmora/Service/Tools/Utils.h"
#include "gelmora/machine_mac_addr.h"
#include "platform/auth/Runner.h"

namespace fs = std::filesystem;

namespace gelmora::entry {

namespace {

bool safeOwner(const struct stat& st) {
  return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The tools of the folder that are there, in a fixed order; the loader and the filter daemon
// are always named (their absence is caught before).
std::vector<std::string> installedTools(const InstallLayout& l) {
  std::vector<std::string> tools{l.zandrel_path, l.kext_path};
  for (const std::string* p : {&l.kextstat, &l.tunnel, &l.authRunner}) {
    struct stat st;
    if (::lstat(p->c_str(), &st) == 0) tools.push_back(*p);
  }
  return tools;
}

// Both the loader and the filter daemon must be installed; else the alert, and the status to
// exit with.
std::optional<int> exist_kext_and_zandrel_or_die(
    const InstallLayout& l, const std::function<void(const std::string&)>& alert) {
  std::error_code ec;
  if (fs::exists(l.zandrel_path, ec) && fs::exists(l.kext_path, ec)) return std::nullopt;
  alert(kFilesMissingText);
  return 1;
}

}  // namespace

std::optional<InstallLayout> layoutFor(std::string_view executable) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = executable.find('/', start);
    parts.push_back(executable.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  InstallLayout l;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    l.approot_path += parts[i];
    l.approot_path += '/';
  }
  l.argv0_procname = std::string(parts.back());
  l.libexecDir = l.approot_path + "libexec/gelmora";
  l.zandrel_path = l.libexecDir + "/zandrel";
  l.kext_path = l.libexecDir + "/tamseld";
  l.kextstat = l.libexecDir + "/tamselstat";
  l.tunnel = l.libexecDir + "/galvent-tunnel";
  l.authRunner = l.libexecDir + "/gelmora-auth-runner";
  l.resources = l.approot_path + "share/gelmora/";
  l.logo_path = l.resources + "logo.png";
  l.areaispSource = l.resources + "area_isp.txt";
  return l;
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool isPlainAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool reset_user_defaults(platform::defaults::Store& defaults) {
  if (defaults.textValue(kDefaultsSchemeKey) == std::optional<std::string>(kDefaultsSchemeVersion))
    return false;
  defaults.removeDomain();
  defaults.set(kDefaultsSchemeKey, std::string(kDefaultsSchemeVersion));
  logLine("Reset User Defaults");
  return true;
}

fs::path area_isp_path(const child::Environment& env) {
  const std::optional<std::string> data = env.value("XDG_DATA_HOME");
  fs::path base;
  if (data && data->starts_with('/')) {
    base = *data;
  } else {
    const std::optional<std::string> home = env.value("HOME");
    base = fs::path(home && !home->empty() ? *home : "/") / ".local/share";
  }
  return base / "cn.gelmoras.Gelmoras2" / "area_isp.txt";
}

void set_kext_and_zandrel_path(const InstallLayout& l, const child::Environment& env) {
  Utils::setZandrelPath(l.zandrel_path);
  Utils::setKextPath(l.kext_path);
  Utils::setKextstatPath(l.kextstat);
  TsParams::setDirectoryOfResource(l.resources);
  TsParams::setLogoPath(l.logo_path);
  const fs::path areaisp = area_isp_path(env);
  std::error_code ec;
  if (!fs::exists(areaisp, ec)) {
    fs::create_directories(areaisp.parent_path().parent_path(), ec);
    // The application's data folder also holds the store receipt: the user's alone.
    ::mkdir(areaisp.parent_path().c_str(), 0700);
    fs::copy_file(l.areaispSource, areaisp, ec);
    if (ec) logLine("area_isp.txt not copied from " + l.areaispSource + ": " + ec.message());
  }
  TsParams::setAreaispPath(areaisp.string());
  // The installed runner; how elevation is asked for stays as set.
  platform::auth::Options auth = STPrivilegedTask::authOptions();
  auth.runner = l.authRunner;
  STPrivilegedTask::setAuthOptions(auth);
  configureAccelerationMode({l.tunnel, l.resources, auth});
  logLine(std::string("acceleration_mode = ") + accelerationModeName());
  logLine("zandrel_path = " + l.zandrel_path);
  logLine("kext_path = " + l.kext_path);
  logLine("area_isp_path = " + areaisp.string());
  logLine("logo_path = " + l.logo_path);
}

OwnerState kext_and_zandrel_not_inited(const InstallLayout& l) {
  struct stat folder, loader, daemon;
  // A symbolic link among them would let a change of owner or mode land elsewhere.
  for (const auto& p : std::vector<std::string>{l.libexecDir, l.zandrel_path, l.kext_path}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      logLine("owner test: " + p + " cannot be read or is a symbolic link");
      return OwnerState::Unreadable;
    }
  }
  if (::stat(l.libexecDir.c_str(), &folder) != 0 || ::stat(l.zandrel_path.c_str(), &loader) != 0 ||
      ::stat(l.kext_path.c_str(), &daemon) != 0)
    return OwnerState::Unreadable;
  logLine("测试权限成功");
  bool ready = safeOwner(folder) && safeOwner(loader) && (loader.st_mode & S_ISUID) &&
               (loader.st_mode & S_IXUSR) && safeOwner(daemon) && (daemon.st_mode & S_IXUSR);
  for (const std::string& tool : installedTools(l)) {
    struct stat st;
    if (::lstat(tool.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return OwnerState::Unreadable;
    if (!safeOwner(st)) ready = false;
  }
  // An updater that cleared the old loader's set-user-id bit only after its exchange, killed in
  // between, left that loader beside the installation; the owner fix takes the bit away.
  for (const std::string& old : platform::auth::oldLoadersBeside(l.libexecDir, false)) {
    logLine("owner test: " + old + " is still set-user-id");
    ready = false;
  }
  return ready ? OwnerState::Ready : OwnerState::NeedsFix;
}

bool init_kext_and_zandrel(const InstallLayout& l) {
  std::shared_ptr<STPrivilegedTask> task = Utils::rootExecHandler();
  if (!task) return false;
  // One request, carried out by the runner itself; the rights end with the task right after.
  const int32_t err = task->fixOwners(l.libexecDir);
  logLine("owner fix: " + l.libexecDir + " -> " + std::to_string(err) +
          (task->output().empty() ? "" : " " + task->output()));
  return true;
}

std::optional<std::string> gaParamsFromPasteboard(std::string_view text) {
  if (text.substr(0, kPasteboardPrefix.size()) != kPasteboardPrefix) return std::nullopt;
  std::string left;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kPasteboardPrefix.size()) == kPasteboardPrefix) {
      i += kPasteboardPrefix.size();
    } else {
      left += text[i++];
    }
  }
  if (left.empty()) return std::nullopt;
  return left;
}

std::optional<int> runStartupChecks(const std::string& executable,
                                    platform::defaults::Store& defaults, StartupSteps steps,
                                    const child::Environment& env) {
  // Every tool the checks start, the elevator included, gets this environment.
  child::ThreadEnvironment children(env);
  if (!steps.alert) steps.alert = [](const std::string& text) { logLine("start-up: " + text); };
  if (!steps.unloadKEXT) steps.unloadKEXT = Utils::unloadKEXT;
  if (!steps.loakKEXT) steps.loakKEXT = Utils::loakKEXT;
  if (!steps.existKEXT) steps.existKEXT = Utils::existKEXT;

  if (!isPlainAscii(executable)) {
    steps.alert(kNonAsciiPathText + executable);
    return 1;
  }
  reset_user_defaults(defaults);
  std::optional<InstallLayout> layout = layoutFor(executable);
  if (!layout) {
    logLine("argv[0] = " + executable + ": no install prefix");
    steps.alert(kFilesMissingText);
    return 1;
  }
  set_kext_and_zandrel_path(*layout, env);
  logLine("argv[0] = " + executable);
  // An update a kill or a power loss interrupted is finished or rolled back before anything runs
  // from the installation (as far as this user's rights go; the next update does the rest).
  if (const std::string dir = update::UpdateInstaller::installationOf(executable); !dir.empty()) {
    update::UpdateInstaller::Seams seams;
    seams.log = [](const std::string& line) { logLine(line); };
    update::UpdateInstaller(dir, seams).recover();
  }
  if (auto status = exist_kext_and_zandrel_or_die(*layout, steps.alert)) return status;
  switch (kext_and_zandrel_not_inited(*layout)) {
    case OwnerState::Unreadable:
      steps.alert(kOwnerTestFailedText);
      return 1;
    case OwnerState::NeedsFix:
      if (!init_kext_and_zandrel(*layout)) {
        steps.alert(kRightsRefusedText);
        return 1;
      }
      break;
    case OwnerState::Ready:
      break;
  }
  steps.unloadKEXT();
  if (steps.existKEXT()) {
    steps.alert(kUnloadFailedText);
    return 1;
  }
  steps.loakKEXT();
  if (!steps.existKEXT()) {
    steps.alert(kLoadFailedText);
    return 1;
  }
  MLOG().INFO("驱动安装成功", false);
  MLOG().INFO(std::string("MacAddress is: ") + machine_mac_addr(), false);
  return std::nullopt;
}

// What the checks' thread hands over; shared with it, since a thread given up on outlives the
// object that started it.
struct BackgroundStartupChecks::State {
  std::vector<std::string> alerts;
  std::optional<int> status;
  std::exception_ptr thrown;
  std::chrono::milliseconds ran{0};
  // Written once the fields above are: the thread has ended (an eventfd).
  int ended = -1;
  // finish() gave up on the thread: it takes no further step.
  std::atomic<bool> givenUp{false};
  ~State() {
    if (ended >= 0) ::close(ended);
  }
};

BackgroundStartupChecks::BackgroundStartupChecks(std::string executable,
                                                 platform::defaults::Store& defaults,
                                                 StartupSteps steps)
    : state_(std::make_shared<State>()) {
  state_->ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::shared_ptr<State> state = state_;
  steps.alert = [state](const std::string& text) { state->alerts.push_back(text); };
  // The reload's steps, each only while the checks are still waited for: a way out that gave up
  // during the unload (held on the loader's lock) has the filter loaded by nobody afterwards.
  auto unlessGivenUp = [state](std::function<void()> step) -> std::function<void()> {
    return [state, step = std::move(step)] {
      if (!state->givenUp.load()) step();
    };
  };
  steps.unloadKEXT = unlessGivenUp(steps.unloadKEXT ? steps.unloadKEXT : Utils::unloadKEXT);
  steps.loakKEXT = unlessGivenUp(steps.loakKEXT ? steps.loakKEXT : Utils::loakKEXT);
  steps.existKEXT = [state, exists = steps.existKEXT ? steps.existKEXT : Utils::existKEXT] {
    return !state->givenUp.load() && exists();
  };
  // Taken here, before the caller goes on to change it: the checks read nothing else of it.
  child::Environment env = child::Environment::current();
  // What their log lines would read from it on first use is read here as well.
  LOG::prepareConsole();
  thread_ = std::thread([state, executable = std::move(executable), &defaults,
                         steps = std::move(steps), env = std::move(env)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    try {
      state->status = runStartupChecks(executable, defaults, std::move(steps), env);
    } catch (...) {
      state->thrown = std::current_exception();
    }
    state->ran = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const uint64_t one = 1;
    if (state->ended >= 0 && ::write(state->ended, &one, sizeof one) < 0) {
      // Counted as ended only at the join (no way out can be read then).
    }
  });
}

BackgroundStartupChecks::~BackgroundStartupChecks() {
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds BackgroundStartupChecks::ran() const {
  return leftRunning_ ? std::chrono::milliseconds(0) : state_->ran;
}

bool BackgroundStartupChecks::waitForThread(const StartupWait& wait) {
  if (!thread_.joinable() || state_->ended < 0) return true;
  const auto began = std::chrono::steady_clock::now();
  bool slowShown = false;
  for (;;) {
    int timeout = -1;
    if (slowShown) {
      timeout = wait.pump ? 50 : -1;
    } else if (wait.slow) {
      const auto left = wait.slowAfter - (std::chrono::steady_clock::now() - began);
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[2] = {{state_->ended, POLLIN, 0}, {wait.wayOut, POLLIN, 0}};
    const int n = ::poll(fds, wait.wayOut >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return true;  // cannot wait here: the join does
    // Checks that ended count first, even with a way out beside them.
    if (fds[0].revents & POLLIN) return true;
    if (wait.wayOut >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) return false;
    if (!slowShown && wait.slow && std::chrono::steady_clock::now() - began >= wait.slowAfter) {
      slowShown = true;
      wait.slow();
    }
    if (slowShown && wait.pump) wait.pump();
  }
}

std::optional<int> BackgroundStartupChecks::finish(
    const std::function<void(const std::string&)>& alert, const StartupWait& wait) {
  const auto start = std::chrono::steady_clock::now();
  const bool ended = waitForThread(wait);
  waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  if (!ended) {
    state_->givenUp = true;
    leftRunning_ = true;
    thread_.detach();
    return std::nullopt;
  }
  if (thread_.joinable()) thread_.join();
  if (state_->thrown) std::rethrow_exception(std::exchange(state_->thrown, nullptr));
  for (const std::string& text : std::exchange(state_->alerts, {})) alert(text);
  return state_->status;
}

}  // namespace gelmora::entry
