// The self-update window against the older-service stand-in, with recording alerts and process
// control and fake rights: success with and without a length, the status texts in order, the
// bar in bytes (scaled only past what its int holds), the diagnostic lines in the log, every
// failure leaving the installation as it was behind the three-button sheet, the refused rights,
// the sheet's three answers, and the private download folder (0700 while it runs, gone after).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QProgressBar>
#include <climits>
#include <limits>

#include "../UpdateTestSupport.h"
#include "UiTestSupport.h"
#include "gelmora/Legacy/Update/UpdateDownload.h"
#include "gelmora/Legacy/Update/UpdateHelper.h"
#include "gelmora/Legacy/Update/UpdateSignature.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "gelmora/Service/Tools/STPrivilegedTask.h"
#include "standin/OlderService.h"
#include "standin/UpdatePackage.h"
#include "ui/Application/RecordingCollaborators.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Legacy/updateWindow.h"

using gelmora::ui::RecordingAlertSheetPresenter;
using gelmora::ui::RecordingProcessControl;
using gelmora::ui::ScreenRegistry;
using gelmora::ui::updateWindow;
using gelmora::ui::test::LogCapture;
using gelmora::ui::test::waitFor;
using namespace gelmora::update;
using namespace update_test;
using standin::OlderService;
using standin::UpdateEntry;
using standin::UpdatePackage;
using Sheet = RecordingAlertSheetPresenter::Sheet;

namespace {

// Tests that need a successful verification skip when this is false. The check looks for a
// 40-character slice of the test PEM, taken from offset 27, inside the built-in key.
bool testKeyBuiltIn() {
  return std::string(UpdateSignature::builtInKey())
             .find(UpdatePackage::testPublicKeyPem().substr(27, 40)) != std::string::npos;
}

// Entries of the private download folders below the cache folder, with their modes.
std::vector<std::pair<std::string, mode_t>> downloadFolders() {
  // Passing ec means a missing cache folder yields an empty list instead of an exception. lstat
  // reports a link's own mode, and masking with 07777 keeps only the permission bits, so a folder
  // compares equal to 0700.
  std::vector<std::pair<std::string, mode_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(UpdateDownload::cacheFolder(), ec)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.emplace_back(e.path().filename().string(), st.st_mode & 07777);
  }
  return out;
}

