// galvent-tunnel as a process in a private network namespace: control protocol, failed starts
// reported as errors with everything undone, stop before start.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/netext/ControlSocket.h"
#include "platform/netext/TunnelConnection.h"
#include "systest/Systest.h"

using namespace platform::netext;
using namespace std::chrono_literals;

namespace {

class TunnelDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = systest::skipReason(); !r.empty()) GTEST_SKIP() << r;
    ns_ = std::make_unique<systest::Netns>(systest::uniqueName("gvt-d"));
    ASSERT_TRUE(ns_->valid());
    dir_ = std::make_unique<systest::TempDir>("gvt");
    control_ = (dir_->path() / "control").string();
  }
  void TearDown() override {
    // The daemon goes by its pid before its namespace, whatever happened.
    daemon_ = systest::Process();
    ns_.reset();
  }
  void launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        GALVENT_TUNNEL_PATH, "--control", control_,           "--owner-uid",        "0",
        "--dns-config",      "none",      "--container-root", dir_->path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    systest::SpawnOptions options;
    options.netns = ns_.get();
    daemon_ = systest::Process::spawn(args, options);
    // Every wait below ends on its event; the deadlines are only a guard against hangs.
    ASSERT_TRUE(systest::waitFor([&] { return client_.connect(control_) == 0; }, 30s))
        << "the daemon never listened: " << daemon_.log();
    auto hello = client_.receiveKind(DaemonMessageKind::Status, 30s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, VpnStatus::Disconnected);
  }
  std::optional<int> exitStatus() { return daemon_.wait(30s); }

  std::unique_ptr<systest::Netns> ns_;
  std::unique_ptr<systest::TempDir> dir_;
  std::string control_;
  systest::Process daemon_;
  ControlClient client_;
};

TEST_F(TunnelDaemon, BadFlagsAreRefused) {
  for (const char* flags : {"", "--control /tmp/x", "--control /tmp/x --owner-uid -1",
                            "--control /tmp/x --owner-uid 0 --dns-config maybe",
                            "--control /tmp/x --owner-uid 0 --table 254"}) {
    auto r = ns_->sh(std::string(GALVENT_TUNNEL_PATH) + " " + flags);
    EXPECT_EQ(r.status, 2) << flags << ": " << r.output;
  }
}

TEST_F(TunnelDaemon, ControlPathThatIsNotOursIsLeftAlone) {
  namespace fs = std::filesystem;
  const std::string run = std::string(GALVENT_TUNNEL_PATH) + " --control " + control_ +
                          " --owner-uid 0 --dns-config none";
  // A file that is not a socket refuses the start and survives it.
  std::ofstream(control_) << "somebody's data";
  auto r = ns_->sh(run);
  EXPECT_EQ(r.status, 1) << r.output;
  std::ifstream in(control_);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "somebody's data");
  fs::remove(control_);
  // A control folder that others may write is refused before anything is made in it.
  fs::permissions(dir_->path(), fs::perms::all);
  r = ns_->sh(run);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_FALSE(fs::exists(control_));
  EXPECT_TRUE(fs::is_empty(dir_->path()));
  fs::permissions(dir_->path(), fs::perms::owner_all);
}

