// Start-up checks before the main loop: the install layout, a non-ASCII path, the defaults
// version, installed paths, owners of the installed tools fixed in one batch, the filter reload,
// and the same checks on a thread of their own beside the toolkit's start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "gelmora/Application/ProgramEntry.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Service/Params/TsParams.h"
#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "gelmora/Service/Tools/Utils.h"
#include "platform/auth/Authorization.h"
#include "platform/dispatch/PumpedQueue.h"

namespace fs = std::filesystem;
using namespace gelmora::entry;

namespace {

constexpr uid_t kNobody = 65534;

TEST(ProgramEntryLayoutTest, PrefixIsThePathBeforeItsLastTwoComponents) {
  const struct {
    std::string exe;
    std::optional<std::string> approot_path;
  } cases[] = {
      {"/opt/gelmora/bin/gelmora", "/opt/gelmora/"},
      {"/usr/local/bin/gelmora", "/usr/local/"},
      {"/bin/gelmora", "/"},
      {"/work/build/stage/bin/gelmora", "/work/build/stage/"},
      {"/gelmora", std::nullopt},
      {"gelmora", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = layoutFor(c.exe);
    ASSERT_EQ(l.has_value(), c.approot_path.has_value()) << c.exe;
    if (!l) continue;
    EXPECT_EQ(l->approot_path, *c.approot_path);
    EXPECT_EQ(l->argv0_procname, "gelmora");
    EXPECT_EQ(l->libexecDir, *c.approot_path + "libexec/gelmora");
    EXPECT_EQ(l->zandrel_path, *c.approot_path + "libexec/gelmora/zandrel");
    EXPECT_EQ(l->kext_path, *c.approot_path + "libexec/gelmora/tamseld");
    EXPECT_EQ(l->kextstat, *c.approot_path + "libexec/gelmora/tamselstat");
    EXPECT_EQ(l->tunnel, *c.approot_path + "libexec/gelmora/galvent-tunnel");
    EXPECT_EQ(l->authRunner, *c.approot_path + "libexec/gelmora/gelmora-auth-runner");
    EXPECT_EQ(l->resources, *c.approot_path + "share/gelmora/");
    EXPECT_EQ(l->logo_path, *c.approot_path + "share/gelmora/logo.png");
    EXPECT_EQ(l->areaispSource, *c.approot_path + "share/gelmora/area_isp.txt");
  }
  EXPECT_EQ(executablePath(), fs::read_symlink("/proc/self/exe").string());
}

TEST(ProgramEntryLayoutTest, PasteboardAnalyticsParameters) {
  const struct {
    std::string text;
    std::optional<std::string> params;
  } cases[] = {
      {"dravik-ga:", std::nullopt},
      {"dravik-ga:abc", "abc"},
      {"dravik-ga:a dravik-ga:b", "a b"},
      {"dravik-ga:dravik-ga:", std::nullopt},
      {"abc dravik-ga:x", std::nullopt},
      {"dravik-ga", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gaParamsFromPasteboard(c.text), c.params) << c.text;
}

class ProgramEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/entry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prefix_ = dir_ + "/prefix";
    layout_ = *layoutFor(prefix_ + "/bin/gelmora");
    fs::create_directories(layout_.libexecDir);
    fs::create_directories(layout_.resources);
    for (const auto* p :
         {&layout_.zandrel_path, &layout_.kext_path, &layout_.kextstat, &layout_.tunnel})
      tool(*p);
    // The real runner: elevations in these tests start the one installed beside the loader.
    fs::copy_file(AUTH_RUNNER_PATH, layout_.authRunner);
    ::chmod(layout_.authRunner.c_str(), 0755);
    std::ofstream(layout_.areaispSource) << "1 2 10.0.0.0/8\n";
    data_ = dir_ + "/data";
    const char* old = std::getenv("XDG_DATA_HOME");
    oldData_ = old ? old : "";
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    defaults_ = std::make_unique<platform::defaults::Store>(dir_ + "/defaults.json");
  }
  void TearDown() override {
    ::setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
    STPrivilegedTask::setAuthOptions({});
    fs::remove_all(dir_);
  }
  void tool(const std::string& path) {
    fs::remove(path);
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0755);
  }
  // Every installed file and the folder as a finished install leaves them.
  void installAsRoot() {
    for (const auto* p : {&layout_.libexecDir, &layout_.zandrel_path, &layout_.kext_path,
                          &layout_.kextstat, &layout_.tunnel, &layout_.authRunner}) {
      ASSERT_EQ(::chown(p->c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(p->c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(layout_.zandrel_path.c_str(), 04755), 0);
  }
  std::optional<int> run(const std::string& exe) {
    StartupSteps s;
    s.alert = [this](const std::string& t) { alerts_.push_back(t); };
    s.unloadKEXT = [this] {
      calls_ += "unload;";
      loaded_ = false;
    };
    s.loakKEXT = [this] {
      calls_ += "load;";
      loaded_ = loads_;
    };
    s.existKEXT = [this] { return loaded_; };
    return runStartupChecks(exe, *defaults_, s, gelmora::child::Environment::current());
  }
  std::string exe() const { return prefix_ + "/bin/gelmora"; }
  // Elevation through a recording stand-in that passes (or refuses) and the built runner.
  // An elevator that grants runs the runner for `asker` (PKEXEC_UID), root by default.
  std::string useElevator(bool grant, uid_t asker = 0) {
    std::string prompts = dir_ + "/prompts";
    std::string elevator = dir_ + "/elevator";
    std::ofstream(elevator) << "#!/bin/sh\necho \"prompt $GELMORA_ENTRY_MARK\" >> '" << prompts
                            << "'\n"
                            << "export PKEXEC_UID=" << asker << "\n"
                            << (grant ? "exec \"$@\"\n" : "exit 126\n");
    ::chmod(elevator.c_str(), 0700);
    platform::auth::Options o;
    o.elevator = elevator;
    o.runner = layout_.authRunner;
    o.forceElevation = true;
    STPrivilegedTask::setAuthOptions(o);
    return prompts;
  }
  static int lines(const std::string& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  static bool rootRunner() {
    return ::geteuid() == 0 && platform::auth::checkTool(AUTH_RUNNER_PATH) == 0;
  }

  std::string dir_, prefix_, data_, oldData_;
  InstallLayout layout_;
  std::unique_ptr<platform::defaults::Store> defaults_;
  std::vector<std::string> alerts_;
  std::string calls_;
  bool loaded_ = true;  // a filter from an earlier run
  bool loads_ = true;
};

TEST_F(ProgramEntryTest, NonAsciiPathEndsTheStartWithDefaultsUntouched) {
  defaults_->set(kDefaultsSchemeKey, std::string("2"));
  defaults_->set("kept", std::string("x"));
  const std::string path = dir_ + "/游戏/bin/gelmora";
  EXPECT_EQ(run(path), 1);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0], std::string(kNonAsciiPathText) + path);
  EXPECT_EQ(defaults_->textValue(kDefaultsSchemeKey), "2");
  EXPECT_EQ(defaults_->textValue("kept"), "x");
  EXPECT_EQ(calls_, "");
  EXPECT_EQ(run(dir_ + "/caf\xC3\xA9/bin/gelmora"), 1);
  EXPECT_EQ(run(dir_ + "/x\x80/bin/gelmora"), 1);
}

TEST_F(ProgramEntryTest, DefaultsAreClearedUnlessTheyRecordTheCurrentVersion) {
  const struct {
    std::optional<platform::defaults::Value> version;
    bool cleared;
  } cases[] = {
      {std::nullopt, true},
      {platform::defaults::Value(std::string("2")), true},
      {platform::defaults::Value(std::string("1.0")), true},
      {platform::defaults::Value(std::string("")), true},
      {platform::defaults::Value(std::string("1")), false},
  };
  for (const auto& c : cases) {
    defaults_->removeDomain();
    if (c.version) defaults_->set(kDefaultsSchemeKey, *c.version);
    defaults_->set("autoLogin", false);
    EXPECT_EQ(reset_user_defaults(*defaults_), c.cleared);
    EXPECT_EQ(defaults_->textValue(kDefaultsSchemeKey), "1");
    EXPECT_EQ(defaults_->contains("autoLogin"), !c.cleared);
    // It reached the file.
    platform::defaults::Store reread(defaults_->path());
    EXPECT_EQ(reread.textValue(kDefaultsSchemeKey), "1");
  }
}

TEST_F(ProgramEntryTest, InstalledPathsAndTheAreaTableCopy) {
  set_kext_and_zandrel_path(layout_, gelmora::child::Environment::current());
  EXPECT_EQ(Utils::zandrelPath(), layout_.zandrel_path);
  EXPECT_EQ(Utils::kextPath(), layout_.kext_path);
  EXPECT_EQ(Utils::kextstatPath(), layout_.kextstat);
  EXPECT_EQ(TsParams::getDirectoryOfResource(), prefix_ + "/share/gelmora/");
  EXPECT_EQ(TsParams::getLogoPath(), prefix_ + "/share/gelmora/logo.png");
  const std::string areaisp = data_ + "/cn.gelmoras.Gelmoras2/area_isp.txt";
  EXPECT_EQ(TsParams::getAreaispPath(), areaisp);
  std::ifstream in(areaisp);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1 2 10.0.0.0/8\n");
  // The user's table, once there, is the library update's; a later start keeps it.
  std::ofstream(areaisp) << "updated\n";
  set_kext_and_zandrel_path(layout_, gelmora::child::Environment::current());
  std::ifstream again(areaisp);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "updated\n");
}

// The user's data folder comes from the environment the checks were given, never from the
// process's own.
TEST_F(ProgramEntryTest, AreaTablePathFromTheGivenEnvironment) {
  const struct {
    std::vector<std::string> env;
    std::string path;
  } cases[] = {
      {{"XDG_DATA_HOME=/d", "HOME=/h"}, "/d"},
      {{"HOME=/h", "XDG_DATA_HOME=/d"}, "/d"},
      {{"XDG_DATA_HOME=relative", "HOME=/h"}, "/h/.local/share"},
      {{"XDG_DATA_HOME=", "HOME=/h"}, "/h/.local/share"},
      {{"XDG_DATA_HOME_X=/x", "HOME=/h"}, "/h/.local/share"},
      {{"HOME="}, "/.local/share"},
      {{}, "/.local/share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(area_isp_path(gelmora::child::Environment{c.env}),
              fs::path(c.path) / "cn.gelmoras.Gelmoras2/area_isp.txt")
        << c.env.size();
  }
}

TEST_F(ProgramEntryTest, MissingFilesAndPathsWithoutPrefix) {
  EXPECT_EQ(run("/gelmora"), 1);
  fs::remove(layout_.kext_path);
  EXPECT_EQ(run(exe()), 1);
  EXPECT_EQ(alerts_, (std::vector<std::string>{kFilesMissingText, kFilesMissingText}));
  EXPECT_EQ(calls_, "");
}

TEST_F(ProgramEntryTest, OwnerMatrix) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    const char* what;
    std::function<void(const InstallLayout&)> change;
    OwnerState state;
  };
  auto mode = [](const std::string InstallLayout::*f, mode_t m) {
    return [f, m](const InstallLayout& l) { ::chmod((l.*f).c_str(), m); };
  };
  auto owner = [](const std::string InstallLayout::*f) {
    return [f](const InstallLayout& l) { ASSERT_EQ(::chown((l.*f).c_str(), kNobody, kNobody), 0); };
  };
  const Case cases[] = {
      {"finished install", [](const InstallLayout&) {}, OwnerState::Ready},
      {"loader without set-user-id", mode(&InstallLayout::zandrel_path, 0755),
       OwnerState::NeedsFix},
      {"loader not executable", mode(&InstallLayout::zandrel_path, 04644), OwnerState::NeedsFix},
      {"loader writable by group", mode(&InstallLayout::zandrel_path, 04775), OwnerState::NeedsFix},
      {"loader owned by a user", owner(&InstallLayout::zandrel_path), OwnerState::NeedsFix},
      {"daemon owned by a user", owner(&InstallLayout::kext_path), OwnerState::NeedsFix},
      {"daemon not executable", mode(&InstallLayout::kext_path, 0644), OwnerState::NeedsFix},
      {"folder owned by a user", owner(&InstallLayout::libexecDir), OwnerState::NeedsFix},
      {"folder writable by others", mode(&InstallLayout::libexecDir, 0757), OwnerState::NeedsFix},
      {"runner writable by others", mode(&InstallLayout::authRunner, 0757), OwnerState::NeedsFix},
      {"tunnel daemon owned by a user", owner(&InstallLayout::tunnel), OwnerState::NeedsFix},
      {"daemon a symbolic link",
       [](const InstallLayout& l) {
         fs::remove(l.kext_path);
         fs::create_symlink(l.kextstat, l.kext_path);
       },
       OwnerState::Unreadable},
  };
  for (const auto& c : cases) {
    tool(layout_.kext_path);
    installAsRoot();
    c.change(layout_);
    EXPECT_EQ(kext_and_zandrel_not_inited(layout_), c.state) << c.what;
  }
  // Optional tools that are not installed are not asked for.
  tool(layout_.kext_path);
  installAsRoot();
  fs::remove(layout_.tunnel);
  EXPECT_EQ(kext_and_zandrel_not_inited(layout_), OwnerState::Ready);
}

