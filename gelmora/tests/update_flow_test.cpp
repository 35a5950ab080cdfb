// The self-update from download to swap against the older service stand-in: status texts,
// progress in bytes and the diagnostic lines in order, rights asked only once the archive is
// proven genuine and only when needed, and every failure leaves the installation exactly as it
// was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "UpdateTestSupport.h"
#include "gelmora/Legacy/Update/UpdateDownload.h"
#include "gelmora/Legacy/Update/UpdateFlow.h"
#include "gelmora/Legacy/Update/UpdateHelper.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "platform/auth/Authorization.h"
#include "standin/OlderService.h"
#include "standin/UpdatePackage.h"

using namespace gelmora::update;
using standin::OlderService;
using standin::UpdateEntry;
using standin::UpdatePackage;
using namespace update_test;
using Kind = UpdateOutcome::Kind;

namespace {

struct Fixture {
  TempDir cache;
  TempDir root;
  OlderService service;
  std::string dir = root.path + "/gelmora";
  std::string helper = dir + "/libexec/gelmora/gelmora-update-helper";
  std::vector<std::string> statuses, alerts, logs;
  std::vector<std::pair<double, double>> progress;
  std::size_t archiveSize = 0;
  int rightsAsked = 0, unloads = 0, needsAsked = 0;
  bool needRights = false;
  bool grant = false;
  bool helperFails = false;
  bool realRights = false;  // Utils::rootExecHandler and the task's own helper run

  Fixture() {
    ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    writeFile(dir + "/bin/gelmora", "v1", 0755);
    writeFile(helper, "helper", 0755);
    writeFile(dir + "/share/gelmora/install_manifest.txt",
              "bin/gelmora\nlibexec/gelmora/gelmora-update-helper\n");
    EXPECT_TRUE(service.start());
    serve(UpdatePackage::release({{"share/gelmora/v", std::string(70000, '2')}}));
  }
  void serve(const std::vector<UpdateEntry>& entries,
             const std::string& key = UpdatePackage::testKeyPath()) {
    serveBytes(UpdatePackage::zip(entries), key);
  }
  void serveBytes(const std::string& bytes, const std::string& key = UpdatePackage::testKeyPath()) {
    archiveSize = bytes.size();
    service.putFile(UpdateDownload::kArchivePath, bytes);
    service.putFile(std::string(UpdateDownload::kArchivePath) + ".sig",
                    UpdatePackage::statement(bytes, UpdatePackage::nextVersion(),
                                             "cn.gelmoras.Gelmoras2", key));
  }
  UpdateFlow::Steps steps() {
    UpdateFlow::Steps steps;
    steps.status = [this](const std::string& t) { statuses.push_back(t); };
    steps.log = [this](const std::string& l) { logs.push_back(l); };
    steps.progress = [this](double v, double m) { progress.emplace_back(v, m); };
    steps.needsRights = [this](const std::string&) {
      ++needsAsked;
      return needRights;
    };
    if (!realRights)
      steps.rights = [this]() -> std::shared_ptr<STPrivilegedTask> {
        ++rightsAsked;
        return grant ? std::make_shared<STPrivilegedTask>() : nullptr;
      };
    steps.alert = [this](const std::string& t) { alerts.push_back(t); };
    steps.unloadKEXT = [this] { ++unloads; };
    // The real helper's logic, in-process (the privileged runner is exercised end to end
    // elsewhere).
    if (!realRights)
      steps.runHelper = [this](STPrivilegedTask&, const std::string& h, const std::string& a,
                               const std::string& s) {
        UpdateFlow::Result r;
        if (helperFails)
          return UpdateFlow::Result{1, "failed: exchange: EXDEV (Invalid cross-device link)\n"};
        r.status = UpdateHelper::run({a, s}, h, r.output);
        return r;
      };
    return steps;
  }
  UpdateOutcome run() { return UpdateFlow(service.address(), dir, helper, steps()).run(); }
  std::size_t logged(const std::string& line) const {
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), line));
  }
};

