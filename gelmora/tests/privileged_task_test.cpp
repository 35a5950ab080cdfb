// Privileged tool runs through the pass-through and refusing stand-ins for the elevator; the
// status timer in virtual time on a pumped main queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "platform/auth/Authorization.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/PumpedQueue.h"
#include "platform/notifications/NotificationCenter.h"

namespace fs = std::filesystem;

namespace {

// The processes running `exe` (by their /proc/<pid>/exe).
std::vector<pid_t> processesOf(const std::string& exe) {
  // The pids come from the names of the numeric entries under /proc.
  std::vector<pid_t> out;
  std::error_code ec;
  // A /proc that cannot be listed gives an empty list rather than an exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Skips entries such as "self" or "sys" whose names are not all digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    // An exe link that cannot be read (another user's process, or one that just ended) gives an
    // empty path, which never matches.
    if (fs::read_symlink(e.path() / "exe", lec).string() == exe) out.push_back(std::stoi(name));
  }
  return out;
}

class PrivilegedTaskTest : public ::testing::Test {
 protected:
  // Skips the whole fixture when the built runner fails the authorization's ownership and
  // permission check.
  void SetUp() override {
    // The runner is started as root, so the authorization refuses one that others could replace.
    if (platform::auth::checkTool(AUTH_RUNNER_PATH) != 0)
      GTEST_SKIP() << AUTH_RUNNER_PATH << " is not root-owned or is writable by others";
    // mkdtemp fills in the XXXXXX of the array in place, so tmpl then holds the directory's name.
    char tmpl[] = "/tmp/privtask-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The runner acts on its own installation: a copy beside a stand-in update helper.
    libexec_ = dir_ + "/prefix/libexec/gelmora";
    fs::create_directories(libexec_);
    runner_ = libexec_ + "/gelmora-auth-runner";
    helper_ = libexec_ + "/gelmora-update-helper";
    fs::copy_file(AUTH_RUNNER_PATH, runner_);
    script(helper_, "echo \"$*\"\ncase \"$1\" in *fail*) exit 4 ;; esac\n");
    ::chmod(helper_.c_str(), 0755);
    // The pass-through elevator adds one line to the calls file for each elevation and then runs
    // its arguments unchanged.
    script(dir_ + "/pass", "echo call >> '" + dir_ + "/calls'\nexec \"$@\"\n");
    // The refusing elevator exits with 126 without running anything.
    script(dir_ + "/refuse", "exit 126\n");
    use("pass");
  }
  void TearDown() override {
    STPrivilegedTask::setAuthOptions({});
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  void use(const std::string& elevator) {
    platform::auth::Options o;
    o.elevator = dir_ + "/" + elevator;
    o.runner = runner_;
    o.forceElevation = true;
    STPrivilegedTask::setAuthOptions(o);
  }
  // The number of lines in the calls file is the number of times the pass-through elevator ran.
  size_t calls() {
    std::ifstream in(dir_ + "/calls");
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  platform::dispatch::ScopedMainQueue main_;
  platform::dispatch::ScopedVirtualClock clock_;
  std::string dir_, libexec_, runner_, helper_;
};

TEST_F(PrivilegedTaskTest, TheUpdateHelperUnderOneAuthorizationAndNothingElse) {
  auto task = std::make_shared<STPrivilegedTask>("/bin/ls");
  // A launch before setRootPrivilege is refused with kNotAuthorized.
  EXPECT_EQ(task->launch(), STPrivilegedTask::kNotAuthorized);
  EXPECT_FALSE(task->isRunning());
  ASSERT_TRUE(task->setRootPrivilege());

  task->setLaunchPath(helper_);
  task->setArguments({"/tmp/a.zip", "/tmp/a.zip.sig"});
  ASSERT_EQ(task->launch(), 0);
  EXPECT_TRUE(task->isRunning());
  EXPECT_GT(task->processIdentifier(), 0);
  EXPECT_NE(task->processIdentifier(), ::getpid());
  task->waitUntilExit();
  EXPECT_FALSE(task->isRunning());
  EXPECT_TRUE(WIFEXITED(task->terminationStatus()));
  EXPECT_EQ(WEXITSTATUS(task->terminationStatus()), 0);
  // The output is the helper's echo of both arguments.
  EXPECT_EQ(task->output(), "/tmp/a.zip /tmp/a.zip.sig\n");

  task->setArguments({"/tmp/fail.zip", "/tmp/fail.zip.sig"});
  ASSERT_EQ(task->launch(), 0);
  task->waitUntilExit();
  // The helper's own exit code 4 comes back through the runner.
  EXPECT_EQ(WEXITSTATUS(task->terminationStatus()), 4);

  // Anything else is refused before it reaches the runner, and by the runner itself.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "x";
  task->setLaunchPath("/bin/chmod");
  task->setArguments({"0666", target});
  // Any program other than the helper is refused with -EPERM.
  EXPECT_EQ(task->launch(), -EPERM);
  task->setLaunchPath(helper_);
  task->setArguments({"/tmp/a.zip", "/tmp/a.zip.sig", "--extra"});
  // The helper with a third argument is refused.
  EXPECT_EQ(task->launch(), -EPERM);
  task->setArguments({"a.zip", "/tmp/a.zip.sig"});
  // A relative path as the first argument is refused by the runner, whose output contains
  // "refused".
  EXPECT_EQ(task->launch(), -EPERM);
  EXPECT_NE(task->output().find("refused"), std::string::npos) << task->output();
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The chmod never ran, because the target's mode is not 0666.
  EXPECT_NE(st.st_mode & 07777, 0666u);
  // One elevation served every launch of the task, refused ones included.
  EXPECT_EQ(calls(), 1u);

  // The rights and the runner end with the task.
  task.reset();
  // Destroying the task ends the runner process it started.
  EXPECT_TRUE(processesOf(runner_).empty());
}

TEST_F(PrivilegedTaskTest, StatusTimerEndsRunAndNotifiesOnce) {
  auto task = std::make_shared<STPrivilegedTask>(
      helper_, std::vector<std::string>{"/tmp/a.zip", "/tmp/a.zip.sig"});
  ASSERT_TRUE(task->setRootPrivilege());
  int posted = 0;
  auto obs = platform::notifications::NotificationCenter::defaultCenter().observe(
      STPrivilegedTaskDidTerminateNotification, [&](const auto&) { ++posted; });
  ASSERT_EQ(task->launch(), 0);
  // Only one timer is pending after two launches.
  ASSERT_EQ(task->launch(), 0);  // a second launch replaces the first one's timer
  EXPECT_EQ(clock_.clock().pendingCount(), 1u);
  // terminate neither ends the run nor posts the notification.
  task->terminate();  // does nothing
  EXPECT_TRUE(task->isRunning());
  EXPECT_EQ(posted, 0);
  // The status timer fires on the virtual clock, and its work runs only when the main queue is
  // pumped.
  clock_.advance(std::chrono::milliseconds(100));
  main_.queue().pump();
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(posted, 1);
  EXPECT_FALSE(task->hasStatusTimer());
  // A later tick posts nothing more, since the timer has already been removed.
  clock_.advance(std::chrono::seconds(1));
  main_.queue().pump();
  EXPECT_EQ(posted, 1);
}

TEST_F(PrivilegedTaskTest, RefusedAndUnavailable) {
  use("refuse");
  STPrivilegedTask task("/bin/ls");
  // The refusing elevator's exit 126 makes setRootPrivilege fail, and launch then reports
  // kNotAuthorized.
  EXPECT_FALSE(task.setRootPrivilege());
  EXPECT_EQ(task.launch(), STPrivilegedTask::kNotAuthorized);
  use("no-such-elevator");
  EXPECT_FALSE(task.setRootPrivilege());
  // An elevator that does not exist gives kNoPrivilegedExecution instead.
  EXPECT_EQ(task.launch(), STPrivilegedTask::kNoPrivilegedExecution);
}

TEST_F(PrivilegedTaskTest, DescriptionEndsWithPathAndArguments) {
  STPrivilegedTask task("/bin/chmod", {"0755", "/opt/x y"});
  std::string d = task.description();
  // Path and arguments are joined by single spaces, with no quoting, so "/opt/x y" appears as it
  // is.
  std::string tail = " /bin/chmod 0755 /opt/x y";
  ASSERT_GE(d.size(), tail.size());
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
  // Without a directory being set, the task reports the process's current directory.
  EXPECT_EQ(task.currentDirectoryPath(), fs::current_path().string());
}

}  // namespace
