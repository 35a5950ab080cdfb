// Obtaining rights through stand-ins for the elevator (one that passes through, one that refuses;
// the runner is the real one), the runner's channel and the words of the requests it accepts.
// What the runner does with them as root is auth_runner_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "PromptStandIn.h"
#include "platform/auth/Authorization.h"
#include "platform/auth/Runner.h"

namespace fs = std::filesystem;
using namespace platform::auth;
using platform::auth::testing::goneWithin;
using platform::auth::testing::PromptStandIn;

namespace {

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/auth-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    writeScript("pass", "echo call >> '" + dir_ + "/calls'\nexec \"$@\"\n");
    writeScript("refuse", "exit 126\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void writeScript(const std::string& name, const std::string& body) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ + "/" + name, fs::perms::owner_all);
  }
  Options options(const std::string& elevator) {
    Options o;
    o.elevator = dir_ + "/" + elevator;
    o.runner = AUTH_RUNNER_PATH;
    o.forceElevation = true;
    return o;
  }
  size_t calls() {
    std::ifstream in(dir_ + "/calls");
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  std::string dir_;
};

// The runner is elevated only when root owns it, as it does in a build made as root.
#define SKIP_UNLESS_RUNNER_OWNED_BY_ROOT() \
  if (checkTool(AUTH_RUNNER_PATH) != 0)    \
  GTEST_SKIP() << "the built runner must be owned by root and not writable by others"

TEST_F(AuthTest, RefusedOrUnavailable) {
  SKIP_UNLESS_RUNNER_OWNED_BY_ROOT();
  int err = 0;
  EXPECT_FALSE(Authorization::obtain(options("refuse"), &err));
  EXPECT_EQ(err, EACCES);
  Options none = options("no-such-elevator");
  EXPECT_FALSE(Authorization::available(none));
  EXPECT_FALSE(Authorization::obtain(none, &err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(AuthTest, RunnerOthersCouldReplaceIsNeverElevated) {
  const std::string runner = dir_ + "/gelmora-auth-runner";
  fs::copy_file(AUTH_RUNNER_PATH, runner);
  fs::permissions(runner, fs::perms::owner_all | fs::perms::others_write);
  Options o = options("pass");
  o.runner = runner;
  int err = 0;
  EXPECT_FALSE(Authorization::obtain(o, &err));
  EXPECT_EQ(err, EPERM);
  o.runner = dir_ + "/missing-runner";
  EXPECT_FALSE(Authorization::obtain(o, &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(calls(), 0u) << "nobody was asked for rights";
}

// The elevator gets the environment it is given in place of the process's own (a thread that
// works from a copy while another changes the process's), and the process's own without one.
TEST_F(AuthTest, TheElevatorGetsTheEnvironmentItIsGiven) {
  SKIP_UNLESS_RUNNER_OWNED_BY_ROOT();
  writeScript("record", "env >> '" + dir_ + "/env'\necho -- >> '" + dir_ + "/env'\nexec \"$@\"\n");
  ::setenv("AUTH_TEST_LIVE", "live", 1);
  Options o = options("record");
  o.environment = std::vector<std::string>{"AUTH_TEST_COPY=copy", "PATH=/usr/bin:/bin"};
  // The built runner is in no installation and refuses to serve: the elevator has run by then.
  Authorization::obtain(o);
  o.environment.reset();
  Authorization::obtain(o);
  ::unsetenv("AUTH_TEST_LIVE");
  std::ifstream in(dir_ + "/env");
  std::string given, own, line;
  while (std::getline(in, line) && line != "--") given += line + "\n";
  while (std::getline(in, line) && line != "--") own += line + "\n";
  EXPECT_NE(given.find("AUTH_TEST_COPY=copy\n"), std::string::npos) << given;
  EXPECT_EQ(given.find("AUTH_TEST_LIVE"), std::string::npos) << given;
  EXPECT_NE(own.find("AUTH_TEST_LIVE=live\n"), std::string::npos) << own;
  EXPECT_EQ(own.find("AUTH_TEST_COPY"), std::string::npos) << own;
}

// A password prompt nobody answers: the elevator keeps the channel and never lets the runner say
// "ready". The wait for the rights is called off (before it began, or while the prompt is up),
// or runs past its limit: obtain() fails with what ended it, and the elevator it started has
// been ended and reaped by then.
TEST_F(AuthTest, AWaitForTheRightsIsCalledOffOrBounded) {
  SKIP_UNLESS_RUNNER_OWNED_BY_ROOT();
  PromptStandIn prompt(dir_ + "/prompt", dir_ + "/prompt-up");
  const struct {
    const char* name;
    bool cancelBefore, cancelDuring;
    int err;
  } rows[] = {{"called off while the prompt is up", false, true, ECANCELED},
              {"called off before", true, false, ECANCELED},
              {"nobody answers within the limit", false, false, ETIMEDOUT}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    prompt.forget();
    Options o = options("prompt");
    o.cancel = std::make_shared<Cancel>();
    if (row.cancelBefore) o.cancel->cancel();
    if (!row.cancelBefore && !row.cancelDuring) o.readyLimit = std::chrono::milliseconds(300);
    auto waited = std::async(std::launch::async, [o] {
      int err = 0;
      const bool granted = Authorization::obtain(o, &err) != nullptr;
      return granted ? -1 : err;
    });
    if (!row.cancelBefore) {
      ASSERT_TRUE(prompt.waitUp(std::chrono::seconds(20))) << "the prompt never came up";
      EXPECT_EQ(prompt.asked(), AUTH_RUNNER_PATH);
    }
    if (row.cancelDuring) o.cancel->cancel();
    // A wait that is not ended here would last the prompt's 600 s: the test ends the prompt
    // itself then, and fails.
    if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) prompt.endIfUp();
    EXPECT_EQ(waited.get(), row.err);
    if (row.cancelBefore) {
      EXPECT_FALSE(prompt.cameUp()) << "nobody is asked once called off";
    } else {
      EXPECT_TRUE(goneWithin(prompt.pid(), std::chrono::seconds(10))) << "the elevator still runs";
    }
  }
}

TEST(AuthWire, MalformedMessagesRejected) {
  wire::Request back;
  const wire::Request good{wire::Verb::LaunchTunnel, {"--control", ""}};
  std::string frame = wire::encodeRequest(good);
  ASSERT_TRUE(wire::decodeRequest(frame, &back));
  EXPECT_EQ(back.verb, wire::Verb::LaunchTunnel);
  EXPECT_EQ(back.args, good.args);
  ASSERT_TRUE(wire::decodeRequest(wire::encodeRequest({wire::Verb::FixOwners, {}}), &back));
  EXPECT_EQ(back.verb, wire::Verb::FixOwners);
  EXPECT_TRUE(back.args.empty());
  std::string nul = wire::encodeRequest({wire::Verb::UpdateHelper, {std::string("/a\0b", 4)}});
  struct {
    const char* what;
    std::string frame;
  } bad[] = {
      {"empty", ""},
      {"cut", frame.substr(0, frame.size() - 1)},
      {"trailing", frame + "x"},
      {"unknown verb", std::string("\x03\0\0\0", 4) + frame.substr(4)},
      {"verb only", frame.substr(0, 4)},
      {"huge count", std::string("\0\0\0\0\xff\xff\xff\x7f", 8)},
      {"count past the limit", std::string("\0\0\0\0\x01\x01\0\0", 8)},
      {"length past end", std::string("\0\0\0\0\x01\0\0\0\xff\xff\xff\xff", 12)},
      {"embedded zero", nul},
  };
  for (const auto& c : bad) EXPECT_FALSE(wire::decodeRequest(c.frame, &back)) << c.what;

  RunResult r{0, 42, 7, "out"}, reply;
  std::string encoded = wire::encodeReply(r);
  ASSERT_TRUE(wire::decodeReply(encoded, &reply));
  EXPECT_EQ(reply.pid, 42);
  EXPECT_EQ(reply.output, "out");
  EXPECT_FALSE(wire::decodeReply(encoded.substr(0, 15), &reply));
  EXPECT_FALSE(wire::decodeReply(encoded + "x", &reply));
}

TEST(AuthRequests, InstallOfTheRunnerAndPlainPaths) {
  auto in = installOfRunner("/opt/g/libexec/gelmora/gelmora-auth-runner");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->libexec, "/opt/g/libexec/gelmora");
  EXPECT_EQ(in->share, "/opt/g/share/gelmora");
  EXPECT_EQ(in->runFolder, "/run/galvent");
  for (const char* outside : {"/opt/g/bin/gelmora-auth-runner", "gelmora-auth-runner",
                              "/opt/g/libexec/gelmora/../gelmora/gelmora-auth-runner", ""})
    EXPECT_FALSE(installOfRunner(outside)) << outside;
  for (const char* bad : {"", "/", "a/b", "/a/../b", "/a/./b", "/a//b", "/a/b/", "/a/.."})
    EXPECT_FALSE(plainAbsolutePath(bad)) << bad;
  EXPECT_TRUE(plainAbsolutePath("/a/b.c/..d"));
  EXPECT_FALSE(plainAbsolutePath("/" + std::string(4096, 'a')));
  EXPECT_EQ(callerUid("1000"), 1000u);
  for (const char* bad : {"", "-1", "10a", "99999999999", "4294967295"})
    EXPECT_EQ(callerUid(bad), ::getuid()) << bad;
  EXPECT_EQ(callerUid(nullptr), ::getuid());
}

// The words of each request the runner takes; the tools themselves are checked when run (see
// auth_runner_test). The caller is a uid without a home, so only its own folders could pass.
TEST(AuthRequests, OnlyTheApplicationsRequestsPass) {
  const Install in{"/opt/g/libexec/gelmora", "/opt/g/share/gelmora", "/run/galvent"};
  const uid_t user = 3999999999u;
  const std::string uid = std::to_string(user);
  using V = wire::Verb;
  const std::vector<std::string> tunnel{"--control",    "/run/galvent/" + uid + "-cn.x.sock",
                                        "--owner-uid",  uid,
                                        "--resources",  "/opt/g/share/gelmora/",
                                        "--mark",       "4660",
                                        "--table",      "4660",
                                        "--dns-config", "resolv.conf",
                                        "--log-host",   "log.example.test:9000"};
  EXPECT_FALSE(checkRequest({V::UpdateHelper, {"/home/u/a.zip", "/home/u/a.zip.sig"}}, in, user));
  EXPECT_FALSE(checkRequest({V::LaunchTunnel, tunnel}, in, user));
  EXPECT_FALSE(checkRequest({V::FixOwners, {}}, in, user));
  auto with = [&](size_t at, const std::string& value) {
    auto o = tunnel;
    o[at] = value;
    return o;
  };
  auto plus = [&](std::vector<std::string> more) {
    auto o = tunnel;
    o.insert(o.end(), more.begin(), more.end());
    return o;
  };
  struct {
    const char* what;
    wire::Request request;
    const char* why;
  } refused[] = {
      {"a shell", {V::UpdateHelper, {"/bin/sh", "-c", "id"}}, "exactly two"},
      {"a copy", {V::UpdateHelper, {"/usr/bin/cp", "/etc/shadow", "/tmp/x"}}, "exactly two"},
      {"an extra argument", {V::UpdateHelper, {"/a", "/b", "/c"}}, "exactly two"},
      {"a relative path", {V::UpdateHelper, {"a.zip", "/b"}}, "exactly two"},
      {"a .. path", {V::UpdateHelper, {"/tmp/../etc/shadow", "/b"}}, "exactly two"},
      {"arguments to the owner fix", {V::FixOwners, {"/etc"}}, "no arguments"},
      {"a socket outside the run folder",
       {V::LaunchTunnel, with(1, "/tmp/cn.x.sock")},
       "--control"},
      {"a socket via ..", {V::LaunchTunnel, with(1, "/run/galvent/../x.sock")}, "--control"},
      {"a socket in a subfolder", {V::LaunchTunnel, with(1, "/run/galvent/a/x.sock")}, "--control"},
      {"a hidden socket", {V::LaunchTunnel, with(1, "/run/galvent/.x.sock")}, "--control"},
      {"not a socket name", {V::LaunchTunnel, with(1, "/run/galvent/passwd")}, "--control"},
      // The run folder is shared: each user's daemons go by names of that user's own.
      {"another user's socket",
       {V::LaunchTunnel, with(1, "/run/galvent/1000-cn.x.sock")},
       "not a socket of the user"},
      {"a socket of no user", {V::LaunchTunnel, with(1, "/run/galvent/cn.x.sock")}, "--control"},
      {"a uid that only starts alike",
       {V::LaunchTunnel, with(1, "/run/galvent/" + uid + "9-cn.x.sock")},
       "--control"},
      {"root as owner", {V::LaunchTunnel, with(3, "0")}, "--owner-uid"},
      {"another uid", {V::LaunchTunnel, with(3, "1000")}, "--owner-uid"},
      {"a uid with a sign", {V::LaunchTunnel, with(3, "+" + uid)}, "--owner-uid"},
      {"another share", {V::LaunchTunnel, with(5, "/etc")}, "--resources"},
      {"a mark that is no integer", {V::LaunchTunnel, with(7, "0x10")}, "--mark"},
      {"a table past 32 bits", {V::LaunchTunnel, with(9, "4294967296")}, "--table"},
      {"another DNS mode", {V::LaunchTunnel, with(11, "/etc/resolv.conf")}, "--dns-config"},
      {"a log host with a path", {V::LaunchTunnel, with(13, "h/../x")}, "--log-host"},
      {"a log host like an option", {V::LaunchTunnel, with(13, "-x")}, "--log-host"},
      {"root's container", {V::LaunchTunnel, plus({"--container-root", "/root"})}, "container"},
      {"a container via ..",
       {V::LaunchTunnel, plus({"--container-root", "/home/../etc"})},
       "container"},
      {"an option the app never passes",
       {V::LaunchTunnel, plus({"--tcp-idle-limit", "1"})},
       "--tcp-idle-limit"},
      {"an option twice", {V::LaunchTunnel, plus({"--mark", "1"})}, "twice"},
      {"an option without a value", {V::LaunchTunnel, plus({"--mark"})}, "without its value"},
      {"no control socket", {V::LaunchTunnel, {"--owner-uid", uid}}, "--control missing"},
      {"no owner",
       {V::LaunchTunnel, {"--control", "/run/galvent/" + uid + "-x.sock"}},
       "--owner-uid missing"},
  };
  for (const auto& c : refused) {
    auto why = checkRequest(c.request, in, user);
    ASSERT_TRUE(why) << c.what;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.what << ": " << *why;
  }
}

}  // namespace
