// The privileged helper as another local user would attack it: only two absolute paths of
// regular files are taken, read with the asking user's rights (links, FIFOs, devices and files
// closed to that user all get one answer, and nothing but a regular file is ever opened), and
// nothing is replaced unless the signed statement holds for exactly this archive, this product
// and a newer version; a good pair replaces the helper's own installation with a tree every
// user can run, whatever another user locks meanwhile.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "UpdateTestSupport.h"
#include "gelmora/Legacy/Update/UpdateHelper.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "standin/UpdatePackage.h"

using gelmora::update::UpdateHelper;
using standin::UpdatePackage;
using namespace update_test;

namespace {

const std::string kNotAFile = UpdateHelper::kNotAFile;

struct Result {
  int status = -1;
  std::string out;
};

// As the privileged runner starts it: the asking user's uid in PKEXEC_UID (nobody's by default,
// the owner of the files the tests hand over).
Result runHelper(const std::string& helper, const std::vector<std::string>& args,
                 const std::string& caller = "65534") {
  const std::string callerEnv = "PKEXEC_UID=" + caller;
  int pipeFd[2];
  EXPECT_EQ(::pipe2(pipeFd, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFd[1], 1);
    std::vector<char*> argv{const_cast<char*>(helper.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("TMPDIR=/nonexistent"), const_cast<char*>(callerEnv.c_str()),
                    nullptr};
    ::execve(helper.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0)
    r.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

struct Installation {
  TempDir root;
  TempDir drop;  // where the other user leaves files
  std::string dir = root.path + "/gelmora";
  std::string helper = dir + "/libexec/gelmora/gelmora-update-helper";
  std::string archiveBytes = UpdatePackage::zip(UpdatePackage::release({{"share/gelmora/v", "2"}}));
  std::string archive = drop.path + "/client.zip";
  std::string signature = drop.path + "/client.zip.sig";
  Installation() {
    ::chmod(root.path.c_str(), 0755);  // other users reach the installation, as in /opt
    writeFile(dir + "/bin/gelmora", "v1", 0755);
    writeFile(helper, readFile(::getenv("GELMORA_UPDATE_HELPER")), 0755);
    writeFile(dir + "/share/gelmora/v", "1");
    writeFile(dir + "/share/gelmora/install_manifest.txt",
              "bin/gelmora\nlibexec/gelmora/gelmora-update-helper\nshare/gelmora/v\n");
    ::chmod(drop.path.c_str(), 0777);
    offer(archiveBytes);
  }
  // The other user's archive and its signed statement in the drop folder.
  void offer(const std::string& bytes) {
    archiveBytes = bytes;
    writeFile(archive, bytes);
    writeFile(signature, UpdatePackage::statement(bytes));
    if (::geteuid() == 0) {
      ::chown(archive.c_str(), 65534, 65534);
      ::chown(signature.c_str(), 65534, 65534);
    }
  }
};

// Runs `body` in a child as nobody (uid and gid 65534, no groups) and answers its exit status.
int asNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Whether nobody can run `program` and it prints `expected`.
bool nobodyRuns(const std::string& program, const std::string& expected) {
  return asNobody([&]() -> int {
           if (::access(program.c_str(), X_OK) != 0) return 1;
           int p[2];
           if (::pipe(p) != 0) return 2;
           const pid_t pid = ::fork();
           if (pid == 0) {
             ::dup2(p[1], 1);
             char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
             char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
             ::execve(program.c_str(), argv, envp);
             ::_exit(127);
           }
           ::close(p[1]);
           std::string out;
           char buf[256];
           ssize_t n;
           while ((n = ::read(p[0], buf, sizeof buf)) > 0)
             out.append(buf, static_cast<std::size_t>(n));
           int st = 0;
           ::waitpid(pid, &st, 0);
           return WIFEXITED(st) && WEXITSTATUS(st) == 0 && out == expected ? 0 : 3;
         }) == 0;
}

// The first word of /proc/<pid>/syscall: the number of the system call the process is blocked
// in, "running", or empty once it is gone.
std::string blockedIn(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/syscall");
  return text.substr(0, text.find_first_of(" \n"));
}

bool testKeyBuiltIn() {
  return std::string(gelmora::update::UpdateSignature::builtInKey())
             .find(UpdatePackage::testPublicKeyPem().substr(27, 40)) != std::string::npos;
}

TEST(UpdateHelper, HostileArgumentsAndFilesNeverReplaceAnything) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Installation in;
  ::mkfifo((in.drop.path + "/fifo").c_str(), 0666);
  ::symlink(in.archive.c_str(), (in.drop.path + "/link.zip").c_str());
  ::symlink(in.drop.path.c_str(), (in.drop.path + "/via").c_str());
  const std::string next = UpdatePackage::nextVersion(), product = "cn.gelmoras.Gelmoras2";
  const std::string installed = gelmora::update::UpdateSignature::installedVersion();
  const std::string older = installed.substr(0, installed.rfind('.')) + ".1";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"bad.sig", UpdatePackage::statement(in.archiveBytes, next, product,
                                                UpdatePackage::otherKeyPath())},
           {"big.sig", std::string(5000, 's')},
           {"older.sig", UpdatePackage::statement(in.archiveBytes, older)},
           {"same.sig", UpdatePackage::statement(in.archiveBytes, installed)},
           {"product.sig", UpdatePackage::statement(in.archiveBytes, next, "cn.other.App")},
           {"other.sig", UpdatePackage::statement(in.archiveBytes + "x")},
           {"raw.sig", UpdatePackage::sign(in.archiveBytes)}})
    writeFile(in.drop.path + "/" + name, text);
  const std::string before = treeDigest(in.dir);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string cause;
  } cases[] = {
      {"no arguments", {}, 2, "arguments"},
      {"three arguments", {in.archive, in.signature, in.archive}, 2, "arguments"},
      {"relative path", {"client.zip", in.signature}, 2, "arguments"},
      {"archive is a link", {in.drop.path + "/link.zip", in.signature}, 1, kNotAFile},
      {"folder on the way is a link",
       {in.drop.path + "/via/client.zip", in.signature},
       1,
       kNotAFile},
      {"dot-dot on the way", {in.drop.path + "/../x/client.zip", in.signature}, 2, "arguments"},
      {"signature is a FIFO", {in.archive, in.drop.path + "/fifo"}, 1, kNotAFile},
      {"archive is a folder", {in.drop.path, in.signature}, 1, kNotAFile},
      {"signature of another key", {in.archive, in.drop.path + "/bad.sig"}, 1, "does not match"},
      {"oversized signature", {in.archive, in.drop.path + "/big.sig"}, 1, "larger than"},
      {"an older version", {in.archive, in.drop.path + "/older.sig"}, 1, "not newer"},
      {"the same version", {in.archive, in.drop.path + "/same.sig"}, 1, "not newer"},
      {"another product", {in.archive, in.drop.path + "/product.sig"}, 1, "another product"},
      {"a statement for another archive",
       {in.archive, in.drop.path + "/other.sig"},
       1,
       "another archive"},
      {"a bare signature of the archive", {in.archive, in.drop.path + "/raw.sig"}, 1, "statement"},
      {"missing file", {in.drop.path + "/none.zip", in.signature}, 1, kNotAFile},
      // Read with the caller's rights: what only root may open looks missing, and a device is
      // refused like any other file that is not a regular one.
      {"a file only root may read", {in.drop.path + "/root-only.zip", in.signature}, 1, kNotAFile},
      {"archive is a character device", {in.drop.path + "/null", in.signature}, 1, kNotAFile},
  };
  writeFile(in.drop.path + "/root-only.zip", in.archiveBytes, 0600);
  ::mknod((in.drop.path + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && !c.args.empty() &&
        (c.args[0].find("/root-only") != std::string::npos ||
         c.args[0].find("/null") != std::string::npos))
      continue;  // as anyone but root, these are the test's own files
    const Result r = runHelper(in.helper, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.cause == kNotAFile) {  // one answer, whatever the reason
      const std::string& refused = c.args[0] == in.archive ? c.args[1] : c.args[0];
      EXPECT_EQ(r.out, "failed: copy: " + refused + ": " + kNotAFile + "\n");
    } else {
      EXPECT_NE(r.out.find(c.cause), std::string::npos) << r.out;
    }
    EXPECT_EQ(treeDigest(in.dir), before);
  }
  // A helper outside an installation replaces nothing.
  const std::string stray = in.drop.path + "/gelmora-update-helper";
  writeFile(stray, readFile(in.helper), 0755);
  const Result r = runHelper(stray, {in.archive, in.signature});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not inside an installation"), std::string::npos) << r.out;
  EXPECT_EQ(treeDigest(in.dir), before);
}