// Bytes that do not compress, so the archive is as long as its content.
std::string noise(std::size_t n) {
  // A xorshift step with shifts 13, 17 and 5 runs from a fixed nonzero seed, and each byte keeps
  // the state's low byte. The output is deterministic, so noise(200000) can be regenerated later
  // to compare with the installed file.
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// open() must come after any arrange step. The callbacks append to statuses and progress in call
// order, the counters count calls, and the flags are read by the step lambdas when the window
// calls them.
struct Fixture {
  TempDir cache;
  TempDir root;
  TempDir defaultsDir;
  OlderService service;
  std::string dir = root.path + "/gelmora";
  std::string helper = dir + "/libexec/gelmora/gelmora-update-helper";
  RecordingAlertSheetPresenter alerts;
  RecordingProcessControl process;
  ScreenRegistry registry;
  std::vector<std::string> statuses;
  std::vector<std::pair<double, double>> progress;
  std::vector<std::pair<std::string, mode_t>> foldersWhileRunning;
  int rightsAsked = 0, unloads = 0, loginsMade = 0;
  std::vector<std::string> webWindowsMade;
  bool needRights = false, grant = false, helperFails = false;
  // Each serve() overwrites archiveSize, so the tests compare the bar with the last archive
  // published.
  std::size_t archiveSize = 0;
  std::unique_ptr<updateWindow> window;

  // XDG_CACHE_HOME is set first so that cacheFolder() lands in this fixture's folder. The manifest
  // lists both installed files. The two registry factories count what they make and return blank
  // widgets.
  Fixture() {
    ::setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    TsParamsDirectory::setStore(
        std::make_shared<platform::defaults::Store>(defaultsDir.path + "/defaults.json"));
    writeFile(dir + "/bin/gelmora", "v1", 0755);
    writeFile(helper, "helper", 0755);
    writeFile(dir + "/share/gelmora/install_manifest.txt",
              "bin/gelmora\nlibexec/gelmora/gelmora-update-helper\n");
    EXPECT_TRUE(service.start());
    serve(UpdatePackage::release({{"share/gelmora/v", noise(200000)}}));
    registry.olderLogin.set([this](const gelmora::ui::LegacyContext& c) -> QWidget* {
      ++loginsMade;
      EXPECT_EQ(c.process, &process);  // the window's context goes on
      return new QWidget;
    });
    registry.olderWebWindow.set([this](const std::string& name) -> QWidget* {
      webWindowsMade.push_back(name);
      return new QWidget;
    });
  }
  // The window is reset first, then the params store set in the constructor is cleared, so the
  // next Fixture starts without it.
  ~Fixture() {
    window.reset();
    TsParamsDirectory::setStore(nullptr);
  }
  // The statement is made for exactly these bytes. The default is the test key; passing
  // otherKeyPath() produces a signature that does not match.
  void serve(const std::vector<UpdateEntry>& entries,
             const std::string& key = UpdatePackage::testKeyPath()) {
    const std::string bytes = UpdatePackage::zip(entries);
    archiveSize = bytes.size();
    service.putFile(UpdateDownload::kArchivePath, bytes);
    service.putFile(std::string(UpdateDownload::kArchivePath) + ".sig",
                    UpdatePackage::statement(bytes, UpdatePackage::nextVersion(),
                                             "cn.gelmoras.Gelmoras2", key));
  }
  // needsRights takes its snapshot of the download folders at the moment the window asks, which is
  // how the tests see the private folder while it still exists. rights returns a task only when
  // grant is set, and null otherwise.
  void open() {
    updateWindow::Options o;
    o.usedHost = service.address();
    o.installDir = dir;
    o.helperPath = helper;
    o.supportURL = "https://chat.example.test/live";
    o.alerts = &alerts;
    o.context.process = &process;
    o.context.screens = &registry;
    o.steps.status = [this](const std::string& t) { statuses.push_back(t); };
    o.steps.progress = [this](double v, double m) { progress.emplace_back(v, m); };
    o.steps.needsRights = [this](const std::string&) {
      foldersWhileRunning = downloadFolders();
      return needRights;
    };
    o.steps.rights = [this]() -> std::shared_ptr<STPrivilegedTask> {
      ++rightsAsked;
      return grant ? std::make_shared<STPrivilegedTask>() : nullptr;
    };
    o.steps.unloadKEXT = [this] { ++unloads; };
    // The helper's own logic in-process; the real one through the runner is the system test's.
    o.steps.runHelper = [this](STPrivilegedTask&, const std::string& h, const std::string& a,
                               const std::string& s) {
      // The status is 1 and the output names EXDEV; the failure test expects the sheet's cause to
      // read "installation: exchange: EXDEV".
      if (helperFails)
        return UpdateFlow::Result{1, "failed: exchange: EXDEV (Invalid cross-device link)\n"};
      UpdateFlow::Result r;
      // The two string arguments are passed to UpdateHelper::run in order, with h as its path
      // argument; its output is collected into r.output.
      r.status = UpdateHelper::run({a, s}, h, r.output);
      return r;
    };
    // Calling open() again would replace any earlier window.
    window = std::make_unique<updateWindow>(o);
    window->show();
  }
  // Returns the first recorded sheet of that kind. The pointer goes into alerts.sheets, so it is
  // only good until that vector grows.
  const Sheet* sheetOf(Sheet::Kind kind) const {
    for (const auto& s : alerts.sheets)
      if (s.kind == kind) return &s;
    return nullptr;
  }
  // Until the window exits the program or shows its failure sheet.
  bool waitForEnd() {
    // Either end counts, an exit or a sheet with buttons, so both the success and the failure
    // tests share this wait.
    return waitFor([this] { return !process.exits.empty() || sheetOf(Sheet::Buttons); }, 30000);
  }
};

TEST(UpdateWindow, InstallsWithAndWithoutALengthShowingTheStatusTextsInOrder) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with length" : "without length");
    LogCapture log;  // the window's diagnostics go to the program's log
    Fixture f;
    if (!withLength) {
      OlderService::Script s;
      s.mode = OlderService::Mode::NoLength;
      f.service.setFileScript(UpdateDownload::kArchivePath, s);
    }
    f.open();
    ASSERT_TRUE(f.waitForEnd());
    // Success means one exit with status 0 and exactly one modal sheet with a single button.
    EXPECT_EQ(f.process.exits, std::vector<int>{0});
    ASSERT_EQ(f.alerts.sheets.size(), 1u);
    const Sheet& done = f.alerts.sheets[0];
    EXPECT_EQ(done.kind, Sheet::Modal);
    EXPECT_EQ(done.messageText, std::string(kUpdateSucceededText));
    EXPECT_EQ(done.buttons, std::vector<std::string>{"确定"});
    EXPECT_EQ(readFile(f.dir + "/share/gelmora/v"), noise(200000));
    // unloadKEXT runs once; rights are never asked because needRights stays false.
    EXPECT_EQ(f.unloads, 1);
    EXPECT_EQ(f.rightsAsked, 0);

    // The texts in the order the label showed them; the last is on screen.
    ASSERT_GE(f.statuses.size(), 3u);
    // The first text is shown before any header arrives, so both counts are 0.
    EXPECT_EQ(f.statuses.front(), "开始下载...(0/0)");
    EXPECT_EQ(f.statuses.back(), kUpdateDownloadedText);
    EXPECT_EQ(f.window->labeInitData()->text().toStdString(), kUpdateDownloadedText);
    // The next-to-last text tells the two paths apart: with a length it is the rights text,
    // without one it is the final byte count over -1.
    const std::string& beforeLast = f.statuses[f.statuses.size() - 2];
    const QProgressBar* bar = f.window->NowProgressBar();
    const int size = static_cast<int>(f.archiveSize);
    ASSERT_FALSE(f.progress.empty());
    // The last progress value is the whole archive, for example the 200000 bytes of noise plus the
    // zip's own overhead.
    EXPECT_EQ(f.progress.back().first, size);
    for (const char* line : {"DDK 1", "DDK 3 ", "DDK 5", "DDK 6", "DDK 7", "DDK 8"})
      EXPECT_TRUE(log.contains(line)) << line;
    if (withLength) {
      EXPECT_EQ(beforeLast, kUpdateDownloadedAskRightsText);
      // Bytes of the archive, complete.
      EXPECT_EQ(bar->maximum(), size);
      EXPECT_EQ(bar->value(), size);
      EXPECT_EQ(f.progress.back().second, size);
      EXPECT_EQ(log.count("DDK 62"), 1u);
    } else {
      EXPECT_EQ(beforeLast, "开始下载...(" + std::to_string(size) + "/-1)");
      for (const auto& s : f.statuses) EXPECT_NE(s, kUpdateDownloadedAskRightsText);
      EXPECT_EQ(bar->maximum(), 0);  // busy
      EXPECT_EQ(log.count("DDK 62"), 0u);
      EXPECT_TRUE(log.contains("DDK 61--Max:-1--Curent:" + std::to_string(size) + "--"));
    }
    // The private folder was there, 0700, once the download was proven; now it is gone.
    ASSERT_EQ(f.foldersWhileRunning.size(), 1u);
    EXPECT_EQ(f.foldersWhileRunning[0].second, 0700u);
    EXPECT_TRUE(downloadFolders().empty());
  }
}