bool testKeyBuiltIn() {
  return std::string(UpdateSignature::builtInKey())
             .find(UpdatePackage::testPublicKeyPem().substr(27, 40)) != std::string::npos;
}

TEST(UpdateFlow, InstallsWithAndWithoutALengthShowingTheStatusTextsInOrder) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with length" : "without length");
    Fixture f;
    if (!withLength) {
      OlderService::Script s;
      s.mode = OlderService::Mode::NoLength;
      f.service.setFileScript(UpdateDownload::kArchivePath, s);
    }
    const auto out = f.run();
    ASSERT_EQ(out.kind, Kind::Installed) << out.failure.text();
    EXPECT_EQ(readFile(f.dir + "/share/gelmora/v"), std::string(70000, '2'));
    EXPECT_EQ(f.unloads, 1);
    EXPECT_EQ(f.rightsAsked, 0);
    ASSERT_GE(f.statuses.size(), 3u);
    EXPECT_EQ(f.statuses.front(), "开始下载...(0/0)");
    EXPECT_EQ(f.statuses.back(), kUpdateDownloadedText);
    const std::string& beforeLast = f.statuses[f.statuses.size() - 2];
    // Bytes, complete only with the last block.
    const double size = static_cast<double>(f.archiveSize);
    ASSERT_FALSE(f.progress.empty());
    EXPECT_EQ(f.progress.back().first, size);
    for (std::size_t i = 0; i + 1 < f.progress.size(); ++i) EXPECT_LT(f.progress[i].first, size);
    EXPECT_EQ(f.logged("DDK 7"), 1u);
    EXPECT_EQ(f.logged("DDK 8"), 1u);
    if (withLength) {
      EXPECT_EQ(beforeLast, kUpdateDownloadedAskRightsText);
      EXPECT_EQ(f.progress.back().second, size);
      EXPECT_EQ(f.logged("DDK 62"), 1u);
    } else {
      // The maximum stays negative: the download is never called complete while it runs,
      // and the installation still happens (above).
      EXPECT_EQ(beforeLast, "开始下载...(" + std::to_string(f.archiveSize) + "/-1)");
      for (const auto& s : f.statuses) EXPECT_NE(s, kUpdateDownloadedAskRightsText);
      for (const auto& p : f.progress) EXPECT_EQ(p.second, -1);
      EXPECT_EQ(f.logged("DDK 62"), 0u);
      EXPECT_EQ(f.logged("DDK 61--Max:-1--Curent:" + std::to_string(f.archiveSize) + "--"), 1u);
    }
  }
}