TEST(UpdateHelper, AGoodPairReplacesItsOwnInstallation) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Installation in;
  // The copies a killed run left in its private folder go with the next run.
  const std::string stale = "/tmp/gelmora-update-helper-Xk3Qz9";
  if (::geteuid() == 0) {
    std::filesystem::remove_all(stale);
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
    writeFile(stale + "/client.zip", std::string(1 << 20, 'z'));
  }
  // And what a run killed before its swap left beside the installation: a staging folder its
  // journal names.
  const std::string orphan = in.root.path + "/.gelmora-update-Ab12Cd";
  writeFile(orphan + "/bin/gelmora", "half", 0755);
  writeFile(in.root.path + "/.gelmora-journal-gelmora",
            "gelmora update journal 1\nstaging .gelmora-update-Ab12Cd\nstep prepared\n", 0600);
  const Result r = runHelper(in.helper, {in.archive, in.signature});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(r.out, "updated " + in.dir + "\n");
  EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "2");
  EXPECT_FALSE(std::filesystem::exists(in.helper));  // the new version does not carry one
  // Beside the installation only the lock stays: a file of root's that no one else may open.
  for (const auto& e : std::filesystem::directory_iterator(in.root.path)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.rfind(".gelmora-", 0) != 0 || name == ".gelmora-lock") << e.path();
  }
  struct stat lock {};
  ASSERT_EQ(::lstat((in.root.path + "/.gelmora-lock").c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_uid, ::geteuid());
}

