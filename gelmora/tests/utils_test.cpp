// Process utilities: command lines run without a shell, the loader's DNS flush, the kept
// privileged task, address opening, random draws, the JSON check and the hook for uncaught
// exceptions.
#include "gelmora/Service/Tools/Utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "gelmora/Application/UrlOpener.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "gelmora/Service/Tools/UncaughtExceptionHook.h"
#include "platform/auth/Authorization.h"
#include "platform/dispatch/PumpedQueue.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary directory and a log sink that collects lines for logged();
// TearDown removes the sink, resets the privileged-task options and deletes the directory.
class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so tmpl holds the created directory's name
    // afterwards.
    char tmpl[] = "/tmp/utils-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    gelmora::setLogSink([this](const std::string& l) { log_.push_back(l); });
  }
  void TearDown() override {
    gelmora::setLogSink({});
    // Reset so that an elevator script set by one test does not stay in place for the next.
    STPrivilegedTask::setAuthOptions({});
    fs::remove_all(dir_);
  }
  // Writes a shell script with a shebang line, makes it readable, writable and runnable by its
  // owner only, and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    // Reads the whole file; a file that is missing gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(const std::string& text) const {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string dir_;
  std::vector<std::string> log_;
};

TEST_F(UtilsTest, CommandLineSplitsAtEverySeparator) {
  using W = std::vector<std::string>;
  // Each single separator splits: two spaces give an empty word between them, a leading or
  // trailing space gives an empty word at that end, and an empty line is one empty word.
  const struct {
    std::string line;
    W words;
  } cases[] = {
      {"/bin/cp -f /sbin/ping /tmp/pinga", {"/bin/cp", "-f", "/sbin/ping", "/tmp/pinga"}},
      {"a  b", {"a", "", "b"}},
      {" a", {"", "a"}},
      {"a ", {"a", ""}},
      {"", {""}},
      {"a\tb\nc\rd\ve\ff", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       {"a", "b", "c", "d"}},
      {"\"a b\"", {"\"a", "b\""}},  // no quoting
      {"caf\xC3\xA9", {"caf\xC3\xA9"}},
  };
  // Quotes are not special, and the multi-byte separators in the seventh case split like spaces,
  // while the last case's multi-byte character does not.
  for (const auto& c : cases) EXPECT_EQ(Utils::splitCommandLine(c.line), c.words) << c.line;
}

TEST_F(UtilsTest, ShellExecRunsTheProgramWithItsWordsAndAnswersItsStatus) {
  // The script writes its argument count and each argument in brackets to the args file, then
  // exits with 7.
  std::string tool = script(
      "tool", "{ echo \"$#\"; for a; do echo \"[$a]\"; done; } > '" + dir_ + "/args'\nexit 7\n");
  EXPECT_EQ(Utils::shellExec(tool + " -f /sbin/ping /tmp/pinga"), 7);
  EXPECT_EQ(read("args"), "3\n[-f]\n[/sbin/ping]\n[/tmp/pinga]\n");
  // The log line shows the program, its arguments quoted in a list, and the status.
  EXPECT_TRUE(logged("ShellExec(" + tool + " (\"-f\", \"/sbin/ping\", \"/tmp/pinga\")) RET(7)"));

  EXPECT_EQ(Utils::shellExec(tool + " a  b"), 7);
  // Two spaces pass an empty middle argument, the same words splitCommandLine gives.
  EXPECT_EQ(read("args"), "3\n[a]\n[]\n[b]\n");
  // Shell characters reach the program as they are.
  EXPECT_EQ(Utils::shellExec(tool + " $HOME;rm `x`"), 7);
  // No shell runs: $HOME is not expanded, ';' does not end a command, and the backquotes stay as
  // they are, so two words arrive.
  EXPECT_EQ(read("args"), "2\n[$HOME;rm]\n[`x`]\n");

  std::string killed = script("killed", "kill -9 $$\n");
  // A child killed by signal 9 reports 128 + 9 = 137.
  EXPECT_EQ(Utils::shellExec(killed), 128 + 9);
}

TEST_F(UtilsTest, ShellExecAnswersMinusOneWhenNothingCanRun) {
  // Without text nothing is tried, and only the illegal-input error is logged.
  EXPECT_EQ(Utils::shellExec(std::nullopt), -1);
  EXPECT_TRUE(logged("ERROR ShellExec: Illegal Input"));
  log_.clear();
  // The empty text is one empty word: tried, logged with its result.
  EXPECT_EQ(Utils::shellExec(std::string()), -1);
  EXPECT_TRUE(logged("RET(-1)"));
  // A leading space makes the first word, the program, empty.
  EXPECT_EQ(Utils::shellExec(" /bin/true"), -1);
  EXPECT_EQ(Utils::shellExec("true"), -1);  // no search along PATH
  EXPECT_EQ(Utils::shellExec(dir_ + "/missing"), -1);
  std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "not a program";
  // The file was written without a permission change, so it is not executable and cannot run.
  EXPECT_EQ(Utils::shellExec(plain), -1);
  // An 11-byte text with a NUL after the path fails, so bytes past the NUL count.
  EXPECT_EQ(Utils::shellExec(std::string("/bin/true\0x", 11)), -1);
  EXPECT_EQ(Utils::shellExec("/bin/true"), 0);
  EXPECT_EQ(Utils::shellExec("/bin/false"), 1);
}

