// The area and ISP library update against the older-service stand-in.
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "OlderTestSupport.h"
#include "gelmora/Service/Speed/IpPacketHelper.h"
#include "gelmora/Service/Speed/Timing.h"

using nlohmann::json;
using Mode = standin::OlderService::Mode;

namespace {

constexpr const char* kFile = "/files/area_isp.txt";
constexpr const char* kAddressPath = "/q5client/rule/area-isp-list";
const std::string kLibrary = "16777216\t16777471\t1\t2\n16777472\t16777727\t1\t3\n";

// Polls `done` until it holds; false after `limit` (a guard against a hang, not a timer).
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // done is checked before the clock, so a condition that already holds returns true at once.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each char is cast through unsigned char so that bytes above 127 never reach std::toupper as
// negative values, which would be undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AreaIspUpdateTest : public OlderServiceTest {
 protected:
  // Each case gets its own library path under the fixture's directory and a freshly served file.
  // The 2000 ms idle limit sits above the 600 ms whole-download deadline, so the failure test's
  // slow trickle is ended by the deadline.
  void SetUp() override {
    OlderServiceTest::SetUp();
    library = dir.path() / "Resources" / "area_isp.txt";
    std::filesystem::create_directories(library.parent_path());
    TsParams::setAreaispPath(library.string());
    service.putFile(kFile, kLibrary);
    Timing t;
    t.downloadIdle = std::chrono::milliseconds(2000);
    t.downloadDeadline = std::chrono::milliseconds(600);
    Timing::set(t);
  }
  // Timing::set is a static setting, so the defaults go back before the base teardown and the next
  // case does not start with this case's limits.
  void TearDown() override {
    Timing::set(Timing{});
    OlderServiceTest::TearDown();
  }
  void answerWith(json sha1, std::string file = "") {
    if (file.empty()) file = "http://" + service.address() + kFile;
    service.setAnswer(kAddressPath, {{"code", 0}, {"data", {{"file", file}, {"sha1", sha1}}}});
  }
  // The file is read in binary mode so that the comparison with kLibrary sees every byte as
  // written.
  std::string content() const {
    std::ifstream in(library, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path library;
};

}  // namespace

// The lower-case digest and its upper-case form both match the local file. Each round succeeds
// with no download, and the table is still loaded from disk.
TEST_F(AreaIspUpdateTest, CurrentLocalFileIsReloadedWithoutDownload) {
  std::ofstream(library, std::ios::binary) << kLibrary;
  for (const std::string& sha1 : {standin::OlderService::sha1Hex(kLibrary),
                                  upper(standin::OlderService::sha1Hex(kLibrary))}) {
    SCOPED_TRACE(sha1);
    answerWith(sha1);
    EXPECT_TRUE(IpPacketHelper::updateIpPacket());
    EXPECT_EQ(service.fileHits(kFile), 0u);
    EXPECT_EQ(TsParams::getIPListFromAreaisp(1, 3), std::vector<std::string>{"1.0.1.0-1.0.1.255"});
  }
  EXPECT_TRUE(console.anyContains("本地IP库已存在，无需更新"));
}

TEST_F(AreaIspUpdateTest, MissingOrStaleFileIsDownloaded) {
  answerWith(standin::OlderService::sha1Hex(kLibrary));
  EXPECT_TRUE(IpPacketHelper::updateIpPacket());  // no local file
  EXPECT_EQ(service.fileHits(kFile), 1u);
  EXPECT_EQ(content(), kLibrary);
  // The two rows of kLibrary give two list entries.
  EXPECT_EQ(TsParams::getAreaispList().size(), 2u);

  // A digest that is no text is no digest: any file is taken.
  std::ofstream(library, std::ios::binary) << "old";
  answerWith(12345);
  EXPECT_TRUE(IpPacketHelper::updateIpPacket());
  // The hit count adds up over the case: one from the first update and one here.
  EXPECT_EQ(service.fileHits(kFile), 2u);
  EXPECT_EQ(content(), kLibrary);
}

// A mismatched digest answers false and leaves both the file and the loaded table as they were.
// The next call downloads again rather than remembering the failure.
TEST_F(AreaIspUpdateTest, WrongDigestKeepsTheOldFileAndTriesAgainNextTime) {
  std::ofstream(library, std::ios::binary) << "16777216\t16777471\t7\t7\n";
  TsParams::updateAreaispListWithFile(library.string());
  answerWith(std::string(40, '0'));
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());
  EXPECT_EQ(content(), "16777216\t16777471\t7\t7\n");
  EXPECT_EQ(TsParams::getIPListFromAreaisp(7, 7).size(), 1u);  // the loaded table stays
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());
  // Two hits from the two calls show that nothing was kept between them.
  EXPECT_EQ(service.fileHits(kFile), 2u);
  auto errors = errorLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("IP库文件下载失败，哈希值不正确 sha1="), std::string::npos);
  // Exactly one entry remains in the directory, so the rejected download leaves no other file
  // beside the library.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(library.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// An error code from the address request, an empty download, a trickle past the deadline and an
