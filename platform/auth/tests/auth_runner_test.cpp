// The privileged runner as root, attacked the two ways a local user could: through a runner of
// their own (a second local user who is asked for a password and then sends anything), and
// through the channel of the application's runner from another process of the same user
// (/proc/<app>/fd). Only the application's requests run, each on the runner's own installation;
// everything else is refused with a reason and nothing runs. The installation is a copy of the
// built runner beside stand-in tools that leave a mark when they run.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/auth/Authorization.h"
#include "platform/auth/Runner.h"

namespace fs = std::filesystem;
using namespace platform::auth;
using V = wire::Verb;

namespace {

constexpr uid_t kOther = 65534;  // nobody: the second local user

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes running `exe` (by their /proc/<pid>/exe).
std::vector<pid_t> processesOf(const std::string& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    if (fs::read_symlink(e.path() / "exe", lec).string() == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits for another process's file, not for a timer of ours.
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

class AuthRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runner's checks act as root: needs root";
    char tmpl[] = "/tmp/auth-runner-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    libexec_ = dir_ + "/prefix/libexec/gelmora";
    share_ = dir_ + "/prefix/share/gelmora";
    fs::create_directories(libexec_);
    fs::create_directories(share_);
    runner_ = libexec_ + "/gelmora-auth-runner";
    fs::copy_file(AUTH_RUNNER_PATH, runner_);
    ::chmod(runner_.c_str(), 0755);
    // Stand-ins that leave a mark: the helper its arguments, for whom it runs and what its input
    // is, the daemon how it was started.
    tool("gelmora-update-helper",
         "echo \"$*\" >> '" + mark("helper") +
             "'\necho \"for $PKEXEC_UID, input $(readlink /proc/$$/fd/0)\" >> '" + mark("helper") +
             "'\necho helper-out\n");
    tool("galvent-tunnel", "r='" + mark("tunnel") + "'\necho \"$$\" > \"$r.tmp\"\n" +
                               "echo \"$*\" >> \"$r.tmp\"\nfor a; do last=$a; done\n" +
                               "echo \"app $(grep '^Pid:' /proc/$$/fdinfo/$last | cut -f2)\" " +
                               ">> \"$r.tmp\"\nenv | grep -v '^PWD=' | grep -v " +
                               "'^SHLVL=' | grep -v '^_=' >> \"$r.tmp\"\nmv \"$r.tmp\" \"$r\"\n" +
                               "exec sleep 60\n");
    for (const char* t : {"zandrel", "tamseld", "tamselstat"}) tool(t, "exit 0\n");
    // The user's own folder for the tunnel's container.
    home_ = dir_ + "/home-of-other";
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), kOther, kOther), 0);
    // Stands in for pkexec: runs the runner as root and says for whom.
    elevator("as-other", kOther);
    elevator("as-root", 0);
  }
  void TearDown() override {
    if (tunnelPid_ > 0) ::kill(tunnelPid_, SIGKILL);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string mark(const std::string& what) const { return dir_ + "/ran-" + what; }
  void tool(const std::string& name, const std::string& body) {
    const std::string path = libexec_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  void elevator(const std::string& name, uid_t uid) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexport PKEXEC_UID=" << uid << "\nexec \"$@\"\n";
    ::chmod(path.c_str(), 0700);
  }
  std::unique_ptr<Authorization> obtain(const std::string& elevator) {
    Options o;
    o.elevator = dir_ + "/" + elevator;
    o.runner = runner_;
    o.forceElevation = true;
    int err = 0;
    auto a = Authorization::obtain(o, &err);
    EXPECT_TRUE(a) << "elevation failed: " << err;
    return a;
  }
  // The options the app starts the daemon with, for the user `uid`.
  std::vector<std::string> tunnelOptions(uid_t uid) const {
    return {"--control",
            "/run/galvent/" + std::to_string(uid) + "-auth-runner-test-" +
                std::to_string(::getpid()) + ".sock",
            "--owner-uid",
            std::to_string(uid),
            "--container-root",
            uid == kOther ? home_ : dir_,
            "--resources",
            share_ + "/",
            "--mark",
            "4660",
            "--table",
            "4660",
            "--dns-config",
            "none"};
  }
  // Requests no application makes, as raw frames; `uid` is the user the runner serves.
  std::vector<std::pair<std::string, std::string>> hostileFrames(uid_t uid) const {
    const std::string pwned = dir_ + "/pwned";
    auto tunnel = [&](size_t at, const std::string& value) {
      auto o = tunnelOptions(uid);
      o[at] = value;
      return wire::encodeRequest({V::LaunchTunnel, o});
    };
    auto raw = [](uint32_t verb, std::vector<std::string> words) {
      std::string f = wire::encodeRequest({V::UpdateHelper, std::move(words)});
      std::memcpy(f.data(), &verb, 4);
      return f;
    };
    return {
        // The request a runner of any tool took before: cwd, tool, arguments.
        {"/bin/sh as a tool", raw(0, {"/", "/bin/sh", "-c", "id > " + pwned})},
        {"/bin/sh as a verb", raw(7, {"/bin/sh", "-c", "id > " + pwned})},
        {"/bin/sh to the helper", wire::encodeRequest({V::UpdateHelper, {"/bin/sh", "-c"}})},
        {"/usr/bin/cp",
         wire::encodeRequest({V::UpdateHelper, {"/usr/bin/cp", "/etc/shadow", pwned}})},
        {"an extra argument",
         wire::encodeRequest({V::UpdateHelper, {dir_ + "/a.zip", dir_ + "/a.sig", "-x"}})},
        {"a .. path",
         wire::encodeRequest({V::UpdateHelper, {dir_ + "/../../etc/shadow", dir_ + "/a.sig"}})},
        {"a control socket outside the run folder", tunnel(1, dir_ + "/x.sock")},
        {"a control socket via ..", tunnel(1, "/run/galvent/../../" + dir_ + "/x.sock")},
        {"another uid as owner", tunnel(3, std::to_string(uid == 0 ? kOther : 0))},
        {"another share", tunnel(7, "/etc")},
        {"a folder for the owner fix", wire::encodeRequest({V::FixOwners, {"/etc"}})},
    };
  }
  // Nothing of the stand-ins or of a shell ran.
  void expectNothingRan() {
    EXPECT_FALSE(fs::exists(mark("helper")));
    EXPECT_FALSE(fs::exists(mark("tunnel")));
    EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
  }
  static void expectRefused(const RunResult& r, const std::string& what) {
    EXPECT_NE(r.err, 0) << what;
    EXPECT_LE(r.pid, 0) << what << ": something was started";
    EXPECT_EQ(r.output.rfind("refused: ", 0), 0u) << what << ": " << r.output;
  }

  std::string dir_, libexec_, share_, runner_, home_;
  pid_t tunnelPid_ = -1;
};