// dotdot and escaping are built once and captured by value, so each Fixture serves a fresh copy.
TEST(UpdateWindow, FailuresLeaveTheInstallationAndShowTheSheetWithItsCause) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  auto dotdot = UpdatePackage::release({});
  dotdot.push_back({"gelmora/../evil", UpdateEntry::Type::File, 0644, "x"});
  auto escaping = UpdatePackage::release({});
  escaping.push_back({"gelmora/l", UpdateEntry::Type::Symlink, 0777, "../../etc"});
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    const char* cause;
    // The first three cases fail during download or verification and never reach rights. The
    // others fail during extraction or the helper, after rights were asked once and the kernel
    // extension was unloaded once.
    bool rightsFirst;
  } cases[] = {
      {"bad signature",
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
       "download: client.zip", false},
      {"../ entry", [dotdot](Fixture& f) { f.serve(dotdot); }, "..", true},
      {"escaping symlink", [escaping](Fixture& f) { f.serve(escaping); }, "symlink", true},
      {"failed exchange", [](Fixture& f) { f.helperFails = true; }, "installation: exchange: EXDEV",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Rights are needed and granted, so the cases can reach the extraction and helper stages.
    f.needRights = true;
    f.grant = true;
    c.arrange(f);
    const std::string before = treeDigest(f.dir);
    f.open();
    ASSERT_TRUE(f.waitForEnd());
    EXPECT_TRUE(f.process.exits.empty());
    ASSERT_EQ(f.alerts.sheets.size(), 1u);
    const Sheet& sheet = f.alerts.sheets[0];
    EXPECT_EQ(sheet.kind, Sheet::Buttons);
    EXPECT_EQ(sheet.messageText, std::string("更新失败"));
    ASSERT_TRUE(sheet.informativeText);
    // rfind with position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(sheet.informativeText->rfind("更新新版本失败\n失败原因：", 0), 0u);
    EXPECT_NE(sheet.informativeText->find(c.cause), std::string::npos) << *sheet.informativeText;
    EXPECT_EQ(sheet.buttons, (std::vector<std::string>{"意见反馈", "退出程序", "跳过此版本"}));
    EXPECT_EQ(treeDigest(f.dir), before);
    EXPECT_EQ(f.rightsAsked, c.rightsFirst ? 1 : 0);
    EXPECT_EQ(f.unloads, c.rightsFirst ? 1 : 0);
    EXPECT_TRUE(downloadFolders().empty());
    // The window stays visible behind its failure sheet.
    EXPECT_TRUE(f.window->isVisible());
  }
}