// A 1,500-byte archive whose last 500 bytes wait until 1,000 have arrived: the texts and the
// values count bytes, the download is complete exactly at 1,500 and not a byte earlier, and
// each step leaves its diagnostic line.
TEST(UpdateFlow, ProgressCountsBytesAndCompletesOnlyWithTheLastByte) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Fixture f;
  f.serveBytes(std::string(1500, 'z'));
  OlderService::Script pause;
  pause.mode = OlderService::Mode::Pause;
  pause.cutAfter = 1000;
  f.service.setFileScript(UpdateDownload::kArchivePath, pause);
  UpdateFlow::Steps steps = f.steps();
  steps.progress = [&f](double v, double m) {
    f.progress.emplace_back(v, m);
    if (v == 1000) f.service.releaseSilent();  // all of the first part is in
  };
  UpdateFlow flow(f.service.address(), f.dir, f.helper, steps);
  const auto failed = flow.download();
  ASSERT_FALSE(failed) << failed->failure.text();

  // The answer's 0 of 1,500 with its headers, then each block's count.
  ASSERT_FALSE(f.progress.empty());
  EXPECT_EQ(f.progress.front(), std::make_pair(0.0, 1500.0));
  EXPECT_NE(std::find(f.progress.begin(), f.progress.end(), std::make_pair(1000.0, 1500.0)),
            f.progress.end());
  EXPECT_EQ(f.progress.back(), std::make_pair(1500.0, 1500.0));
  for (std::size_t i = 0; i < f.progress.size(); ++i) EXPECT_EQ(f.progress[i].second, 1500);
  for (std::size_t i = 1; i < f.progress.size(); ++i)
    EXPECT_GT(f.progress[i].first, f.progress[i - 1].first);

  // "(0/0)" at the start and again with the answer, then "(v/1500)" for every block short of
  // the end, the completion text once with the last, then "下载完成".
  ASSERT_EQ(f.statuses.size(), f.progress.size() + 2);
  EXPECT_EQ(f.statuses[0], "开始下载...(0/0)");
  EXPECT_EQ(f.statuses[1], "开始下载...(0/0)");
  for (std::size_t i = 1; i + 1 < f.progress.size(); ++i)
    EXPECT_EQ(f.statuses[i + 1],
              "开始下载...(" + std::to_string(static_cast<int>(f.progress[i].first)) + "/1500)");
  EXPECT_EQ(f.statuses[f.statuses.size() - 2], kUpdateDownloadedAskRightsText);
  EXPECT_EQ(f.statuses.back(), kUpdateDownloadedText);
  EXPECT_NE(std::find(f.statuses.begin(), f.statuses.end(), "开始下载...(1000/1500)"),
            f.statuses.end());

  // The diagnostics: start, destination, answer, then per block "DDK 6" and 61 or 62, finished.
  const std::string address = UpdateDownload::archiveAddress(f.service.address());
  ASSERT_GE(f.logs.size(), 4u);
  EXPECT_EQ(f.logs[0], "DDK 1");
  EXPECT_EQ(f.logs[1], "DDK " + address);
  EXPECT_EQ(f.logs[2].rfind("DDK 3 " + address + " -> " + f.cache.path, 0), 0u) << f.logs[2];
  EXPECT_EQ(f.logs[3], "DDK 5");
  std::vector<std::string> expected(f.logs.begin(), f.logs.begin() + 4);
  for (std::size_t i = 1; i + 1 < f.progress.size(); ++i) {
    expected.push_back("DDK 6");
    expected.push_back(
        "DDK 61--Max:1500--Curent:" + std::to_string(static_cast<int>(f.progress[i].first)) + "--");
  }
  expected.push_back("DDK 6");
  expected.push_back("DDK 62");
  expected.push_back("DDK 7");
  EXPECT_EQ(f.logs, expected);
  EXPECT_EQ(f.logged("DDK 61--Max:1500--Curent:1000--"), 1u);
}

// An answer whose headers come and whose body then waits: its step (the diagnostic line, the
// bar's maximum, or a busy bar without a length) is taken with the headers, before any byte.
TEST(UpdateFlow, TheAnswersStepComesWithItsHeadersBeforeTheBody) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with length" : "without length");
    Fixture f;
    f.serveBytes(std::string(1500, 'z'));
    OlderService::Script hold;
    hold.mode = withLength ? OlderService::Mode::Pause : OlderService::Mode::PauseNoLength;
    hold.cutAfter = 0;
    f.service.setFileScript(UpdateDownload::kArchivePath, hold);
    // The download runs on its own thread here: its steps are recorded under a lock.
    std::mutex mu;
    std::condition_variable cv;
    UpdateFlow::Steps steps = f.steps();
    steps.log = [&](const std::string& l) {
      std::lock_guard lock(mu);
      f.logs.push_back(l);
    };
    steps.status = [&](const std::string& t) {
      std::lock_guard lock(mu);
      f.statuses.push_back(t);
      cv.notify_all();
    };
    steps.progress = [&](double v, double m) {
      std::lock_guard lock(mu);
      f.progress.emplace_back(v, m);
      cv.notify_all();
    };
    UpdateFlow flow(f.service.address(), f.dir, f.helper, steps);
    std::optional<UpdateOutcome> failed;
    std::thread worker([&] { failed = flow.download(); });

    std::vector<std::pair<double, double>> progressHeld;
    std::vector<std::string> logsHeld, statusesHeld;
    {
      std::unique_lock lock(mu);
      // The deadline is a safety net: the body comes only once released below.
      // The step's last part is its status text, after the start's own.
      cv.wait_for(lock, std::chrono::seconds(30),
                  [&] { return !f.progress.empty() && f.statuses.size() >= 2; });
      progressHeld = f.progress;
      logsHeld = f.logs;
      statusesHeld = f.statuses;
    }
    f.service.releaseSilent();
    worker.join();

    const double maximum = withLength ? 1500 : -1;
    EXPECT_EQ(progressHeld, (std::vector<std::pair<double, double>>{{0, maximum}}));
    ASSERT_FALSE(logsHeld.empty());
    EXPECT_EQ(logsHeld.back(), "DDK 5");
    EXPECT_EQ(std::count(logsHeld.begin(), logsHeld.end(), "DDK 6"), 0);
    EXPECT_EQ(statusesHeld, (std::vector<std::string>{"开始下载...(0/0)", "开始下载...(0/0)"}));

    ASSERT_FALSE(failed) << failed->failure.text();
    EXPECT_EQ(f.logged("DDK 5"), 1u);
    EXPECT_EQ(f.progress.back(), std::make_pair(1500.0, maximum));
  }
}