// ftp address each answer false, and the old file survives them all.
TEST_F(AreaIspUpdateTest, FailedRequestsAndDownloadsAnswerNo) {
  std::ofstream(library, std::ios::binary) << "old";
  service.setAnswer(kAddressPath, {{"code", -1}, {"info", "down"}});
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());

  service.putFile("/files/empty", "");
  answerWith("", "http://" + service.address() + "/files/empty");
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());
  EXPECT_TRUE(console.anyContains("IP文件下载失败，返回值长度等于0"));

  // With 30 ms between pieces, the download is still going when the 600 ms deadline set in SetUp
  // passes.
  standin::OlderService::Script trickle;
  trickle.mode = Mode::Trickle;
  trickle.delay = std::chrono::milliseconds(30);
  service.setFileScript(kFile, trickle);
  answerWith("");
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());  // past the 600 ms deadline
  EXPECT_TRUE(console.anyContains("IP库文件下载异常信息"));

  answerWith("", "ftp://" + service.address() + kFile);
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());
  EXPECT_EQ(content(), "old");
}

// kLibrary is 44 bytes, two rows of 22. A cap of 43 fails with the old file kept and no extra file
// left, while a cap of 44 succeeds, so only a size above the cap is refused.
TEST_F(AreaIspUpdateTest, DownloadPastTheCapKeepsTheOldFile) {
  std::ofstream(library, std::ios::binary) << "old";
  Timing t = Timing::current();
  t.downloadCap = kLibrary.size() - 1;
  Timing::set(t);
  answerWith(standin::OlderService::sha1Hex(kLibrary));
  EXPECT_FALSE(IpPacketHelper::updateIpPacket());
  EXPECT_EQ(content(), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(library.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  t.downloadCap = kLibrary.size();  // exactly the cap is allowed
  Timing::set(t);
  EXPECT_TRUE(IpPacketHelper::updateIpPacket());
  EXPECT_EQ(content(), kLibrary);
}

// The way out's cancel flag ends a held address request and a trickling download long before
// their limits: the old file and the loaded table stay, and a cancel the program asked for is
// neither an error line nor an error report.
TEST_F(AreaIspUpdateTest, ACancelEndsTheRequestAndTheDownloadWithoutAnError) {
  const std::string old = "16777216\t16777471\t7\t7\n";
  std::ofstream(library, std::ios::binary) << old;
  TsParams::updateAreaispListWithFile(library.string());
  // Far beyond the wait below: only the cancel ends either within it.
  TsHttpHelper::setTimeoutInterval(std::chrono::seconds(120));
  Timing t;
  // Both download limits are also set to 120 s, so neither can end the trickle before the cancel
  // does.
  t.downloadIdle = t.downloadDeadline = std::chrono::seconds(120);
  Timing::set(t);
  standin::OlderService::Script silent;
  silent.mode = Mode::Silence;
  standin::OlderService::Script trickle;
  trickle.mode = Mode::Trickle;
  // 200 ms between pieces keeps the download open long enough to be cancelled part-way.
  trickle.delay = std::chrono::milliseconds(200);
  // arrange sets up the stall, and held turns true once the update is inside it.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<bool()> held;
  };
  const std::vector<Case> cases = {
      {"address request held", [&] { service.setScript(kAddressPath, silent); },
       [&] { return !service.requests(kAddressPath).empty(); }},
      {"download trickling",
       [&] {
         answerWith(standin::OlderService::sha1Hex(kLibrary));
         service.setFileScript(kFile, trickle);
       },
       [&] { return service.fileHits(kFile) > 0; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The previous case's scripts are cleared so that the address request is answered normally in
    // the download case.
    service.clearScripts();
    k.arrange();
    std::atomic<bool> cancel{false};
    // result starts true, so a false afterwards can only come from updateIpPacket.
    std::atomic<bool> result{true};
    std::atomic<bool> ended{false};
    std::thread update([&] {
      result = IpPacketHelper::updateIpPacket(&cancel);
      ended = true;
    });
    const bool held = waitUntil([&] { return k.held(); });
    const auto cancelled = std::chrono::steady_clock::now();
    cancel = true;
    const bool endedSoon = waitUntil([&] { return ended.load(); });
    const auto took = std::chrono::steady_clock::now() - cancelled;
    if (!endedSoon) service.releaseSilent();
    update.join();
    service.releaseSilent();
    EXPECT_TRUE(held);
    EXPECT_TRUE(endedSoon);
    // 60 s is half the 120 s limits, so a call that ends within it was ended by the cancel, not by
    // a timeout.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_FALSE(result);
    EXPECT_EQ(content(), old);
    EXPECT_EQ(TsParams::getIPListFromAreaisp(7, 7).size(), 1u);
    // A cancel the program asked for writes no error line.
    EXPECT_EQ(errorLines(), std::vector<std::string>{});
  }
  EXPECT_TRUE(console.anyContains("IP库文件下载已取消"));
  // The address request's cancel says so as the rule request's does.
  EXPECT_TRUE(
      console.anyContains("请求已取消：URL=[http://" + service.address() + kAddressPath + "]"));
}