TEST_F(UtilsTest, FlushRunsBothCommandsAndLogsTheirStatus) {
  Utils::setZandrelPath(
      script("zandrel",
             "echo \"$*\" >> '" + dir_ + "/calls'\n[ \"$1\" = flushdns1 ] && exit 3\nexit 0\n"));
  Utils::flushDNSCache();
  // Both commands run in order, the second even though the first returned 3.
  EXPECT_EQ(read("calls"), "flushdns1\nflushdns2\n");
  EXPECT_TRUE(logged("FlushDNS1 3"));
  EXPECT_TRUE(logged("FlushDNS2 0"));
  Utils::setZandrelPath(dir_ + "/missing");
  Utils::flushDNSCache();
  // An unrunnable tool path makes the first command's logged status -1.
  EXPECT_TRUE(logged("FlushDNS1 -1"));
}

// No runner is kept: each call asks, and the rights end with the task that holds them.
TEST_F(UtilsTest, PrivilegedTaskIsAskedForEachTimeAndNeverKept) {
  // The test is skipped unless checkTool accepts the installed runner.
  if (platform::auth::checkTool(AUTH_RUNNER_PATH) != 0)
    GTEST_SKIP() << AUTH_RUNNER_PATH << " is not root-owned or is writable by others";
  platform::dispatch::ScopedMainQueue main;
  // The runner acts on its own installation: a copy in one.
  const std::string runner = dir_ + "/prefix/libexec/gelmora/gelmora-auth-runner";
  std::filesystem::create_directories(dir_ + "/prefix/libexec/gelmora");
  std::filesystem::copy_file(AUTH_RUNNER_PATH, runner);
  std::string prompts = dir_ + "/prompts";
  // Every elevator records one "prompt" line before running its body, so the number of lines
  // counts how many times elevation was asked for.
  auto use = [&](const std::string& body) {
    platform::auth::Options o;
    o.elevator = script("elevator", "echo prompt >> '" + prompts + "'\n" + body);
    o.runner = runner;
    o.forceElevation = true;
    STPrivilegedTask::setAuthOptions(o);
  };
  auto count = [&] {
    std::ifstream in(prompts);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  // Counts processes whose exe link points at the copied runner; unreadable entries and
  // non-process entries give an empty path and are not counted.
  auto runners = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path() / "exe", lec).string() == runner) ++n;
    }
    return n;
  };
  // The elevator refuses with 126, and each call still asks again: two calls give two prompts and
  // no task.
  use("exit 126\n");
  EXPECT_EQ(Utils::rootExecHandler(), nullptr);
  EXPECT_EQ(Utils::rootExecHandler(), nullptr);
  EXPECT_EQ(count(), 2);
  // This elevator runs its arguments, so the runner starts.
  use("exec \"$@\"\n");
  auto task = Utils::rootExecHandler();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->launchPath(), "/bin/ls");
  EXPECT_EQ(runners(), 1);
  auto second = Utils::rootExecHandler();
  ASSERT_NE(second, nullptr);
  // A second call gives a separate task and asks again, so prompts reach 4.
  EXPECT_NE(second, task);
  EXPECT_EQ(count(), 4);
  task.reset();
  second.reset();
  // Once both tasks are released, no runner process remains.
  EXPECT_EQ(runners(), 0) << "a runner outlived its task";
}

TEST_F(UtilsTest, OnlyWebAddressesReachTheOpener) {
  struct Recording : UrlOpener {
    std::vector<std::string> opened;
    void openURL(const std::string& url) override { opened.push_back(url); }
  } opener;
  // Before an opener is set the call is only logged, and it must not appear in the list below.
  Utils::openURLWithDefaultBrowser("https://example.com/");  // no opener yet: logged only
  Utils::setUrlOpener(&opener);
  // Only the first two pass: empty text, other schemes and a bare "https:" with nothing after it
  // are dropped.
  for (const char* url : {"https://example.com/a", "http://example.com/b", "", "ftp://example.com/",
                          "file:///etc/passwd", "javascript:alert(1)", "https:"})
    Utils::openURLWithDefaultBrowser(url);
  // Cleared before the local opener goes out of scope.
  Utils::setUrlOpener(nullptr);
  EXPECT_EQ(opener.opened,
            (std::vector<std::string>{"https://example.com/a", "http://example.com/b"}));
}

