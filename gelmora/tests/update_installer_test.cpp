// The installation is replaced whole or not at all: a failure at any step leaves the installed
// tree exactly as it was and no staging folder behind.
#include <gtest/gtest.h>

#include "UpdateTestSupport.h"
#include "gelmora/Legacy/Update/UpdateInstaller.h"
#include "standin/UpdatePackage.h"

using gelmora::update::UpdateArchive;
using gelmora::update::UpdateFailure;
using gelmora::update::UpdateInstaller;
using standin::UpdateEntry;
using standin::UpdatePackage;
using Step = UpdateInstaller::Step;
using namespace update_test;

namespace {

// Fixture: a temp root holding an installation folder extracted from a v1 release (lib/old.so,
// data "v1") and, beside that folder, client.zip of a v2 release (lib/new.so, data "v2"). Staging
// folders are looked for in root.path, next to dir.
struct Installed {
  TempDir root;
  std::string dir = root.path + "/gelmora";
  std::string archive = root.path + "/client.zip";
  std::vector<std::string> logs;
  Installed() {
    std::filesystem::create_directory(dir);
    const auto v1 = UpdatePackage::zip(
        UpdatePackage::release({{"lib/old.so", "old"}, {"share/gelmora/data.txt", "v1"}}));
    // extractBytes answers a failure that is empty on success. A real installed tree, with the
    // manifest the release carries, is what the installer compares against and replaces.
    EXPECT_FALSE(UpdateArchive::extractBytes(v1, dir));
    writeArchive(UpdatePackage::release({{"lib/new.so", "new"}, {"share/gelmora/data.txt", "v2"}}));
  }
  void writeArchive(const std::vector<UpdateEntry>& entries) {
    writeFile(archive, UpdatePackage::zip(entries));
  }
  // This is true if any entry directly under root starts with ".gelmora-update-". rfind(prefix, 0)
  // == 0 is a starts-with test.
  bool stagingLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(root.path))
      if (e.path().filename().string().rfind(".gelmora-update-", 0) == 0) return true;
    return false;
  }
  // failBefore injects an UpdateFailure named after the step equal to failAt, with cause
  // "injected"; without failAt no step fails. The log seam captures this, so the installer must
  // not outlive the fixture.
  UpdateInstaller installer(std::optional<Step> failAt = std::nullopt) {
    UpdateInstaller::Seams seams;
    seams.failBefore = [failAt](Step s) -> std::optional<UpdateFailure> {
      if (failAt && *failAt == s) return UpdateFailure{UpdateInstaller::stepName(s), "injected"};
      return std::nullopt;
    };
    seams.log = [this](const std::string& line) { logs.push_back(line); };
    return UpdateInstaller(dir, seams);
  }
};

TEST(UpdateInstaller, SuccessLeavesExactlyTheArchivesTreeAndNoStagingOrOldTree) {
  Installed in;
  TempDir expected;
  // The expected tree is extracted separately. Both roots get the same mode before their digests
  // are compared.
  ASSERT_FALSE(UpdateArchive::extract(in.archive, expected.path));
  ::chmod(expected.path.c_str(), 0755);
  ::chmod(in.dir.c_str(), 0755);
  // An empty result means success. Afterwards dir must equal the archive's tree exactly, so
  // lib/old.so from v1 is gone rather than merged.
  ASSERT_FALSE(in.installer().install(in.archive));
  EXPECT_EQ(treeDigest(in.dir), treeDigest(expected.path));
  EXPECT_EQ(readFile(in.dir + "/share/gelmora/data.txt"), "v2");
  EXPECT_FALSE(std::filesystem::exists(in.dir + "/lib/old.so"));
  EXPECT_FALSE(in.stagingLeft());
}

// Modes included: the installed loader, whose set-user-id bit is taken before the exchange, has
// it again whenever the update does not go through.
TEST(UpdateInstaller, AFailureAtAnyStepLeavesTheInstallationUnchanged) {
  // Each step gets a fresh fixture, so what one injected failure leaves cannot leak into the next
  // case.
  for (Step step :
       {Step::Extract, Step::Check, Step::ClearOld, Step::Exchange, Step::AfterExchange}) {
    SCOPED_TRACE(UpdateInstaller::stepName(step));
    Installed in;
    // This is a set-user-id file (04755). The digest taken after it is written includes modes, so
    // the comparison checks that the bit is back after a failure at any step.
    writeFile(in.dir + "/libexec/gelmora/zandrel", "loader", 04755);
    // The loader is appended to the manifest. Without it the installed-folder check would refuse
    // the tree first, as in the foreign-entries test, and the cause would not be "injected".
    writeFile(
        in.dir + "/share/gelmora/install_manifest.txt",
        readFile(in.dir + "/share/gelmora/install_manifest.txt") + "libexec/gelmora/zandrel\n");
    const std::string before = treeDigest(in.dir);
    auto f = in.installer(step).install(in.archive);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cause, "injected");
    EXPECT_EQ(treeDigest(in.dir), before);
    EXPECT_FALSE(in.stagingLeft());
  }
}

