// An update killed at any of its steps (SIGKILL from a hook at each step, in a child process
// running the real installer) leaves exactly one complete, working installation once the next
// start or the next update has run: the old one when the kill came before the exchange, the new
// one after it, and nothing else beside it (no staging or old tree, no journal; only the
// private lock file every update takes, which stays). The installed loader loses its set-user-id
// bit before the exchange, so no tree beside the installation ever holds a set-user-id loader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "UpdateTestSupport.h"
#include "gelmora/Legacy/Update/UpdateInstaller.h"
#include "standin/UpdatePackage.h"

using gelmora::update::UpdateArchive;
using gelmora::update::UpdateFailure;
using gelmora::update::UpdateInstaller;
using standin::UpdatePackage;
using Step = UpdateInstaller::Step;
using namespace update_test;
namespace fs = std::filesystem;

namespace {

struct Installed {
  TempDir root;
  std::string dir = root.path + "/gelmora";
  std::string archive = root.path + "/client.zip";
  std::string loader = dir + "/libexec/gelmora/zandrel";
  Installed() {
    fs::create_directory(dir);
    EXPECT_FALSE(UpdateArchive::extractBytes(
        UpdatePackage::zip(UpdatePackage::release(
            {{"libexec/gelmora/zandrel", "old loader"}, {"share/gelmora/v", "1"}})),
        dir));
    ::chmod(loader.c_str(), 04755);
    writeFile(archive, UpdatePackage::zip(UpdatePackage::release(
                           {{"libexec/gelmora/zandrel", "new loader"}, {"share/gelmora/v", "2"}})));
  }
  // Everything beside the installation but the installation, the archive and the lock.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.path)) {
      const std::string name = e.path().filename();
      if (name != "gelmora" && name != "client.zip" && name != ".gelmora-lock") out.push_back(name);
    }
    return out;
  }
  std::string staging() const {
    for (const auto& e : fs::directory_iterator(root.path))
      if (e.path().filename().string().rfind(".gelmora-update-", 0) == 0) return e.path();
    return {};
  }
  // The loaders beside the installation that carry a set-user-id or set-group-id bit.
  std::vector<std::string> privilegedLoadersBeside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.path)) {
      if (e.path().filename().string().rfind(".gelmora-update-", 0) != 0) continue;
      const std::string loader = e.path().string() + "/libexec/gelmora/zandrel";
      struct stat st {};
      if (::lstat(loader.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)))
        out.push_back(loader);
    }
    return out;
  }
  mode_t loaderMode() const {
    struct stat st {};
    return ::lstat(loader.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Runs the installer in a child that is killed when it reaches `step`.
  void killedAt(Step step) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      UpdateInstaller::Seams seams;
      seams.failBefore = [step](Step s) -> std::optional<UpdateFailure> {
        if (s == step) ::raise(SIGKILL);
        return std::nullopt;
      };
      UpdateInstaller(dir, seams).install(archive);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
  }
};

TEST(UpdateCrash, AKillAtEachStepLeavesOneWorkingInstallationAfterTheNextStart) {
  const struct {
    Step step;
    const char* version;  // what is installed once the next start has recovered
  } cases[] = {
      {Step::Extract, "1"},   {Step::Check, "1"},        {Step::ClearOld, "1"},
      {Step::Exchange, "1"},  {Step::SyncExchange, "2"}, {Step::AfterExchange, "2"},
      {Step::RemoveOld, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(UpdateInstaller::stepName(c.step));
    Installed in;
    in.killedAt(c.step);
    EXPECT_FALSE(in.leftovers().empty()) << "the kill left nothing to recover";
    if (c.step >= Step::SyncExchange) {
      // The old tree beside the new one: its loader is no set-user-id program any more.
      struct stat st {};
      ASSERT_EQ(::lstat((in.staging() + "/libexec/gelmora/zandrel").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
      EXPECT_EQ(readFile(in.staging() + "/libexec/gelmora/zandrel"), "old loader");
    }

    std::vector<std::string> logs;
    UpdateInstaller::Seams seams;
    seams.log = [&](const std::string& l) { logs.push_back(l); };
    UpdateInstaller(in.dir, seams).recover();
    EXPECT_FALSE(UpdateInstaller::checkTree(in.dir, "after recovery"));
    EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), c.version);
    EXPECT_EQ(readFile(in.loader), std::string(c.version) == "1" ? "old loader" : "new loader");
    EXPECT_TRUE(in.leftovers().empty()) << in.leftovers().front();
    EXPECT_FALSE(logs.empty());

    // A second start has nothing left to do; the next update goes through.
    const std::string settled = treeDigest(in.dir);
    logs.clear();
    UpdateInstaller(in.dir, seams).recover();
    EXPECT_EQ(treeDigest(in.dir), settled);
    EXPECT_TRUE(logs.empty()) << logs.front();
    ASSERT_FALSE(UpdateInstaller(in.dir).install(in.archive));
    EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "2");
    EXPECT_TRUE(in.leftovers().empty());
  }
}