TEST_F(UtilsTest, VersionAndRandomDraws) {
  EXPECT_EQ(Utils::versionString(), app().version() + "." + app().buildVersion());
  // Equal bounds always give that one value.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Utils::randomIntegerFrom(5, 5), 5);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    // Both bounds are inclusive: 2000 draws over -2 to 2 must hit all five values.
    int v = Utils::randomIntegerFrom(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  // The full 32-bit range must be accepted; the value itself is not checked.
  int wide = Utils::randomIntegerFrom(INT32_MIN, INT32_MAX);
  (void)wide;
}

TEST_F(UtilsTest, JsonCheckWantsMoreThanTwoBytesOfObjectOrArray) {
  // "{}" and "[]" are rejected at two bytes, while " {} " passes at four; scalars, unclosed or
  // trailing text, a stray byte in a string, a missing colon, a trailing comma and a trailing NUL
  // all fail.
  const struct {
    std::string data;
    bool valid;
  } cases[] = {
      {"{}", false},        {"[]", false},    {"[1]", true},
      {"{\"a\":1}", true},  {" {} ", true},   {"\xEF\xBB\xBF[1]", true},
      {"\"abc\"", false},   {"123", false},   {"null", false},
      {"[1", false},        {"[1] x", false}, {"[\"\xFF\"]", false},
      {"{\"a\" 1}", false}, {"[1,]", false},  {std::string("[1]\0", 4), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::isValidJsonData(c.data), c.valid) << c.data;
    // The data and string forms must agree in every case.
    EXPECT_EQ(Utils::isValidJsonString(c.data), c.valid) << c.data;
  }
  // Deep nesting is checked without recursion.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(Utils::isValidJsonData(deep));
  EXPECT_FALSE(Utils::isValidJsonData(deep.substr(1)));
}

// Terminate handlers standing for the one in place before the hook: they tell on stderr what
// exception they were handed.
void tellWhatWasSeen(const char* who) {
  std::string seen = "nothing";
  // Rethrowing the current exception is the only way to read its message; with no exception the
  // handler reports "nothing".
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      seen = x.what();
    } catch (...) {
      seen = "something";
    }
  }
  const std::string line = std::string(who) + " saw: " + seen + "\n";
  // One write call to the descriptor; its result is ignored.
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
}
[[noreturn]] void exitingHandler() {
  tellWhatWasSeen("previous handler");
  ::_exit(42);
}
// Returns normally; terminate must still abort afterwards.
void returningHandler() { tellWhatWasSeen("returning handler"); }

// Thrown where nothing can catch it: out of a thread's function.
void throwUncaught() {
  // An exception escaping a thread's function calls std::terminate.
  std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
}

// Each case in a child of its own, so that terminate really runs.
TEST(UtilsDeathTest, AnUncaughtExceptionReachesTheHandlerThatWasThereBefore) {
  // The threadsafe style runs each death test in a freshly started copy of the binary, which suits
  // a child that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void()> arrange;  // before the hook goes in
    int installs;
    std::function<bool(int)> ends;
    const char* stderrMatches;
  } cases[] = {
      {"a handler of our own", [] { std::set_terminate(exitingHandler); }, 1,
       ::testing::ExitedWithCode(42), "previous handler saw: nobody caught this"},
      // Installed twice, the hook must not take itself for the one before.
      {"installed twice", [] { std::set_terminate(exitingHandler); }, 2,
       ::testing::ExitedWithCode(42), "previous handler saw: nobody caught this"},
      // The runtime's own handler names the exception and aborts, as without the hook.
      {"the runtime's handler", [] {}, 1, ::testing::KilledBySignal(SIGABRT),
       "terminate called after throwing an instance of 'std::runtime_error'"},
      // A handler that returns must not let terminate return: the process still aborts.
      {"a handler that returns", [] { std::set_terminate(returningHandler); }, 1,
       ::testing::KilledBySignal(SIGABRT), "returning handler saw: nobody caught this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.arrange();
          for (int i = 0; i < c.installs; ++i) STLoggerInstallUncaughtExceptionHandler();
          if (std::get_terminate() != STHandleException) ::_exit(3);
          throwUncaught();
          ::_exit(4);
        },
        c.ends, c.stderrMatches);
  }
}

// Kept out of line and not a tail call, so that the stack really is this deep.
[[gnu::noinline]] int callStackFrom(int depth) {
  if (depth == 0) {
    STLoggerPrintCallStack();
    return 0;
  }
  int below = callStackFrom(depth - 1);
  // The empty asm makes the value opaque, so the addition after the recursive call cannot be
  // folded away into a tail call.
  asm volatile("" : "+r"(below));
  return below + 1;
}

TEST(UtilsHook, PrintingTheCallStackPrintsNothing) {
  char path[] = "/tmp/utils-test-out-XXXXXX";
  // The file is unlinked at once but stays open, so its size can be read at the end.
  const int out = ::mkstemp(path);
  ASSERT_GE(out, 0);
  ::unlink(path);
  std::fflush(stdout);
  std::fflush(stderr);
  // Both streams are flushed, saved and then pointed at the file, so any output from either lands
  // there.
  const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  STLoggerPrintCallStack();
  // 300 frames are more than the call collects.
  const int depth = callStackFrom(300);  // more frames than it collects
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  EXPECT_EQ(depth, 300);
  // A size of 0 means neither call printed anything to either stream.
  EXPECT_EQ(::lseek(out, 0, SEEK_END), 0) << "something was printed";
  ::close(out);
}

}  // namespace