// The run folder is every user's. Two users of one app each reach the daemon of their own by a
// name of their own, cannot reach the other's, and a daemon started on the other's name leaves
// that one in place instead of taking it over.
TEST_F(TunnelDaemon, TwoUsersOfOneAppEachReachTheirOwnDaemon) {
  namespace fs = std::filesystem;
  fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  constexpr uid_t kA = 65534, kB = 65533;
  const std::string id = "cn.gelmoras.tunnel";
  auto pathOf = [&](uid_t user) { return (dir_->path() / controlSocketName(id, user)).string(); };
  ASSERT_NE(pathOf(kA), pathOf(kB));
  auto start = [&](uid_t owner, const std::string& control) {
    systest::SpawnOptions options;
    options.netns = ns_.get();
    return systest::Process::spawn(
        {GALVENT_TUNNEL_PATH, "--control", control, "--owner-uid", std::to_string(owner),
         "--dns-config", "none", "--container-root", dir_->path().string()},
        options);
  };
  // As `user`: 0 when the daemon at `path` greets it, else the errno of the refusal.
  auto reach = [](uid_t user, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
          ::setresuid(user, user, user) != 0)
        ::_exit(255);
      ControlClient client;
      if (const int rc = client.connect(path); rc != 0) ::_exit(-rc);
      ::_exit(client.receiveKind(DaemonMessageKind::Status, 30s) ? 0 : 254);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 253;
  };
  auto listening = [&](const std::string& path) {
    ControlClient root;
    return systest::waitFor([&] { return root.connect(path) == 0; }, 30s);
  };
  systest::Process a = start(kA, pathOf(kA)), b = start(kB, pathOf(kB));
  ASSERT_TRUE(listening(pathOf(kA))) << a.log();
  ASSERT_TRUE(listening(pathOf(kB))) << b.log();
  EXPECT_EQ(reach(kA, pathOf(kA)), 0);
  EXPECT_EQ(reach(kB, pathOf(kB)), 0);
  EXPECT_EQ(reach(kA, pathOf(kB)), EACCES);
  EXPECT_EQ(reach(kB, pathOf(kA)), EACCES);

  for (const auto& [user, other] : {std::pair{kB, kA}, std::pair{kA, kB}}) {
    struct stat before {};
    ASSERT_EQ(::stat(pathOf(other).c_str(), &before), 0);
    systest::Process taker = start(user, pathOf(other));
    EXPECT_EQ(taker.wait(30s), std::optional<int>(1)) << "took the other user's socket";
    EXPECT_NE(taker.log().find("cannot listen"), std::string::npos) << taker.log();
    struct stat after {};
    ASSERT_EQ(::stat(pathOf(other).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, other);
    EXPECT_EQ(reach(other, pathOf(other)), 0) << "the daemon fell out of its user's reach";
  }
}

TEST_F(TunnelDaemon, BadMessagesGetAnErrorAndTheConnectionStays) {
  launch();
  for (const char* text :
       {"not json", "[1]", R"({"cmd":"fly"})", R"({"cmd":"stop","reason":"x"})"}) {
    ASSERT_EQ(sendControlMessage(client_.fd(), text), 0);
    auto reply = client_.receive(30s);
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ(reply->kind, DaemonMessageKind::Error) << text;
  }
  // A message before any tunnel gets a null reply; the status is still answered.
  ASSERT_EQ(client_.send(ControlRequest::message("GVProviderTrafficInfoCommand")), 0);
  auto reply = client_.receiveKind(DaemonMessageKind::Reply, 30s);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->reply);
  ASSERT_EQ(client_.send(ControlRequest::stop(1)), 0);
  EXPECT_EQ(exitStatus(), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(control_));
}

TEST_F(TunnelDaemon, StartWithoutASessionFailsWithAnErrorAndLeavesNothingBehind) {
  launch();
  ASSERT_EQ(client_.send(ControlRequest::start(nlohmann::json::object())), 0);
  std::optional<DaemonMessage> last;
  while (auto m = client_.receiveKind(DaemonMessageKind::Status, 30s)) {
    last = m;
    if (m->status == VpnStatus::Disconnected) break;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, VpnStatus::Disconnected);
  ASSERT_TRUE(last->error);
  EXPECT_EQ(last->error->description, "NO proxy matched.");
  EXPECT_EQ(exitStatus(), std::optional<int>(1));
  EXPECT_EQ(ns_->sh("ip -o link show").output.find("gvtun"), std::string::npos);
  EXPECT_EQ(ns_->sh("ip rule show").output.find("lookup 5160"), std::string::npos);
}

TEST_F(TunnelDaemon, TermSignalStopsWithReasonZero) {
  launch();
  daemon_.signal(SIGTERM);
  EXPECT_EQ(exitStatus(), std::optional<int>(0));
}