TEST(UpdateHelper, AnotherUsersLockOnTheParentFolderHoldsNoUpdateBack) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  Installation in;
  // Nobody locks the folder holding the installation and keeps the lock while the update runs;
  // then tries the helper's own lock.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::open(in.root.path.c_str(), O_RDONLY | O_DIRECTORY);
    const char locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &locked, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // until the test lets go
    const int lock = ::open((in.root.path + "/.gelmora-lock").c_str(), O_RDONLY);
    ::_exit(lock < 0 && errno == EACCES ? 0 : 2);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  EXPECT_EQ(locked, 'y');
  const Result r = runHelper(in.helper, {in.archive, in.signature});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "updated " + in.dir + "\n");
  EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "2");
  ::close(release[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "nobody could open the helper's lock";
  ::close(ready[0]);
}

TEST(UpdateHelper, EveryFolderOfTheNewTreeIsOpenToEveryUser) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  using standin::UpdateEntry;
  const auto listed = UpdatePackage::release({{"share/gelmora/v", "2"}, {"lib/x/y.so", "y"}});
  auto unlisted = listed, closed = listed, privateExe = listed;
  std::erase_if(unlisted,
                [](const UpdateEntry& e) { return e.type == UpdateEntry::Type::Directory; });
  for (auto& e : closed)
    if (e.type == UpdateEntry::Type::Directory) e.mode = 0700;
  for (auto& e : privateExe)
    if (e.path == "gelmora/bin/gelmora") e.mode = 0700;
  struct Case {
    const char* name;
    std::vector<UpdateEntry> entries;
    bool installs;
  } cases[] = {{"every folder listed", listed, true},
               {"no folder entries", unlisted, true},
               {"folders listed closed to others", closed, true},
               {"bin/gelmora closed to others", privateExe, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    in.offer(UpdatePackage::zip(c.entries));
    const std::string before = treeDigest(in.dir);
    const Result r = runHelper(in.helper, {in.archive, in.signature});
    if (!c.installs) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("\"bin/gelmora\" is closed to other users"), std::string::npos) << r.out;
      EXPECT_EQ(treeDigest(in.dir), before);  // the old tree stays
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "updated " + in.dir + "\n");
    for (const auto& e : std::filesystem::recursive_directory_iterator(in.dir)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0755u) << e.path();
      }
    }
    EXPECT_TRUE(nobodyRuns(in.dir + "/bin/gelmora", "gelmora\n"));
    EXPECT_EQ(asNobody([&] { return ::access((in.dir + "/share/gelmora/v").c_str(), R_OK); }), 0);
  }
}

TEST(UpdateHelper, AFifoHandedOverIsNeverOpened) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Installation in;
  const std::string fifo = in.drop.path + "/probe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A writer waits for the FIFO's first reader: any open for reading lets it through.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::open(fifo.c_str(), O_WRONLY);
    ::_exit(0);
  }
  const std::string openat = std::to_string(SYS_openat);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (blockedIn(writer) != openat && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
  ASSERT_EQ(blockedIn(writer), openat) << "the writer never waited in open";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{fifo, in.signature}, {in.archive, fifo}}) {
    const Result r = runHelper(in.helper, args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "failed: copy: " + fifo + ": " + kNotAFile + "\n");
  }
  EXPECT_EQ(blockedIn(writer), openat) << "the helper opened the FIFO";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

}  // namespace