// An error page in place of the archive, directly or at the end of a redirect: its headers are
// the answer's step ("DDK 5"), but its bytes are no download: straight to the failure, the
// completion never announced, nothing asked, the installation as it was.
TEST(UpdateFlow, AnErrorPageIsNoDownload) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  const std::string page = "<html><body>" + std::string(2000, 'x') + "</body></html>";
  const std::string gone = "/q5client-macos/gone.html";
  struct Case {
    const char* name;
    bool redirected;
  } cases[] = {{"404 with a page", false}, {"302 to a 404 with a page", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    OlderService::Script missing;
    missing.mode = OlderService::Mode::NotFound;
    missing.text = page;
    if (c.redirected) {
      OlderService::Script moved;
      moved.mode = OlderService::Mode::Redirect;
      moved.text = gone;
      f.service.setFileScript(UpdateDownload::kArchivePath, moved);
      f.service.setFileScript(gone, missing);
    } else {
      f.service.setFileScript(UpdateDownload::kArchivePath, missing);
    }
    const std::string before = treeDigest(f.dir);
    const auto out = f.run();
    ASSERT_EQ(out.kind, Kind::Failed);
    EXPECT_NE(out.failure.text().find("404"), std::string::npos) << out.failure.text();
    if (c.redirected) {
      EXPECT_EQ(f.service.fileHits(gone), 1u);
    }
    // The lines after the download's start: the answer, then the failure.
    ASSERT_EQ(f.logs.size(), 5u);
    EXPECT_EQ(f.logs[3], "DDK 5");
    EXPECT_EQ(f.logs[4].rfind("DDK 4 ", 0), 0u) << f.logs[4];
    EXPECT_EQ(f.progress,
              (std::vector<std::pair<double, double>>{{0, static_cast<double>(page.size())}}));
    for (const auto& status : f.statuses) {
      EXPECT_EQ(status, "开始下载...(0/0)");
      EXPECT_NE(status, kUpdateDownloadedAskRightsText);
    }
    EXPECT_EQ(f.rightsAsked, 0);
    EXPECT_EQ(f.unloads, 0);
    EXPECT_EQ(treeDigest(f.dir), before);
  }
}