TEST_F(AuthRunnerTest, TheApplicationsRequestsRunOnTheRunnersOwnInstallation) {
  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  // The helper with exactly the two paths; the app's path of the helper is not even sent.
  RunResult r = auth->runUpdateHelper("/usr/bin/whatever", dir_ + "/a.zip", dir_ + "/a.zip.sig");
  EXPECT_EQ(r.err, 0) << r.output;
  EXPECT_EQ(r.output, "helper-out\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  // It learns who asked, and reads nothing of the runner's channel.
  EXPECT_EQ(slurp(mark("helper")), dir_ + "/a.zip " + dir_ + "/a.zip.sig\nfor " +
                                       std::to_string(kOther) + ", input /dev/null\n");

  // The daemon with the app's options, detached, with nothing of our environment.
  ::setenv("AUTH_RUNNER_TEST_SECRET", "x", 1);
  const auto options = tunnelOptions(kOther);
  r = auth->launchTunnel("/usr/bin/whatever", options);
  ASSERT_EQ(r.err, 0) << r.output;
  ASSERT_TRUE(waitForFile(mark("tunnel")));
  std::istringstream report(slurp(mark("tunnel")));
  std::string pid, args, app, env;
  std::getline(report, pid);
  std::getline(report, args);
  std::getline(report, app);
  std::getline(report, env, '\0');
  tunnelPid_ = std::stoi(pid);
  EXPECT_EQ(tunnelPid_, r.pid);
  std::string joined;
  for (const auto& o : options) joined += (joined.empty() ? "" : " ") + o;
  // The runner adds the app's process descriptor, read from its channel: this process's.
  EXPECT_EQ(args.rfind(joined + " --app-pidfd ", 0), 0u) << args;
  EXPECT_EQ(app, "app " + std::to_string(::getpid()));
  EXPECT_EQ(env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");

  // The owner fix, carried out by the runner on its own folder.
  ::chmod(libexec_.c_str(), 0700);
  for (const char* t : {"zandrel", "tamseld"})
    ASSERT_EQ(::chown((libexec_ + "/" + t).c_str(), kOther, kOther), 0);
  r = auth->fixOwners("/usr/bin");
  EXPECT_EQ(r.err, 0) << r.output;
  struct stat st;
  ASSERT_EQ(::stat(libexec_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((libexec_ + "/zandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::stat((libexec_ + "/tamseld").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat("/usr/bin", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the app's path is not what is fixed";

  // The rights end with the object: no runner is left.
  const pid_t runnerPid = auth->runnerPid();
  auth.reset();
  EXPECT_NE(::kill(runnerPid, 0), 0);
  EXPECT_TRUE(processesOf(runner_).empty());
}

TEST_F(AuthRunnerTest, ASecondLocalUsersRunnerRefusesEverythingElse) {
  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  for (const auto& [what, frame] : hostileFrames(kOther)) {
    std::string reply;
    ASSERT_TRUE(wire::writeFrame(auth->channel(), frame)) << what;
    ASSERT_TRUE(wire::readFrame(auth->channel(), &reply, 1 << 20)) << what;
    RunResult r;
    ASSERT_TRUE(wire::decodeReply(reply, &r)) << what;
    expectRefused(r, what);
  }
  // A container that is not the user's own, through the typed call too.
  auto rootsFolder = tunnelOptions(kOther);
  rootsFolder[5] = dir_;
  expectRefused(auth->launchTunnel("/x", rootsFolder), "root's folder as container");
  // The app's process is the runner's to name: a descriptor number of the caller's choosing (one
  // of the runner's, or another process's pidfd it passed) is refused.
  auto ownTie = tunnelOptions(kOther);
  ownTie.insert(ownTie.end(), {"--app-pidfd", "0"});
  expectRefused(auth->launchTunnel("/x", ownTie), "--app-pidfd in the request");
  expectNothingRan();
  EXPECT_TRUE(auth->runUpdateHelper("/x", "/a", "/b").err == 0) << "the runner still serves";
}

// Another process of the app's user that holds the app's runner channel (a fork that kept it;
// /proc no longer hands it out) and writes its own requests, as the attack on a kept runner did.
TEST_F(AuthRunnerTest, AnotherProcessOfTheSameUserGetsOnlyTheApplicationsRequests) {
  auto auth = obtain("as-root");
  ASSERT_TRUE(auth);
  const int channel = auth->channel();
  for (const auto& [what, frame] : hostileFrames(0)) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string reply;
      if (!wire::writeFrame(channel, frame) || !wire::readFrame(channel, &reply, 1 << 20))
        reply = "no channel";
      (void)!::write(result[1], reply.data(), reply.size());
      ::_exit(0);
    }
    ::close(result[1]);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
    ::close(result[0]);
    ::waitpid(pid, nullptr, 0);
    RunResult r;
    ASSERT_TRUE(wire::decodeReply(reply, &r)) << what << ": " << reply;
    expectRefused(r, what);
  }
  expectNothingRan();
}

// Another process of the app's user takes the runner's channel while the app holds its rights
// (through /proc, or as a forked child that kept it) and waits for the app to drop them, to go
// on asking the root runner without a password. The drop cuts every holder off at once: it
// returns at once, the runner ends, and the kept channel answers nothing.
TEST_F(AuthRunnerTest, DroppingTheRightsCutsOffEveryHolderOfTheChannel) {
  auto auth = obtain("as-root");
  ASSERT_TRUE(auth);
  const pid_t app = ::getpid(), runnerPid = auth->runnerPid();
  const int channel = auth->channel();
  int go[2], result[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::close(go[1]);
    ::close(result[0]);
    const std::string proc = "/proc/" + std::to_string(app) + "/fd/";
    int fd = ::open((proc + std::to_string(channel)).c_str(), O_RDWR | O_CLOEXEC);
    const int opened = fd < 0 ? errno : 0;
    // What the fork handed down holds on just the same when /proc hands out nothing.
    if (fd < 0) fd = channel;
    const std::string first = std::to_string(opened) + "\n";
    (void)!::write(result[1], first.data(), first.size());
    char byte;
    (void)!::read(go[0], &byte, 1);  // the app has dropped its rights (or the test gives up)
    std::string reply;
    const bool answered = wire::writeFrame(fd, wire::encodeRequest({V::FixOwners, {}})) &&
                          wire::readFrame(fd, &reply, 1 << 20);
    const std::string last = answered ? "answered" : "no answer";
    (void)!::write(result[1], last.data(), last.size());
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  ::close(go[0]);
  ::close(result[1]);
  std::string report;
  char buf[256];
  for (ssize_t n;
       report.find('\n') == std::string::npos && (n = ::read(result[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(report, std::to_string(ENXIO) + "\n") << "the channel reopened through /proc";

  // The drop, on a thread of its own so that a drop that hangs fails the test instead.
  std::promise<void> dropped;
  auto done = dropped.get_future();
  std::thread drop([&] {
    auth.reset();
    dropped.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the drop waited for the holder of the channel";
  if (!returned) ::kill(holder, SIGKILL);  // lets the old channel end, so the drop returns
  drop.join();
  if (returned) (void)!::write(go[1], "x", 1);
  ::close(go[1]);
  report.clear();
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  ::waitpid(holder, nullptr, 0);
  if (returned) {
    EXPECT_EQ(report, "no answer");
  }
  // The runner ends with the channel (it may outlive a drop that gave up waiting, briefly).
  for (int i = 0; i < 1000 && ::kill(runnerPid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(runnerPid, 0), 0) << "the runner outlived the rights";
  EXPECT_TRUE(processesOf(runner_).empty());
  expectNothingRan();
}

TEST_F(AuthRunnerTest, ASecondLocalUserCannotReachTheApplicationsRunner) {
  auto auth = obtain("as-root");
  ASSERT_TRUE(auth);
  const std::string channel =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(auth->channel());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0)
      ::_exit(2);
    ::_exit(::open(channel.c_str(), O_WRONLY) < 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user opened the runner's channel";
}

// A link planted in place of a tool: nothing is followed, nothing runs, nothing changes.
TEST_F(AuthRunnerTest, ALinkInPlaceOfAToolIsRefused) {
  const std::string decoy = dir_ + "/decoy";
  std::ofstream(decoy) << "#!/bin/sh\ntouch '" << dir_ << "/pwned'\n";
  ::chmod(decoy.c_str(), 0755);
  for (const char* t : {"gelmora-update-helper", "galvent-tunnel"}) {
    fs::remove(libexec_ + "/" + t);
    fs::create_symlink(decoy, libexec_ + "/" + t);
  }
  ASSERT_EQ(::chown((libexec_ + "/tamseld").c_str(), kOther, kOther), 0);
  fs::remove(libexec_ + "/zandrel");
  fs::create_symlink("/usr/bin/passwd", libexec_ + "/zandrel");

  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  expectRefused(auth->runUpdateHelper("/x", dir_ + "/a.zip", dir_ + "/a.sig"), "helper link");
  expectRefused(auth->launchTunnel("/x", tunnelOptions(kOther)), "daemon link");
  expectRefused(auth->fixOwners("/x"), "loader link");
  expectNothingRan();
  struct stat st;
  ASSERT_EQ(::stat((libexec_ + "/tamseld").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther) << "the fix changed something before refusing";
  ASSERT_EQ(::stat("/usr/bin/passwd", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // A hard link to a file elsewhere is refused the same way.
  fs::remove(libexec_ + "/zandrel");
  fs::create_hard_link(decoy, libexec_ + "/zandrel");
  ::chmod(decoy.c_str(), 0700);
  expectRefused(auth->fixOwners("/x"), "hard link");
  ASSERT_EQ(::stat(decoy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The owner fix makes nothing set-user-id in a tool folder someone else could have filled, and
// takes the bit from an old release's loader that a killed update left beside the installation.
TEST_F(AuthRunnerTest, OwnerFixRefusesAFolderOfAnotherAndClearsAnOldLoader) {
  // What an update killed after its exchange leaves: the old tree, its loader still 04755.
  const std::string old = dir_ + "/" + kUpdateStagingPrefix + "Ab12Cd/libexec/gelmora";
  fs::create_directories(old);
  std::ofstream(old + "/zandrel") << "#!/bin/sh\n";
  ::chmod((old + "/zandrel").c_str(), 04755);
  // The same in a tree another user could change is not the update's and stays as it is.
  const std::string foreign = dir_ + "/" + kUpdateStagingPrefix + "Zz99Yy/libexec/gelmora";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown((dir_ + "/" + kUpdateStagingPrefix + "Zz99Yy").c_str(), kOther, kOther), 0);
  std::ofstream(foreign + "/zandrel") << "#!/bin/sh\n";
  ::chmod((foreign + "/zandrel").c_str(), 04755);
  EXPECT_EQ(oldLoadersBeside(libexec_, false), std::vector<std::string>{old + "/zandrel"});

  struct stat st;
  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  for (const auto& [what, owner, mode] : {std::tuple{"a folder of the user", kOther, 0755},
                                          {"a folder others may write", 0u, 0777},
                                          {"a folder the group may write", 0u, 0775}}) {
    ASSERT_EQ(::chown(libexec_.c_str(), owner, owner), 0);
    ::chmod(libexec_.c_str(), static_cast<mode_t>(mode));
    ASSERT_EQ(::chown((libexec_ + "/zandrel").c_str(), kOther, kOther), 0);
    ::chmod((libexec_ + "/zandrel").c_str(), 0755);
    expectRefused(auth->fixOwners("/x"), what);
    ASSERT_EQ(::stat((libexec_ + "/zandrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther) << what;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << what << ": made set-user-id";
    ASSERT_EQ(::stat(libexec_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner) << what;
  }
  ASSERT_EQ(::stat((old + "/zandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the old loader kept its set-user-id bit";
  ASSERT_EQ(::stat((foreign + "/zandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // Root's own folder is fixed as before.
  ASSERT_EQ(::chown(libexec_.c_str(), 0, 0), 0);
  ::chmod(libexec_.c_str(), 0755);
  ::chmod((old + "/zandrel").c_str(), 06755);
  EXPECT_EQ(auth->fixOwners("/x").err, 0);
  ASSERT_EQ(::stat((libexec_ + "/zandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::stat((old + "/zandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(oldLoadersBeside(libexec_, false).empty());
}

// A tool of a third user in root's closed folder: that user wrote what is in it, so the fix that
// would make it root's (and the loader set-user-id) hands that user root. Only the asking user's
// own tools, or root's, are taken over; nothing changes otherwise.
TEST_F(AuthRunnerTest, OwnerFixRefusesAToolOfAThirdUser) {
  constexpr uid_t kThird = kOther - 1;
  struct stat st;
  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  for (const char* t : {"zandrel", "tamseld", "galvent-tunnel"}) {
    SCOPED_TRACE(t);
    for (const char* u : {"zandrel", "tamseld", "galvent-tunnel"}) {
      ASSERT_EQ(::chown((libexec_ + "/" + u).c_str(), kOther, kOther), 0);
      ::chmod((libexec_ + "/" + u).c_str(), 0755);
    }
    const std::string tool = libexec_ + "/" + t;
    ASSERT_EQ(::chown(tool.c_str(), kThird, kThird), 0);
    ::chmod(tool.c_str(), 0755);
    ::chmod(libexec_.c_str(), 0700);
    const RunResult r = auth->fixOwners("/x");
    expectRefused(r, t);
    EXPECT_NE(r.output.find("another user"), std::string::npos) << r.output;
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kThird);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((libexec_ + "/zandrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "made set-user-id";
    ASSERT_EQ(::stat(libexec_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "changed before everything was checked";
  }
  // The asking user's own tools are the case the fix is for.
  ASSERT_EQ(::chown((libexec_ + "/galvent-tunnel").c_str(), kOther, kOther), 0);
  EXPECT_EQ(auth->fixOwners("/x").err, 0);
  ASSERT_EQ(::stat((libexec_ + "/zandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

// A tool someone but root could write may be held open for writing when the fix makes it root's
// (the user opened it before asking): the fix puts a root-owned copy under its name, so such a
// descriptor writes to a file that is no longer the tool. A tool only root could write is fixed
// in place.
TEST_F(AuthRunnerTest, OwnerFixPutsARootCopyInPlaceOfAToolOpenForWriting) {
  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  const struct {
    const char* tool;
    uid_t owner;
    mode_t mode, fixed;
    bool copied;
  } cases[] = {
      {"zandrel", kOther, 0755, 04755, true},          {"tamseld", kOther, 0700, 0755, true},
      {"galvent-tunnel", 0, 0757, 0755, true},         {"tamselstat", 0, 0775, 0755, true},
      {"gelmora-update-helper", 0, 0700, 0755, false},
  };
  const std::string body = "#!/bin/sh\nexit 0\n";
  std::vector<int> held;
  std::vector<ino_t> before;
  ::chmod(libexec_.c_str(), 0700);
  for (const auto& c : cases) {
    const std::string path = libexec_ + "/" + c.tool;
    std::ofstream(path, std::ios::trunc) << body;
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    held.push_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0) << c.tool;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    before.push_back(st.st_ino);
  }
  // What a fix killed between its copy's link and rename leaves: a whole copy, set-user-id root.
  const std::string stray = libexec_ + "/.zandrel.fix-1";
  std::ofstream(stray) << body;
  ASSERT_EQ(::chmod(stray.c_str(), 04755), 0);
  const RunResult r = auth->fixOwners("/x");
  ASSERT_EQ(r.err, 0) << r.output;
  const std::string planted = "#!/bin/sh\ntouch '" + dir_ + "/pwned'\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.tool);
    const std::string path = libexec_ + "/" + c.tool;
    if (c.copied) {
      EXPECT_EQ(::pwrite(held[i], planted.data(), planted.size(), 0),
                static_cast<ssize_t>(planted.size()));
      EXPECT_EQ(slurp(path), body) << "the held descriptor still writes to root's tool";
    }
    ::close(held[i]);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.fixed);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_ino != before[i], c.copied);
  }
  // Nothing else is left in the folder (no private name of a copy).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(libexec_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"galvent-tunnel", "gelmora-auth-runner",
                                             "gelmora-update-helper", "tamseld", "tamselstat",
                                             "zandrel"}));
  expectNothingRan();
}

// A runner in a folder others may write is no installation to act on.
TEST_F(AuthRunnerTest, AToolFolderOthersMayWriteIsRefused) {
  ::chmod(libexec_.c_str(), 0777);
  auto auth = obtain("as-other");
  ASSERT_TRUE(auth);
  expectRefused(auth->runUpdateHelper("/x", dir_ + "/a.zip", dir_ + "/a.sig"), "writable folder");
  ::chmod(libexec_.c_str(), 0755);
  ::chmod((dir_ + "/prefix").c_str(), 0777);
  expectRefused(auth->fixOwners("/x"), "writable folder above");
  expectNothingRan();
}

}  // namespace