// A daemon whose app ended while it launched has no client: it ends by itself with 0 after its
// launch window, its socket removed, also when the only client left before any start; a client
// that stays keeps it.
TEST_F(TunnelDaemon, EndsUnusedWhenNoClientStaysWithinItsLaunchWindow) {
  const std::vector<std::string> args = {GALVENT_TUNNEL_PATH,
                                         "--control",
                                         control_,
                                         "--owner-uid",
                                         "0",
                                         "--dns-config",
                                         "none",
                                         "--container-root",
                                         dir_->path().string(),
                                         "--launch-window",
                                         "1"};
  systest::SpawnOptions options;
  options.netns = ns_.get();
  {
    SCOPED_TRACE("no client ever");
    daemon_ = systest::Process::spawn(args, options);
    ASSERT_TRUE(systest::waitFor([&] { return std::filesystem::exists(control_); }, 30s))
        << daemon_.log();
    EXPECT_EQ(exitStatus(), std::optional<int>(0)) << daemon_.log();
    EXPECT_FALSE(std::filesystem::exists(control_));
  }
  {
    SCOPED_TRACE("a client that stays past the window, then leaves before any start");
    daemon_ = systest::Process::spawn(args, options);
    ASSERT_TRUE(systest::waitFor([&] { return client_.connect(control_) == 0; }, 30s))
        << daemon_.log();
    ASSERT_TRUE(client_.receiveKind(DaemonMessageKind::Status, 30s));
    // Past the window with the client still there: the daemon still answers. (An absence, so a
    // span of time; a loaded machine can only make this pass, never fail.)
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(client_.send(ControlRequest::status()), 0);
    auto status = client_.receiveKind(DaemonMessageKind::Status, 30s);
    ASSERT_TRUE(status) << daemon_.log();
    EXPECT_EQ(status->status, VpnStatus::Disconnected);
    client_.close();
    EXPECT_EQ(exitStatus(), std::optional<int>(0)) << daemon_.log();
    EXPECT_FALSE(std::filesystem::exists(control_));
  }
}

// Started for an app (its pidfd passed by the starter), the daemon ends with that app whichever
// way it ends, a client attached or none ever; only a pidfd is taken for one.
TEST_F(TunnelDaemon, EndsWithTheAppItWasStartedFor) {
  systest::SpawnOptions appOptions;
  // An inherited copy (pidfds are opened close-on-exec), named to the daemon by its number.
  auto appFd = [](const systest::Process& app) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, app.pid(), 0));
    int inherited = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD, 10) : -1;
    if (pidfd >= 0) ::close(pidfd);
    return inherited;
  };
  {
    SCOPED_TRACE("the app killed while its client is attached");
    systest::Process app = systest::Process::spawn({"/bin/sleep", "600"}, appOptions);
    const int fd = appFd(app);
    ASSERT_GE(fd, 0);
    launch({"--app-pidfd", std::to_string(fd), "--launch-window", "600"});
    ::close(fd);
    app.signal(SIGKILL);
    EXPECT_EQ(exitStatus(), std::optional<int>(0)) << daemon_.log();
    EXPECT_FALSE(std::filesystem::exists(control_));
    client_.close();
  }
  {
    SCOPED_TRACE("the app ended before the daemon ran, never connecting");
    systest::Process app = systest::Process::spawn({"/bin/true"}, appOptions);
    const int fd = appFd(app);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(app.wait(30s));
    systest::SpawnOptions options;
    options.netns = ns_.get();
    daemon_ =
        systest::Process::spawn({GALVENT_TUNNEL_PATH, "--control", control_, "--owner-uid", "0",
                                 "--dns-config", "none", "--container-root", dir_->path().string(),
                                 "--launch-window", "600", "--app-pidfd", std::to_string(fd)},
                                options);
    ::close(fd);
    EXPECT_EQ(exitStatus(), std::optional<int>(0)) << daemon_.log();
    EXPECT_FALSE(std::filesystem::exists(control_));
  }
  {
    SCOPED_TRACE("anything but a pidfd is refused");
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    for (const std::string& fd :
         {std::to_string(pipeFds[0]), std::string("1000"), std::string("2"), std::string("-1")}) {
      auto r = ns_->sh(std::string(GALVENT_TUNNEL_PATH) + " --control " + control_ +
                       " --owner-uid 0 --dns-config none --app-pidfd " + fd);
      EXPECT_EQ(r.status, 2) << fd << ": " << r.output;
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
}

}  // namespace