TEST(UpdateInstaller, ArchivesFailingTheTreeCheckAreRefused) {
  auto noExe = UpdatePackage::release({});
  std::erase_if(noExe, [](const UpdateEntry& e) { return e.path == "gelmora/bin/gelmora"; });
  auto unlisted = UpdatePackage::release({});
  unlisted.push_back({"gelmora/extra.txt", UpdateEntry::Type::File, 0644, "x"});
  auto missing = UpdatePackage::release({{"a.txt", "a"}});
  std::erase_if(missing, [](const UpdateEntry& e) { return e.path == "gelmora/a.txt"; });
  auto escaping = UpdatePackage::release({});
  escaping.push_back({"gelmora/lib/", UpdateEntry::Type::Directory, 0755, ""});
  escaping.push_back({"gelmora/lib/l", UpdateEntry::Type::Symlink, 0777, "../../../etc"});
  // A privileged tool that is a link (listed in the manifest, pointing inside the tree).
  auto linkedTool = UpdatePackage::release({{"libexec/gelmora/tamseld", "daemon"}});
  // The manifest lists zandrel, and zandrel is a symlink to tamseld inside the same folder. It
  // must still be refused, because a listed tool has to be a regular file.
  for (auto& e : linkedTool)
    if (e.path == "gelmora/share/gelmora/install_manifest.txt")
      e.content += "libexec/gelmora/zandrel\n";
  linkedTool.push_back(
      {"gelmora/libexec/gelmora/zandrel", UpdateEntry::Type::Symlink, 0777, "tamseld"});
  struct Case {
    const char* name;
    std::vector<UpdateEntry> entries;
    const char* cause;
  } cases[] = {{"no bin/gelmora", noExe, "bin/gelmora"},
               {"a tool that is a link", linkedTool, "zandrel\" is not a regular file"},
               {"entry not in the manifest", unlisted, "extra.txt"},
               {"manifest entry missing", missing, "a.txt\" is in the manifest but missing"},
               {"escaping symlink", escaping, "symlink"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    in.writeArchive(c.entries);
    const std::string before = treeDigest(in.dir);
    auto f = in.installer().install(in.archive);
    ASSERT_TRUE(f);
    // The cause is matched against the failure's full text. The tree and root must be untouched
    // after every refusal.
    EXPECT_NE(f->text().find(c.cause), std::string::npos) << f->text();
    EXPECT_EQ(treeDigest(in.dir), before);
    EXPECT_FALSE(in.stagingLeft());
  }
}

TEST(UpdateInstaller, OldTreeRemovalFailingStillSucceedsWithALogLine) {
  Installed in;
  // RemoveOld is injected after the swap. install still succeeds and the new data is in place; the
  // failure shows only as a log line.
  ASSERT_FALSE(in.installer(Step::RemoveOld).install(in.archive));
  EXPECT_EQ(readFile(in.dir + "/share/gelmora/data.txt"), "v2");
  bool logged = false;
  for (const auto& l : in.logs)
    logged = logged || l.find("old version left at") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(UpdateInstaller, AnInstalledFolderWithForeignEntriesIsNeverSwapped) {
  // The cases are an unlisted file in a listed folder, an unlisted folder, and a removed manifest.
  // Each must stop at the "installed folder" step before anything changes.
  for (const char* foreign :
       {"lib/foreign.so", "other/file", "share/gelmora/install_manifest.txt"}) {
    SCOPED_TRACE(foreign);
    Installed in;
    if (std::string(foreign).find("manifest") != std::string::npos)
      std::filesystem::remove(in.dir + "/" + foreign);
    else
      writeFile(in.dir + "/" + foreign, "not ours");
    const std::string before = treeDigest(in.dir);
    auto f = in.installer().install(in.archive);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->step, "installed folder");
    EXPECT_EQ(treeDigest(in.dir), before);
    EXPECT_FALSE(in.stagingLeft());
  }
  std::filesystem::create_directories("/tmp");
  // Using the root folder as the installation is refused. EXPECT_TRUE checks only that some
  // failure is answered.
  EXPECT_TRUE(UpdateInstaller("/", {}).install("/nonexistent.zip"));
}

TEST(UpdateInstaller, InstallationIsTheFolderHoldingBinGelmora) {
  Installed in;
  // installationOf maps bin/gelmora to the folder above bin, also through a symlink to it. Any
  // other file gives "".
  EXPECT_EQ(UpdateInstaller::installationOf(in.dir + "/bin/gelmora"), in.dir);
  std::filesystem::create_symlink(in.dir + "/bin/gelmora", in.root.path + "/launcher");
  EXPECT_EQ(UpdateInstaller::installationOf(in.root.path + "/launcher"), in.dir);
  EXPECT_EQ(UpdateInstaller::installationOf(in.dir + "/lib/old.so"), "");
  // Everything is the test user's: no rights needed, unless something in the tree is not.
  if (::geteuid() == 0) return;  // as root every entry is writable
  // needsRights is false while every entry is writable by the test user.
  EXPECT_FALSE(UpdateInstaller::needsRights(in.dir));
  ::chmod((in.dir + "/lib").c_str(), 0555);
  // A lib folder set to 0555 is enough to make rights necessary. The mode is restored right after.
  EXPECT_TRUE(UpdateInstaller::needsRights(in.dir));
  ::chmod((in.dir + "/lib").c_str(), 0755);
}

}  // namespace