// One request to the runner, which fixes its own folder itself; no runner is left afterwards.
TEST_F(ProgramEntryTest, OwnerFixIsOneRequestAndLeavesNoRunner) {
  if (!rootRunner()) GTEST_SKIP() << "changing owners needs root and a root-owned runner";
  platform::dispatch::ScopedMainQueue main;
  // The tools are those of the user who asks for the fix (a user's own unpacked copy).
  std::string prompts = useElevator(true, kNobody);
  for (const auto* p : {&layout_.zandrel_path, &layout_.kext_path, &layout_.tunnel})
    ASSERT_EQ(::chown(p->c_str(), kNobody, kNobody), 0);
  ::chmod(layout_.libexecDir.c_str(), 0700);
  ASSERT_EQ(kext_and_zandrel_not_inited(layout_), OwnerState::NeedsFix);

  EXPECT_EQ(run(exe()), std::nullopt);
  EXPECT_TRUE(alerts_.empty());
  EXPECT_EQ(lines(prompts), 1);
  EXPECT_EQ(kext_and_zandrel_not_inited(layout_), OwnerState::Ready);
  struct stat st;
  ASSERT_EQ(::stat(layout_.zandrel_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::stat(layout_.libexecDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(calls_, "unload;load;");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code lec;
    EXPECT_NE(fs::read_symlink(e.path() / "exe", lec).string(), layout_.authRunner)
        << "runner " << e.path() << " left running";
  }

  // A finished install starts without a prompt.
  EXPECT_EQ(run(exe()), std::nullopt);
  EXPECT_EQ(lines(prompts), 1);
}

// An update killed between its exchange and its clean-up left the old release beside the
// installation with its loader still set-user-id: the start's owner fix takes that bit away.
TEST_F(ProgramEntryTest, AnOldReleasesSetUserIdLoaderBesideTheInstallIsCleared) {
  if (!rootRunner()) GTEST_SKIP() << "changing modes needs root and a root-owned runner";
  platform::dispatch::ScopedMainQueue main;
  std::string prompts = useElevator(true);
  installAsRoot();
  const std::string old = dir_ + "/.gelmora-update-k3Jd9Q/libexec/gelmora/zandrel";
  fs::create_directories(fs::path(old).parent_path());
  tool(old);
  ::chmod(old.c_str(), 04755);
  ASSERT_EQ(kext_and_zandrel_not_inited(layout_), OwnerState::NeedsFix);

  EXPECT_EQ(run(exe()), std::nullopt);
  EXPECT_TRUE(alerts_.empty());
  EXPECT_EQ(lines(prompts), 1);
  struct stat st;
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(layout_.zandrel_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(kext_and_zandrel_not_inited(layout_), OwnerState::Ready);
}

TEST_F(ProgramEntryTest, RefusedRightsEndTheStart) {
  if (!rootRunner()) GTEST_SKIP() << "the elevation stand-in needs root and a root-owned runner";
  platform::dispatch::ScopedMainQueue main;
  std::string prompts = useElevator(false);
  installAsRoot();
  ::chmod(layout_.zandrel_path.c_str(), 0755);
  EXPECT_EQ(run(exe()), 1);
  EXPECT_EQ(alerts_, std::vector<std::string>{kRightsRefusedText});
  EXPECT_EQ(lines(prompts), 1);
  EXPECT_EQ(calls_, "");
  struct stat st;
  ASSERT_EQ(::stat(layout_.zandrel_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ProgramEntryTest, OwnerTestThatCannotReadEndsTheStart) {
  fs::remove(layout_.kext_path);
  fs::create_symlink(layout_.kextstat, layout_.kext_path);
  EXPECT_EQ(run(exe()), 1);
  EXPECT_EQ(alerts_, std::vector<std::string>{kOwnerTestFailedText});
}

TEST_F(ProgramEntryTest, FilterReload) {
  if (::geteuid() != 0) GTEST_SKIP() << "a finished install is root-owned";
  installAsRoot();
  // Loaded from an earlier run: unloaded, then loaded again.
  EXPECT_EQ(run(exe()), std::nullopt);
  EXPECT_EQ(calls_, "unload;load;");
  // One that stays after the unload ends the start before any load.
  calls_.clear();
  StartupSteps stuck;
  stuck.alert = [this](const std::string& t) { alerts_.push_back(t); };
  stuck.unloadKEXT = [this] { calls_ += "unload;"; };
  stuck.loakKEXT = [this] { calls_ += "load;"; };
  stuck.existKEXT = [] { return true; };
  EXPECT_EQ(runStartupChecks(exe(), *defaults_, stuck, gelmora::child::Environment::current()), 1);
  EXPECT_EQ(calls_, "unload;");
  EXPECT_EQ(alerts_, std::vector<std::string>{kUnloadFailedText});
  // One that does not come up after the load.
  calls_.clear();
  alerts_.clear();
  loads_ = false;
  EXPECT_EQ(run(exe()), 1);
  EXPECT_EQ(calls_, "unload;load;");
  EXPECT_EQ(alerts_, std::vector<std::string>{kLoadFailedText});
}

// On a thread of their own the checks take the same road: each case ends with the status and the
// one alert runStartupChecks gives, but the alert is shown only by finish(), on the thread that
// calls it (an alert is a window), never on the checks' thread.
TEST_F(ProgramEntryTest, ChecksOnAThreadHoldTheirAlertForTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "a finished install is root-owned";
  installAsRoot();
  struct Case {
    const char* name;
    bool nonAscii, staysAfterUnload, loads;
    std::optional<int> status;
    const char* alert;  // none: no alert
    const char* calls;
  };
  const Case cases[] = {
      {"reloaded", false, false, true, std::nullopt, nullptr, "unload;load;"},
      {"unload fails", false, true, true, 1, kUnloadFailedText, "unload;"},
      {"load fails", false, false, false, 1, kLoadFailedText, "unload;load;"},
      {"non-ASCII path", true, false, true, 1, nullptr, ""},
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    std::string calls;
    std::vector<std::thread::id> stepThreads;
    bool loaded = true;
    StartupSteps s;
    s.alert = [](const std::string&) { ADD_FAILURE() << "the steps' own alert was used"; };
    s.unloadKEXT = [&] {
      calls += "unload;";
      stepThreads.push_back(std::this_thread::get_id());
      loaded = c.staysAfterUnload;
    };
    s.loakKEXT = [&] {
      calls += "load;";
      loaded = c.loads;
    };
    s.existKEXT = [&] { return loaded; };
    const std::string exe = c.nonAscii ? dir_ + "/游戏/bin/gelmora" : this->exe();
    BackgroundStartupChecks checks(exe, *defaults_, s);
    std::vector<std::pair<std::string, std::thread::id>> shown;
    const std::optional<int> status = checks.finish(
        [&](const std::string& text) { shown.emplace_back(text, std::this_thread::get_id()); });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    for (std::thread::id t : stepThreads) EXPECT_NE(t, caller) << c.name;
    if (c.nonAscii) {
      ASSERT_EQ(shown.size(), 1u) << c.name;
      EXPECT_EQ(shown[0].first, kNonAsciiPathText + exe) << c.name;
    } else if (c.alert) {
      ASSERT_EQ(shown.size(), 1u) << c.name;
      EXPECT_EQ(shown[0].first, c.alert) << c.name;
    } else {
      EXPECT_TRUE(shown.empty()) << c.name;
    }
    for (const auto& [text, thread] : shown) EXPECT_EQ(thread, caller) << c.name;
  }
}

// The checks' reload held on the loader's lock: SIGTERM, caught as the program catches it (a byte
// on a socket), ends finish() at once, leaving the checks' thread running; let go, that thread
// takes no step after its unload (nothing loads the filter for a program that is ending). A long
// wait is shown, then pumped.
int gWayOut[2] = {-1, -1};
void onWayOutSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gWayOut[1], &c, 1);
}

TEST_F(ProgramEntryTest, AWayOutEndsTheWaitForChecksHeldOnTheLoader) {
  if (::geteuid() != 0) GTEST_SKIP() << "a finished install is root-owned";
  installAsRoot();
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gWayOut), 0);
  struct sigaction sa {
  }, was{};
  sa.sa_handler = onWayOutSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &was), 0);
  auto calls = std::make_shared<std::string>();
  auto callsMutex = std::make_shared<std::mutex>();
  auto note = [calls, callsMutex](const char* what) {
    std::lock_guard lock(*callsMutex);
    *calls += what;
  };
  std::promise<void> lockFree, unloading;
  std::shared_future<void> free = lockFree.get_future().share();
  StartupSteps s;
  s.unloadKEXT = [note, free, &unloading] {
    note("unload;");
    unloading.set_value();
    free.wait();
  };
  s.loakKEXT = [note] { note("load;"); };
  s.existKEXT = [] { return false; };
  int slow = 0, pumped = 0;
  std::promise<void> shown;
  StartupWait wait;
  wait.wayOut = gWayOut[0];
  wait.slowAfter = std::chrono::milliseconds(100);
  wait.slow = [&] {
    if (++slow == 1) shown.set_value();
  };
  wait.pump = [&] { ++pumped; };
  std::chrono::steady_clock::time_point sent;
  std::optional<int> status;
  bool leftRunning = false;
  {
    BackgroundStartupChecks checks(exe(), *defaults_, s);
    std::thread signaller([&] {
      unloading.get_future().wait();
      shown.get_future().wait();
      sent = std::chrono::steady_clock::now();
      ::kill(::getpid(), SIGTERM);
    });
    status = checks.finish([](const std::string& text) { ADD_FAILURE() << text; }, wait);
    const auto returned = std::chrono::steady_clock::now();
    signaller.join();
    const auto took = returned - sent;
    leftRunning = checks.leftRunning();
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(checks.ran().count(), 0);
  }  // the object goes while its thread still waits: nothing joins it
  EXPECT_TRUE(leftRunning);
  EXPECT_EQ(status, std::nullopt);
  EXPECT_EQ(slow, 1);
  EXPECT_GE(pumped, 1);
  lockFree.set_value();
  // Nothing of the thread can be waited for any more: it is given the time a load would take.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(*callsMutex);
    EXPECT_EQ(*calls, "unload;");
  }

  ::sigaction(SIGTERM, &was, nullptr);
  ::close(gWayOut[0]);
  ::close(gWayOut[1]);
}