// The old tree sits beside the installation from the exchange on, in a folder every user can
// reach: at no kill point does a tree there hold a set-user-id loader, not even at the instant
// right after the exchange.
TEST(UpdateCrash, NoTreeBesideTheInstallationHoldsASetUserIdLoaderAtAnyKillPoint) {
  for (Step step : {Step::Extract, Step::Check, Step::ClearOld, Step::Exchange, Step::SyncExchange,
                    Step::AfterExchange, Step::RemoveOld}) {
    SCOPED_TRACE(UpdateInstaller::stepName(step));
    Installed in;
    in.killedAt(step);
    EXPECT_EQ(in.privilegedLoadersBeside(), std::vector<std::string>{});
  }
}

// Killed between the clearing of the installed loader's bit and the exchange: the next run puts
// that tree's owners and modes right again (the helper's owner fix gives the bit back).
TEST(UpdateCrash, AKillBeforeTheExchangeAsksForTheInstalledToolsModesAgain) {
  Installed in;
  in.killedAt(Step::Exchange);
  EXPECT_EQ(in.loaderMode(), 0755u);
  std::vector<std::string> fixed;
  UpdateInstaller::Seams seams;
  seams.afterSwap = [&](const std::string& dir) {
    fixed.push_back(dir + ": " + readFile(dir + "/libexec/gelmora/zandrel"));
    ::chmod((dir + "/libexec/gelmora/zandrel").c_str(), 04755);
  };
  UpdateInstaller(in.dir, seams).recover();
  EXPECT_EQ(fixed, std::vector<std::string>{in.dir + ": old loader"});
  EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "1");
  EXPECT_EQ(in.loaderMode(), 04755u);
  EXPECT_TRUE(in.leftovers().empty()) << in.leftovers().front();
  // A kill before the clearing leaves the bit where it was.
  Installed early;
  early.killedAt(Step::ClearOld);
  EXPECT_EQ(early.loaderMode(), 04755u);
}

// Killed after the exchange with the new tree then found broken: the next start puts the old tree
// back, asks for its tools' owners and modes again (the old loader lost its set-user-id bit) and
// leaves nothing beside it.
TEST(UpdateCrash, ABrokenNewTreeFoundAtTheNextStartIsRolledBack) {
  for (Step step : {Step::SyncExchange, Step::AfterExchange, Step::RemoveOld}) {
    SCOPED_TRACE(UpdateInstaller::stepName(step));
    Installed in;
    in.killedAt(step);
    ASSERT_TRUE(fs::remove(in.dir + "/bin/gelmora"));
    std::vector<std::string> fixed;
    UpdateInstaller::Seams seams;
    seams.afterSwap = [&](const std::string& dir) {
      fixed.push_back(dir + ": " + readFile(dir + "/libexec/gelmora/zandrel"));
    };
    UpdateInstaller(in.dir, seams).recover();
    EXPECT_FALSE(UpdateInstaller::checkTree(in.dir, "after recovery"));
    EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "1");
    EXPECT_EQ(fixed, std::vector<std::string>{in.dir + ": old loader"});
    EXPECT_TRUE(in.leftovers().empty()) << in.leftovers().front();
  }
}

// The next update settles what a killed one left before it starts its own.
TEST(UpdateCrash, TheNextUpdateSettlesAKilledOneFirst) {
  for (Step step : {Step::Check, Step::Exchange, Step::AfterExchange}) {
    SCOPED_TRACE(UpdateInstaller::stepName(step));
    Installed in;
    in.killedAt(step);
    ASSERT_FALSE(UpdateInstaller(in.dir).install(in.archive));
    EXPECT_FALSE(UpdateInstaller::checkTree(in.dir, "after"));
    EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "2");
    EXPECT_EQ(readFile(in.loader), "new loader");
    EXPECT_TRUE(in.leftovers().empty()) << in.leftovers().front();
  }
}

// A run in progress is never settled by another one: the second update waits its turn.
TEST(UpdateCrash, OneUpdateAtATime) {
  Installed in;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    UpdateInstaller::Seams seams;
    seams.failBefore = [&](Step s) -> std::optional<UpdateFailure> {
      if (s == Step::Check) {
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
      }
      return std::nullopt;
    };
    ::_exit(UpdateInstaller(in.dir, seams).install(in.archive) ? 1 : 0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto busy = UpdateInstaller(in.dir).install(in.archive);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->cause.find("another update is running"), std::string::npos) << busy->text();
  UpdateInstaller(in.dir).recover();
  EXPECT_FALSE(in.staging().empty()) << "the running update's staging was removed";
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(in.dir + "/share/gelmora/v"), "2");
  EXPECT_TRUE(in.leftovers().empty());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
