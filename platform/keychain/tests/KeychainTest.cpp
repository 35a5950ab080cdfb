/*
 * Tests FileBackend in temporary folders: round trips including binary passwords, private file
 * modes, concurrent writers in forked processes, handling of corrupt files, and the parser's
 * accepted format. It also tests backend selection through an environment variable. The Secret
 * Service test relaunches this binary inside a private session bus with its own unlocked keyring
 * daemon, then turns that run's exit status and output into a pass, fail or skip.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/keychain/FileBackend.h"
#include "platform/keychain/Keychain.h"
#include "platform/keychain/SecretServiceBackend.h"

using namespace platform::keychain;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  // mkdtemp creates a uniquely named folder with mode 0700; the destructor removes it recursively
  // and ignores errors.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "keychain-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns only the permission bits; if stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds the copies that load() moves aside, by the ".corrupt-" part of their names.
std::vector<fs::path> corruptCopies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos)
      out.push_back(e.path());
  return out;
}

}  // namespace

TEST(FileBackend, StoresReplacesAndDeletesItems) {
  TempDir dir;
  // The "app" folder does not exist yet, so the first setPassword must create it.
  FileBackend kc(dir.path() / "app" / "keychain.json");
  EXPECT_EQ(kc.password("svc", "acct"), std::nullopt);
  ASSERT_TRUE(kc.setPassword("one", "svc", "acct"));
  // The password holds a NUL and a 0xff byte; it must survive the base64 round trip and the
  // explicit length of 6.
  ASSERT_TRUE(kc.setPassword(std::string("bin\0\xff\x01", 6), "svc", "other"));
  ASSERT_TRUE(kc.setPassword("x", "服务", "帐户"));
  EXPECT_EQ(kc.password("svc", "acct"), "one");
  ASSERT_TRUE(kc.setPassword("two", "svc", "acct"));
  EXPECT_EQ(kc.password("svc", "acct"), "two");
  EXPECT_EQ(kc.password("svc", "other"), std::string("bin\0\xff\x01", 6));
  EXPECT_EQ(kc.password("服务", "帐户"), "x");
  // Names match exactly, so "ACCT" does not find the item stored under "acct".
  EXPECT_EQ(kc.password("svc", "ACCT"), std::nullopt);

  EXPECT_TRUE(kc.deletePassword("svc", "acct"));
  EXPECT_FALSE(kc.deletePassword("svc", "acct"));  // nothing left to delete
  EXPECT_EQ(kc.password("svc", "acct"), std::nullopt);
  EXPECT_EQ(kc.password("svc", "other"), std::string("bin\0\xff\x01", 6));

  // A name that is not UTF-8 could not come back unchanged from the JSON text.
  EXPECT_FALSE(kc.setPassword("p", "svc", "bad\xff"));
  EXPECT_EQ(kc.password("svc", "bad\xff"), std::nullopt);
}

TEST(FileBackend, FolderAndFileArePrivateAndAWideModeIsTightened) {
  TempDir dir;
  const fs::path file = dir.path() / "app" / "keychain.json";
  FileBackend kc(file);
  ASSERT_TRUE(kc.setPassword("secret", "s", "a"));
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readAll(file).find("secret"), std::string::npos);  // not stored in the clear text

  ::chmod(file.c_str(), 0644);
  // Loading a file that was widened to 0644 must narrow it back to 0600.
  EXPECT_EQ(kc.password("s", "a"), "secret");
  EXPECT_EQ(modeOf(file), 0600u);
}

// Four processes each add 25 different accounts. Because every setPassword reloads and rewrites
// the file under the lock, all 100 items must survive; without the lock, a process could store a
// map missing another's items.
TEST(FileBackend, TwoProcessesWritingDifferentItemsLoseNone) {
  TempDir dir;
  const fs::path file = dir.path() / "keychain.json";
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileBackend kc(file);
      // Children end with _exit, so the forked copy of the test runner does not run its exit
      // handlers or report results.
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok &= kc.setPassword("pw" + std::to_string(i), "svc",
                             std::to_string(p) + "/" + std::to_string(i));
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Each child exits 0 only if all 25 of its writes succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  FileBackend kc(file);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(kc.password("svc", std::to_string(p) + "/" + std::to_string(i)),
                "pw" + std::to_string(i));
  // Every store either renames or unlinks its temporary file, so none may remain.
  for (auto& e : fs::directory_iterator(dir.path()))  // no temporary files left behind
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(FileBackend, MalformedFileIsMovedAsideNeverOverwritten) {
  TempDir dir;
  const fs::path file = dir.path() / "keychain.json";
  // Truncated JSON: the first read must move it aside and report the item as absent.
  const std::string garbage = "{\"items\": [ {\"service\": \"s\"";
  std::ofstream(file) << garbage;
  FileBackend kc(file);
  EXPECT_EQ(kc.password("s", "a"), std::nullopt);
  auto aside = corruptCopies(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readAll(aside[0]), garbage);

  // The new file is written beside the copy, and the copy's bytes must stay unchanged.
  ASSERT_TRUE(kc.setPassword("new", "s", "a"));
  EXPECT_EQ(kc.password("s", "a"), "new");
  EXPECT_EQ(readAll(aside[0]), garbage);

  // "[]" is valid JSON but not an object, so it is moved aside too; delete then sees an empty set
  // and returns false.
  std::ofstream(file, std::ios::trunc) << "[]";  // a second bad file gets its own copy
  EXPECT_FALSE(kc.deletePassword("s", "a"));
  EXPECT_EQ(corruptCopies(dir.path()).size(), 2u);
}

TEST(FileBackend, ParseAcceptsOnlyTheItemFormat) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The base64 cases require the decoder to reject missing or misplaced padding, nonzero leftover
  // bits and spaces.
  const Case cases[] = {
      {R"({"version":1,"items":[{"service":"s","account":"a","password":"cHc="}]})", true},
      {R"({"items":[],"extra":{"x":1}})", true},
      {"", false},
      {"null", false},
      {"[]", false},
      {R"({"items":{}})", false},
      {R"({"items":[1]})", false},
      {R"({"items":[{"service":"s","account":"a"}]})", false},
      {R"({"items":[{"service":"s","account":2,"password":""}]})", false},
      {R"({"items":[{"service":"s","account":"a","password":"cHc"}]})", false},    // unpadded
      {R"({"items":[{"service":"s","account":"a","password":"cH=c"}]})", false},   // pad inside
      {R"({"items":[{"service":"s","account":"a","password":"cHd="}]})", false},   // stray bits
      {R"({"items":[{"service":"s","account":"a","password":"c Hc="}]})", false},  // space
      {"{\"items\":[]}\n\n", true},
      {"{\"items\":[]} x", false},
  };
  for (const auto& c : cases) {
    FileBackend::Items items;
    std::string error;
    EXPECT_EQ(FileBackend::parse(c.text, items, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  // The nesting guard must reject this before the JSON parser recurses into it.
  std::string deep(100000, '[');
  FileBackend::Items items;
  std::string error;
  EXPECT_FALSE(FileBackend::parse(deep, items, error));
  EXPECT_EQ(error, "nested too deeply");
}

TEST(Keychain, EnvironmentForcesTheFileAndItsFolder) {
  // With the folder variable set, the backend named "file" must be chosen and must write
  // keychain.json directly in that folder.
  TempDir dir;
  ::setenv("GELMORA_KEYCHAIN_DIR", dir.path().c_str(), 1);
  installBackend(nullptr);
  EXPECT_EQ(backend()->name(), "file");
  EXPECT_EQ(defaultFileFolder(), dir.path());
  ASSERT_TRUE(setPassword("pw", "svc", "acct"));
  EXPECT_EQ(password("svc", "acct"), "pw");
  EXPECT_TRUE(fs::exists(dir.path() / "keychain.json"));
  EXPECT_TRUE(deletePassword("svc", "acct"));
  EXPECT_EQ(password("svc", "acct"), std::nullopt);
  installBackend(nullptr);
  ::unsetenv("GELMORA_KEYCHAIN_DIR");
}

// The Secret Service test runs this same binary again inside its own session bus with its own
// keyring daemon, so the desktop's real keyring is never touched.
namespace {

// Set only in the relaunched child, to tell the test it is already inside the private session.
constexpr const char* kSessionEnv = "PLATFORM_KEYCHAIN_TEST_SESSION";

// Searches each PATH entry for an executable file, skipping empty entries; when PATH is unset it
// searches /usr/bin and /bin.
bool onPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

void secretServiceRoundTrip() {
  std::shared_ptr<SecretServiceBackend> kc;
  std::string why;
  // The daemon was just started; give it a few seconds to claim its bus name.
  for (int i = 0; i < 100 && !kc; ++i) {
    kc = SecretServiceBackend::connect(&why);
    if (!kc) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!kc) GTEST_SKIP() << "no Secret Service answered: " << why;
  EXPECT_EQ(kc->password("svc", "acct"), std::nullopt);
  ASSERT_TRUE(kc->setPassword("one", "svc", "acct"));
  ASSERT_TRUE(kc->setPassword(std::string("b\0\xff", 3), "svc", "other"));
  ASSERT_TRUE(kc->setPassword("two", "svc", "acct"));  // replaces, no second item
  EXPECT_EQ(kc->password("svc", "acct"), "two");
  EXPECT_EQ(kc->password("svc", "other"), std::string("b\0\xff", 3));
  EXPECT_TRUE(kc->deletePassword("svc", "acct"));
  EXPECT_FALSE(kc->deletePassword("svc", "acct"));
  EXPECT_EQ(kc->password("svc", "acct"), std::nullopt);
  // An account with an embedded NUL must be refused.
  EXPECT_FALSE(kc->setPassword("p", "svc", std::string("a\0b", 3)));  // would name another item

  // With a service on the bus and no override, the process picks it.
  ::unsetenv("GELMORA_KEYCHAIN_DIR");
  // Without the folder variable, the test expects the reselected backend to be the Secret Service.
  installBackend(nullptr);
  EXPECT_EQ(backend()->name(), "secret-service");
  installBackend(nullptr);
}

}  // namespace

TEST(SecretService, StoresItemsInTheSessionsKeyring) {
  if (std::getenv(kSessionEnv)) {
    secretServiceRoundTrip();
    return;
  }
  // Missing tools make the test a skip, not a failure.
  for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"})
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
  // The folder becomes HOME and XDG_RUNTIME_DIR for the session, so it is kept at mode 0700.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  // The script starts the daemon unlocked with the password fed on stdin. It waits up to 600 polls
  // of 0.05 s, about 30 seconds, for the secrets bus name, and exits 3 if the daemon dies or the
  // wait runs out. It then reruns this binary filtered to this test, with the session variable
  // set, and returns the binary's exit status.
  const fs::path script = dir.path() / "session.sh";
  std::ofstream(script) << R"(
printf 'test' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$1/daemon.log" 2>&1 &
daemon=$!
# The round trip must reach this unlocked daemon, never one the bus starts on demand when asked
# first (locked, that one waits for a password prompt that never comes): wait for it to own its
# name, with a safety deadline.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus     org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $daemon 2>/dev/null; then
    echo "the keyring daemon did not take its bus name:"; cat "$1/daemon.log"
    kill $daemon 2>/dev/null; exit 3
  fi
  sleep 0.05
done
)" << kSessionEnv << R"(=1 "$2" --gtest_filter=SecretService.* 2>&1
status=$?
kill $daemon 2>/dev/null
wait $daemon 2>/dev/null
exit $status
)";
  // /proc/self/exe gives the path of this very binary for the relaunch.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string d = dir.path().string();
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "config");
  // Set before the bus starts, so a daemon the bus activates also keeps to the temporary home.
  const std::string cmd = "HOME='" + d + "' XDG_RUNTIME_DIR='" + d + "' XDG_DATA_HOME='" + d +
                          "/data' XDG_CONFIG_HOME='" + d +
                          "/config' timeout 120 dbus-run-session -- sh '" + script.string() +
                          "' '" + d + "' '" + self + "' >'" + d + "/out.txt' 2>&1";
  // Into a file, not a pipe: a process of the session that outlives it cannot hold the test.
  const int status = std::system(cmd.c_str());
  const std::string out = readAll(dir.path() / "out.txt");
  // A run killed by a signal, including by the 120-second timeout, gives -1.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A failure before any test started means the session or daemon could not run, which counts as a
  // skip rather than a failure.
  if (code != 0 && out.find("[ RUN      ]") == std::string::npos) {
    GTEST_SKIP() << "cannot start a session bus with a keyring daemon:\n" << out;
  }
  // A skip inside the child becomes a skip here, reported with the output up to the marker.
  if (const auto at = out.find("[  SKIPPED ]"); at != std::string::npos) {
    GTEST_SKIP() << out.substr(0, at);
  }
  EXPECT_EQ(code, 0) << out;
}
