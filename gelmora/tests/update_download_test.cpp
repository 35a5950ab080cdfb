// The archive and its signature come from the older service stand-in into a private folder that
// is gone afterwards; a cut, missing or silent answer is a download failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "UpdateTestSupport.h"
#include "gelmora/Legacy/Update/UpdateDownload.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "standin/OlderService.h"
#include "standin/UpdatePackage.h"

using gelmora::update::UpdateDownload;
using standin::OlderService;
using standin::UpdatePackage;
using namespace update_test;
using Mode = OlderService::Mode;

namespace {

OlderService::Script script(Mode mode, std::size_t cutAfter = 0) {
  OlderService::Script s;
  s.mode = mode;
  s.cutAfter = cutAfter;
  return s;
}

// Points XDG_CACHE_HOME at a fresh temporary folder, so the download's private folder is created
// inside it, and serves the archive with its signature at kArchivePath + ".sig". The archive is
// about 300,000 bytes, and the pid suffix makes each process's bytes differ.
struct Served {
  TempDir cache;
  OlderService service;
  std::string archive = UpdatePackage::zip(UpdatePackage::release(
      {{"lib/big.so", std::string(300000, 'x') + std::to_string(::getpid())}}));
  Served() {
    ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    EXPECT_TRUE(service.start());
    service.putFile(UpdateDownload::kArchivePath, archive);
    service.putFile(std::string(UpdateDownload::kArchivePath) + ".sig",
                    UpdatePackage::statement(archive));
  }
};

TEST(UpdateDownload, AddressGetsASchemeOnlyWhenItHasNone) {
  EXPECT_EQ(UpdateDownload::archiveAddress("h.example:81"),
            "http://h.example:81/q5client-macos/client.zip");
  EXPECT_EQ(UpdateDownload::archiveAddress("https://h.example"),
            "https://h.example/q5client-macos/client.zip");
}

// Answer sends a length, while NoLength sends none, so the expected total reported to the callback
// becomes -1.
TEST(UpdateDownload, BothFilesArriveWithAndWithoutALengthInAPrivateFolderGoneAfterwards) {
  for (Mode mode : {Mode::Answer, Mode::NoLength}) {
    Served s;
    if (mode != Mode::Answer) s.service.setFileScript(UpdateDownload::kArchivePath, script(mode));
    std::string folder;
    std::mutex mu;
    // The callback may run off the test thread, so what it records is kept under mu.
    std::vector<std::pair<std::uint64_t, std::int64_t>> seen;
    mode_t folderMode = 0;
    {
      UpdateDownload download(s.service.address());
      ASSERT_FALSE(download.run([&](std::uint64_t got, std::int64_t expected) {
        std::lock_guard lock(mu);
        seen.emplace_back(got, expected);
        struct stat st {};
        // Samples the folder's permission bits while it still exists, because folderMode is
        // checked after the folder has been removed.
        if (::stat(download.folder().c_str(), &st) == 0) folderMode = st.st_mode & 07777;
      }));
      folder = download.folder();
      EXPECT_EQ(folder.rfind(s.cache.path + "/cn.gelmoras.Gelmoras2/", 0), 0u) << folder;
      EXPECT_EQ(readFile(download.archivePath()), s.archive);
      EXPECT_EQ(readFile(download.signaturePath()), UpdatePackage::statement(s.archive));
    }
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_FALSE(std::filesystem::exists(folder));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, s.archive.size());
    // With 300,000 bytes and a length, the last report is (size, size); without one it is (size,
    // -1).
    EXPECT_EQ(seen.back().second, mode == Mode::Answer ? std::int64_t(s.archive.size()) : -1);
  }
}

TEST(UpdateDownload, CutMissingOrSilentAnswersFail) {
  struct Case {
    const char* name;
    std::string path;
    OlderService::Script script;
    const char* cause;
  } cases[] = {
      {"archive cut", UpdateDownload::kArchivePath, script(Mode::Cut, 1000), "client.zip:"},
      {"archive dropped", UpdateDownload::kArchivePath, script(Mode::Drop), "client.zip:"},
      {"empty archive", UpdateDownload::kArchivePath, script(Mode::EmptyBody), "empty answer"},
      {"archive silent", UpdateDownload::kArchivePath, script(Mode::Silence), "client.zip:"},
      {"signature missing", "", script(Mode::Answer), "client.zip.sig: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    // An empty path marks the missing-signature case: a second service holds only the archive, so
    // fetching client.zip.sig gets a 404.
    if (c.path.empty()) {
      OlderService bare;
      ASSERT_TRUE(bare.start());
      bare.putFile(UpdateDownload::kArchivePath, s.archive);
      UpdateDownload download(bare.address());
      auto f = download.run();
      ASSERT_TRUE(f);
      EXPECT_NE(f->text().find(c.cause), std::string::npos) << f->text();
      continue;
    }
    s.service.setFileScript(c.path, c.script);
    UpdateDownload download(s.service.address());
    // Shortens the idle limit so the Silence case fails within half a second instead of waiting on
    // the default.
    download.limits.idle = std::chrono::milliseconds(500);
    auto f = download.run();
    // Ends the answer the service is still holding for the Silence case, after run() has already
    // given up.
    s.service.releaseSilent();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->step, "download");
    EXPECT_NE(f->text().find(c.cause), std::string::npos) << f->text();
    // A failed download keeps no partial archive file on disk.
    EXPECT_FALSE(std::filesystem::exists(download.archivePath()));
  }
}

}  // namespace

namespace {

TEST(UpdateDownload, TheStandInsUpdateSwitchesAnswerAsNamed) {
  standin::UpdateServing how;
  // Rejected inputs: an empty text, a cut with no number or a non-numeric one, an unknown word,
  // and a cut value with fifteen digits.
  for (const char* bad : {"", "cut=", "cut=x", "fast", "cut=123456789012345"})
    EXPECT_FALSE(how.parse(bad)) << bad;
  for (const char* good : {"no-length", "wrong-signature", "cut=10", "slow", "no-signature"})
    EXPECT_TRUE(standin::UpdateServing().parse(good)) << good;

  TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
  const std::string archive = UpdatePackage::zip(UpdatePackage::release({}));
  OlderService service;
  ASSERT_TRUE(service.start());
  // Both switches are parsed into the same object, so a single serving applies both of them.
  standin::UpdateServing wrong;
  ASSERT_TRUE(wrong.parse("wrong-signature"));
  ASSERT_TRUE(wrong.parse("no-length"));
  UpdatePackage::serve(service, archive, wrong);
  UpdateDownload download(service.address());
  ASSERT_FALSE(download.run());
  EXPECT_TRUE(gelmora::update::UpdateSignature::verifyFiles(
      download.archivePath(), download.signaturePath(), UpdatePackage::testPublicKeyPem()));
  EXPECT_EQ(readFile(download.archivePath()), archive);
}

}  // namespace