// needRights is set but grant is not, so every rights call returns null. The first two refusals
// bring the retry text, the third brings the final text and an exit with status 1, and nothing is
// unloaded.
TEST(UpdateWindow, RightsRefusedThreeTimesAlertsTwiceThenEnds) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Fixture f;
  f.needRights = true;
  const std::string before = treeDigest(f.dir);
  f.open();
  ASSERT_TRUE(f.waitForEnd());
  EXPECT_EQ(f.process.exits, std::vector<int>{1});
  EXPECT_EQ(f.rightsAsked, 3);
  std::vector<std::string> informative;
  for (const auto& s : f.alerts.sheets) {
    EXPECT_EQ(s.kind, Sheet::Modal);
    EXPECT_EQ(s.messageText, std::string("错误"));
    EXPECT_EQ(s.buttons, std::vector<std::string>{"确定"});
    informative.push_back(s.informativeText.value_or(""));
  }
  EXPECT_EQ(informative, (std::vector<std::string>{kUpdateRightsRetryText, kUpdateRightsRetryText,
                                                   kUpdateRightsFailedText}));
  EXPECT_EQ(f.unloads, 0);
  EXPECT_EQ(treeDigest(f.dir), before);
  EXPECT_TRUE(downloadFolders().empty());
}

// Each case pairs a button text with the response code passed to answer(). The feedback answer
// opens a web window named Feedback and stores supportURL under kFeedbackKey. The skip answer
// opens one login window. Every answer hides the window and records no exit.
TEST(UpdateWindow, TheFailureSheetsThreeAnswers) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  struct Case {
    const char* name;
    long response;
  } cases[] = {{"意见反馈", 1000}, {"退出程序", 1001}, {"跳过此版本", 1002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.serve(UpdatePackage::release({}), UpdatePackage::otherKeyPath());
    const std::string before = treeDigest(f.dir);
    f.open();
    ASSERT_TRUE(f.waitForEnd());
    // Index 0 is the only sheet recorded, which is the failure sheet; processEvents lets the
    // window handle the answer before the checks.
    f.alerts.answer(0, c.response);
    QCoreApplication::processEvents();
    EXPECT_EQ(treeDigest(f.dir), before);
    EXPECT_TRUE(f.process.exits.empty());
    EXPECT_FALSE(f.window->isVisible());
    auto stored = TsParamsDirectory::getValue(updateWindow::kFeedbackKey);
    if (c.response == 1000) {
      EXPECT_EQ(f.webWindowsMade, std::vector<std::string>{"Feedback"});
      ASSERT_TRUE(f.window->feedbackWindow());
      EXPECT_TRUE(f.window->feedbackWindow()->isVisible());
      ASSERT_TRUE(stored);
      EXPECT_EQ(std::get<std::string>(*stored), "https://chat.example.test/live");
    } else {
      EXPECT_TRUE(f.webWindowsMade.empty());
      EXPECT_FALSE(stored);
    }
    if (c.response == 1002) {
      EXPECT_EQ(f.loginsMade, 1);
      ASSERT_TRUE(f.window->loginWindow());
      EXPECT_TRUE(f.window->loginWindow()->isVisible());
    } else {
      EXPECT_EQ(f.loginsMade, 0);
    }
  }
}