// The tools the checks start get the environment as it was when the checks began, whatever the
// caller's thread does to it meanwhile (the toolkit changes it as it starts).
TEST_F(ProgramEntryTest, ChecksOnAThreadStartToolsWithTheEnvironmentOfTheirStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a finished install is root-owned";
  const std::string seen = dir_ + "/seen";
  fs::remove(layout_.zandrel_path);
  std::ofstream(layout_.zandrel_path)
      << "#!/bin/sh\necho \"$1 $GELMORA_ENTRY_MARK\" >> '" << seen << "'\n";
  installAsRoot();
  Utils::setZandrelPath(layout_.zandrel_path);
  ::setenv("GELMORA_ENTRY_MARK", "before", 1);
  std::promise<void> changed;
  std::shared_future<void> go = changed.get_future().share();
  StartupSteps s;
  s.unloadKEXT = [go] {
    go.wait();
    Utils::unloadKEXT();
  };
  s.loakKEXT = [] {};
  // Gone after the unload, there after the load.
  bool loaded = false;
  s.existKEXT = [&loaded] { return std::exchange(loaded, !loaded); };
  BackgroundStartupChecks checks(exe(), *defaults_, s);
  ::setenv("GELMORA_ENTRY_MARK", "after", 1);
  ::setenv("GELMORA_ENTRY_OTHER", "x", 1);
  changed.set_value();
  EXPECT_EQ(checks.finish([](const std::string& text) { ADD_FAILURE() << text; }), std::nullopt);
  ::unsetenv("GELMORA_ENTRY_MARK");
  ::unsetenv("GELMORA_ENTRY_OTHER");
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "unload before");
}