TEST(UpdateFlow, FailuresLeaveTheInstallationUnchangedAndAskNoRightsWhenTheyComeFirst) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  auto dotdot = UpdatePackage::release({});
  dotdot.push_back({"gelmora/../evil", UpdateEntry::Type::File, 0644, "x"});
  auto escaping = UpdatePackage::release({});
  escaping.push_back({"gelmora/l", UpdateEntry::Type::Symlink, 0777, "../../etc"});
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    const char* cause;
    bool rightsFirst;
  } cases[] = {
      {"wrong signature",
       [](Fixture& f) { f.serve(UpdatePackage::release({}), UpdatePackage::otherKeyPath()); },
       "does not match", false},
      {"missing signature",
       [](Fixture& f) {
         OlderService::Script s;
         s.mode = OlderService::Mode::Drop;
         f.service.setFileScript(std::string(UpdateDownload::kArchivePath) + ".sig", s);
       },
       "client.zip.sig", false},
      {"truncated download",
       [](Fixture& f) {
         OlderService::Script s;
         s.mode = OlderService::Mode::Cut;
         s.cutAfter = 300;
         f.service.setFileScript(UpdateDownload::kArchivePath, s);
       },
       "download", false},
      {"../ entry", [dotdot](Fixture& f) { f.serve(dotdot); }, "..", true},
      {"escaping symlink", [escaping](Fixture& f) { f.serve(escaping); }, "symlink", true},
      {"helper fails the exchange", [](Fixture& f) { f.helperFails = true; },
       "installation: exchange: EXDEV", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.needRights = true;
    f.grant = true;
    c.arrange(f);
    const std::string before = treeDigest(f.dir);
    const auto out = f.run();
    ASSERT_EQ(out.kind, Kind::Failed);
    EXPECT_NE(out.failure.text().find(c.cause), std::string::npos) << out.failure.text();
    EXPECT_EQ(treeDigest(f.dir), before);
    EXPECT_EQ(f.rightsAsked, c.rightsFirst ? 1 : 0);
    EXPECT_EQ(f.unloads, c.rightsFirst ? 1 : 0);
  }
}

TEST(UpdateFlow, RightsRefusedThreeTimesAlertsTwiceThenEnds) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Fixture f;
  f.needRights = true;
  const std::string before = treeDigest(f.dir);
  const auto out = f.run();
  EXPECT_EQ(out.kind, Kind::RightsRefused);
  EXPECT_EQ(f.rightsAsked, 3);
  EXPECT_EQ(f.alerts, (std::vector<std::string>{kUpdateRightsRetryText, kUpdateRightsRetryText,
                                                kUpdateRightsFailedText}));
  EXPECT_EQ(f.unloads, 0);
  EXPECT_EQ(treeDigest(f.dir), before);
}

TEST(UpdateFlow, WithRightsTheHelperReplacesTheInstallation) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Fixture f;
  f.needRights = true;
  f.grant = true;
  const auto out = f.run();
  ASSERT_EQ(out.kind, Kind::Installed) << out.failure.text();
  EXPECT_EQ(f.rightsAsked, 1);
  EXPECT_EQ(readFile(f.dir + "/share/gelmora/v"), std::string(70000, '2'));
}

// A failed update through the real runner: the rights end with the attempt, no runner is left.
TEST(UpdateFlow, AFailedUpdateThroughTheRunnerLeavesNoRunner) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  if (::geteuid() != 0 || platform::auth::checkTool(AUTH_RUNNER_PATH) != 0)
    GTEST_SKIP() << "the runner is elevated only when root owns it";
  Fixture f;
  const std::string runner = f.dir + "/libexec/gelmora/gelmora-auth-runner";
  std::filesystem::copy_file(AUTH_RUNNER_PATH, runner);
  writeFile(f.helper, "#!/bin/sh\necho 'failed: exchange: stand-in'\nexit 1\n", 0755);
  writeFile(f.root.path + "/elevator", "#!/bin/sh\nexec \"$@\"\n", 0700);
  platform::auth::Options o;
  o.elevator = f.root.path + "/elevator";
  o.runner = runner;
  o.forceElevation = true;
  STPrivilegedTask::setAuthOptions(o);
  f.needRights = true;
  f.realRights = true;
  const auto out = f.run();
  STPrivilegedTask::setAuthOptions({});
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(out.failure.text(), "installation: exchange: stand-in");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code lec;
    EXPECT_NE(std::filesystem::read_symlink(e.path() / "exe", lec).string(), runner)
        << "runner " << e.path() << " left running";
  }
}

}  // namespace