// The answer's headers in and its body held: the bar has the announced length as its maximum, or
// is busy without one, before any byte arrives.
TEST(UpdateWindow, TheBarTakesTheAnswersLengthBeforeItsBody) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "with length" : "without length");
    LogCapture log;
    Fixture f;
    OlderService::Script hold;
    hold.mode = withLength ? OlderService::Mode::Pause : OlderService::Mode::PauseNoLength;
    // cutAfter 0 sends the headers and holds the whole body. The Pause mode announces the length
    // and PauseNoLength does not, so exactly one progress entry {0, size} or {0, -1} is expected.
    hold.cutAfter = 0;
    f.service.setFileScript(UpdateDownload::kArchivePath, hold);
    f.open();
    // The body comes only once released below: the deadline is a safety net.
    ASSERT_TRUE(waitFor([&] { return !f.progress.empty(); }, 30000));
    const int size = static_cast<int>(f.archiveSize);
    const QProgressBar* bar = f.window->NowProgressBar();
    EXPECT_EQ(f.progress, (std::vector<std::pair<double, double>>{{0, withLength ? size : -1}}));
    EXPECT_EQ(bar->maximum(), withLength ? size : 0);
    if (withLength) {
      EXPECT_EQ(bar->value(), 0);
    }
    EXPECT_TRUE(log.contains("DDK 5"));
    EXPECT_FALSE(log.contains("DDK 6"));
    // Releasing the held body lets the download run to a normal exit with status 0.
    f.service.releaseSilent();
    ASSERT_TRUE(f.waitForEnd());
    EXPECT_EQ(f.process.exits, std::vector<int>{0});
  }
}

TEST(UpdateWindow, ClosingWhileDownloadingEndsTheDownloadAndRemovesItsFolder) {
  if (!testKeyBuiltIn()) GTEST_SKIP() << "configured with another update key";
  Fixture f;
  OlderService::Script s;
  s.mode = OlderService::Mode::Trickle;
  // A 20 ms delay keeps the download running long enough to close the window while its 0700 folder
  // exists.
  s.delay = std::chrono::milliseconds(20);
  f.service.setFileScript(UpdateDownload::kArchivePath, s);
  const std::string before = treeDigest(f.dir);
  f.open();
  ASSERT_TRUE(waitFor([&] { return !downloadFolders().empty() && !f.progress.empty(); }, 10000));
  EXPECT_EQ(downloadFolders()[0].second, 0700u);
  f.window->close();
  ASSERT_TRUE(waitFor([&] { return !f.window->isDownloading(); }, 10000));
  EXPECT_TRUE(f.alerts.sheets.empty());
  EXPECT_TRUE(f.process.exits.empty());
  EXPECT_TRUE(downloadFolders().empty());
  EXPECT_EQ(treeDigest(f.dir), before);
}

// Bytes on the bar while its int holds them; past that both are scaled alike, and the bar is
// full only with the last byte.
TEST(UpdateWindow, TheBarCountsBytesAndScalesOnlyPastItsRange) {
  // Values up to INT_MAX pass through unchanged. kSixGiB is 6442450944, past INT_MAX (2147483647),
  // so both numbers are scaled to end at INT_MAX. One byte short still maps to INT_MAX - 1, and
  // half the total lands within 1 of INT_MAX / 2.
  constexpr double kInt = std::numeric_limits<int>::max();
  constexpr double kSixGiB = 6.0 * (1ull << 30);
  const struct {
    double value, maximum;
    std::pair<int, int> steps;
  } exact[] = {
      {0, 1500, {0, 1500}},
      {1000, 1500, {1000, 1500}},
      {1499, 1500, {1499, 1500}},
      {1500, 1500, {1500, 1500}},
      {kInt, kInt, {INT_MAX, INT_MAX}},
      {kInt - 1, kInt, {INT_MAX - 1, INT_MAX}},
      {kSixGiB, kSixGiB, {INT_MAX, INT_MAX}},
      {kSixGiB - 1, kSixGiB, {INT_MAX - 1, INT_MAX}},
  };
  for (const auto& c : exact) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.maximum));
    EXPECT_EQ(updateWindow::barSteps(c.value, c.maximum), c.steps);
  }
  const auto [half, max] = updateWindow::barSteps(kSixGiB / 2, kSixGiB);
  EXPECT_EQ(max, INT_MAX);
  EXPECT_NEAR(half, INT_MAX / 2, 1);
}

// registerScreens must set the olderUpdate slot.
TEST(UpdateWindow, RegisteredAsTheUpdateWindow) {
  ScreenRegistry registry;
  gelmora::ui::registerScreens(registry);
  EXPECT_TRUE(registry.olderUpdate.registered());
}

}  // namespace