// The elevator the owner fix starts from the checks' thread gets that environment too, even when
// the caller's thread changes the process's own before it starts.
TEST_F(ProgramEntryTest, ChecksOnAThreadAskForRightsWithTheEnvironmentOfTheirStart) {
  if (!rootRunner()) GTEST_SKIP() << "changing owners needs root and a root-owned runner";
  platform::dispatch::ScopedMainQueue main;
  const std::string prompts = useElevator(true, kNobody);
  for (const auto* p : {&layout_.zandrel_path, &layout_.kext_path})
    ASSERT_EQ(::chown(p->c_str(), kNobody, kNobody), 0);
  ::setenv("GELMORA_ENTRY_MARK", "before", 1);
  // The checks wait, just before they ask for rights, until the environment has changed.
  std::promise<void> changed;
  std::shared_future<void> go = changed.get_future().share();
  gelmora::setLogSink([go](const std::string& line) {
    if (line == "测试权限成功") go.wait();
  });
  StartupSteps s;
  s.unloadKEXT = [] {};
  s.loakKEXT = [] {};
  bool loaded = false;
  s.existKEXT = [&loaded] { return std::exchange(loaded, !loaded); };
  std::optional<int> status;
  {
    BackgroundStartupChecks checks(exe(), *defaults_, s);
    ::setenv("GELMORA_ENTRY_MARK", "after", 1);
    changed.set_value();
    status = checks.finish([](const std::string& text) { ADD_FAILURE() << text; });
  }
  gelmora::setLogSink({});
  ::unsetenv("GELMORA_ENTRY_MARK");
  EXPECT_EQ(status, std::nullopt);
  std::ifstream in(prompts);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "prompt before");
  EXPECT_EQ(kext_and_zandrel_not_inited(layout_), OwnerState::Ready);
}

TEST_F(ProgramEntryTest, PresenceIsNoWithoutThePresenceTool) {
  Utils::setKextstatPath(dir_ + "/missing/tamselstat");
  EXPECT_FALSE(Utils::existKEXT());
}

}  // namespace
