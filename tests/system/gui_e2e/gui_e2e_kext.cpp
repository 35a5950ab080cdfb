// The user's road on the installed application in filter mode, driven through its test driver:
// sign-up, the acceleration screen, the line choice, a start that loads the installation's filter
// through its setuid loader and carries a listed game's traffic through the relay, a stop that
// leaves nothing of the filter, a purchase in the shop sheet, sign-out, sign-in again and Ctrl+Q
// while accelerating; Ctrl+Q answered during a start, with "go" pressed while the program ends;
// Ctrl+C (SIGINT) during a start and while accelerating; SIGTERM and Ctrl+Q while the service
// holds the rule request or the address library's request, or trickles the library's download;
// Ctrl+C to the whole process group; the terminal's keys ignored by a background job; Ctrl+C
// while the way out's last unload waits on the loader's lock; the session's end and Ctrl+C while
// the start-up checks wait on that lock. The application runs as an
// ordinary user (GUI_E2E_APP_USER names another, root included), so its filter lives in the
// installation's run folder /run/tamsel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "GuiRoad.h"
#include "JolvexAPI/JVXCrypto.h"
#include "standin/AccountServer.h"
#include "standin/FrontStandin.h"
#include "standin/OlderService.h"
#include "standin/StoreStandin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

tsl::Scene* gScene = nullptr;
gui_e2e::Road* gRoad = nullptr;
std::string gWhyNot;
uid_t gUid = 0;  // the application's user
gid_t gGid = 0;

constexpr int kFlowId = 5001;
const char kMail[] = "road@gelmora.test";
const char kPassword[] = "road-pass-1234";
constexpr char kRunDir[] = "/run/tamsel";

// The line service's answer: one country, one open node.
json lineList() {
  json group = {{"country", "Japan"}, {"country_id", 1}, {"national_flag", ""}};
  json node = {{"area_id", 12},   {"city", "Tokyo"}, {"country", "Japan"},
               {"country_id", 1}, {"lock", ""},      {"national_flag", ""}};
  return {{"group", json::array({group})}, {"list", json::array({node})}};
}

// Menu bar, content, disc and go button colours of the main window.
constexpr uint32_t kMenuBar = 0x1A1727, kContent = 0x1F1D32, kDisc = 0x1B192A, kGo = 0xFB1658;

std::string probe(const std::string& png, int x, int y, uint32_t rgb) {
  std::string seen;
  if (gui_e2e::pixelNear(png, x, y, rgb, 6, &seen)) return "";
  char want[8];
  std::snprintf(want, sizeof want, "%06x", rgb);
  return png + " at " + std::to_string(x) + "," + std::to_string(y) + ": " + seen + " not #" + want;
}

// What is left of the filter in the client namespace and its run folder ("" when nothing).
std::string filterLeft() {
  std::string left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kRunDir, ec)) left += e.path().string() + " ";
  if (gScene->cli().sh("ip link show tamsel0 2>/dev/null").ok()) left += "tamsel0 ";
  if (gScene->cli().sh("nft list ruleset 2>/dev/null | grep -q tamsel").ok())
    left += "filter rules ";
  return left;
}

// How a way out is expected to end.
struct End {
  int status = 0;
  std::chrono::seconds limit = 60s;
  // Run once the program has ended (or the limit passed), before what is left is looked at.
  std::function<void()> then;
  // More figures for the printed line.
  std::string note;
};

// Waits for the program's end, `since` the way out was taken, and prints its figures: the
// status, the time to the end and what is left once a loader the program left running has ended
// too (it takes its own lock file away last). The program ends with `end.status` and leaves
// nothing of the filter. `took`: the time to the end.
void expectEndedCleanly(gui_e2e::Road& road, std::chrono::steady_clock::time_point since,
                        const std::string& what, const End& end = {},
                        std::chrono::milliseconds* took = nullptr) {
  const auto status = road.waitApp(end.limit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  if (took) *took = ms;
  if (end.then) end.then();
  ASSERT_TRUE(status.has_value()) << what << "\n" << road.appLog();
  const std::string loader = road.libexecDir() + "/zandrel";
  const bool daemonGone = systest::waitFor(
      [&] {
        return gui_e2e::pidsOf(road.libexecDir() + "/tamseld").empty() &&
               gui_e2e::pidsOf(loader).empty();
      },
      30s);
  const std::string left = filterLeft();
  std::printf("%s: status %d, %lld ms to the end%s, left: %s%s\n", what.c_str(), *status,
              static_cast<long long>(ms.count()), end.note.c_str(),
              daemonGone ? "" : "tamseld or zandrel ",
              left.empty() && daemonGone ? "nothing" : left.c_str());
  EXPECT_EQ(*status, end.status) << road.appLog();
  EXPECT_TRUE(daemonGone);
  EXPECT_EQ(left, "");
  if (!daemonGone) gScene->unload();
}

class GuiE2EKext : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gRoad) GTEST_SKIP() << gWhyNot;
  }
};

TEST_F(GuiE2EKext, WholeRoad) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  auto& account = road.account();
  const std::string mail = kMail, password = kPassword;

  // a. The login screen of a fresh home; the sign-up tab; registered and signed in at once.
  json r;
  ASSERT_TRUE(d.wait(".TsWindow/.OXLoginViewController", "visible", 60000, &r))
      << r << road.appLog();
  const std::string login = road.screenshot("01-login.png");
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(probe(login, 940, 300, kContent), "");
  ASSERT_TRUE(d.click("emailSignupBtn"));
  ASSERT_TRUE(d.wait("signupButton", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.type("emailField/textField", mail));
  ASSERT_TRUE(d.type("passwordField/textField", password));
  const std::string signup = road.screenshot("02-signup.png");
  EXPECT_GT(gui_e2e::pixelsOff(signup, 0, 0, 950, 600, kContent, 6), 1000);
  ASSERT_TRUE(d.click("signupButton"));
  ASSERT_TRUE(d.wait(".TsAccelerateViewController/goButton", "visible", 30000, &r))
      << r << road.appLog();
  bool registered = false;
  for (const auto& q : account.requests())
    registered |= q.path.find("mail-register") != std::string::npos;
  EXPECT_TRUE(registered);
  ASSERT_TRUE(d.wait("goButton", "text", 10000, &r, "Start")) << r;
  const std::string idle = road.screenshot("03-idle.png");
  EXPECT_EQ(probe(idle, 10, 450, kMenuBar), "");
  EXPECT_EQ(probe(idle, 525, 350, kDisc), "");
  EXPECT_EQ(probe(idle, 440, 512, kGo), "");

  // c. The line list's first open node is the line once the list arrives (the app picks it, so
  // go never finds the account without a line here); the line choice shows it and a click on it
  // keeps it.
  ASSERT_TRUE(systest::waitFor(
      [&] {
        auto t = d.text(".TsAccelerateViewController/lineLabel");
        return t && t->find("Japan-Tokyo") != std::string::npos;
      },
      20s))
      << d.text("lineLabel").value_or("?");
  ASSERT_TRUE(d.click("lineButton"));
  ASSERT_TRUE(d.wait(".HLChooseLineVC/lineCell0", "visible", 20000, &r)) << r << road.appLog();
  EXPECT_EQ(d.text(".HLChooseLineVC/lineCell0/titleTF").value_or(""), "Japan-Tokyo");
  road.screenshot("04-line-choice.png", ".HLChooseLineVC");
  ASSERT_TRUE(d.click(".HLChooseLineVC/lineCell0"));
  EXPECT_NE(d.text(".TsAccelerateViewController/lineLabel").value_or("").find("Japan-Tokyo"),
            std::string::npos);
  ASSERT_TRUE(d.cmd({{"cmd", "close"}, {"path", ".HLChooseLineVC"}})["ok"]);
  ASSERT_TRUE(d.wait(".HLChooseLineVC", "hidden", 10000, &r)) << r;

  // d. Go: the installation's loader starts its filter; the screen reaches 100%.
  ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
  ASSERT_TRUE(systest::waitFor(
      [&] { return d.text("percentLabel").value_or("").find("100") != std::string::npos; }, 10s))
      << d.text("percentLabel").value_or("?");
  ASSERT_TRUE(d.wait("locationTF", "text", 15000, &r, "IP: Japan-Tokyo")) << r;
  const auto daemons = gui_e2e::pidsOf(road.libexecDir() + "/tamseld");
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_FALSE(account.requests().empty());
  EXPECT_FALSE(road.older().requests("/q5client/rule/list").empty());
  // The service's area/ISP library was downloaded into the user's data folder.
  bool library = false;
  for (const auto& e : fs::recursive_directory_iterator(road.home() / "data"))
    if (e.path().filename() == "area_isp.txt") {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      library |= text.find("# served by the road") != std::string::npos;
    }
  EXPECT_TRUE(library);
  const std::string accelerated = road.screenshot("05-accelerated.png");
  EXPECT_EQ(probe(accelerated, 10, 450, kMenuBar), "");
  EXPECT_GT(gui_e2e::pixelsOff(accelerated, 460, 255, 140, 30, kDisc, 40), 20);

  // The listed game's echo goes out through the relay in 400 frames of the rule's flow.
  const std::string echo = std::string(tsl::kEchoIP) + ":" + std::to_string(tsl::kUdpEchoPort);
  // The filter serves the application's user: the game runs as that user.
  auto game = gScene->game("tslgame", {"--udp", echo}, gUid);
  ASSERT_EQ(game.status, 0) << game.output;
  size_t out = 0, back = 0;
  for (const auto& f : gScene->relayFrames()) {
    out += f.incoming && f.type == 400 && f.decoded && f.flowId == kFlowId;
    back += !f.incoming && f.type == 401;
  }
  EXPECT_GE(out, 1u);
  EXPECT_GE(back, 1u);

  // e. Stop: idle, and nothing of the filter is left.
  ASSERT_TRUE(d.click("goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 10000, &r, "Start")) << r;
  EXPECT_TRUE(systest::waitFor(
      [&] { return gui_e2e::pidsOf(road.libexecDir() + "/tamseld").empty(); }, 15s));
  EXPECT_TRUE(systest::waitFor([] { return filterLeft().empty(); }, 15s)) << filterLeft();

  // f. The pay button opens the shop sheet; its first row bought: ordered, paid in the store,
  // the receipt accepted, the package on the account page.
  ASSERT_TRUE(d.click("menuButton_profile"));
  ASSERT_TRUE(d.wait("payButton", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.click("payButton"));
  ASSERT_TRUE(d.wait(".TsIAPShopViewController/shopItem0/buyButton", "visible", 30000, &r))
      << r << road.appLog();
  // The top-up page covers the list: the display shows it once the page has painted.
  std::string sheet;
  const bool painted = systest::waitFor(
      [&] {
        sheet = road.screenshot("06-shop-sheet.png", ".TsIAPShopViewController", true);
        // The web stand-in's top-up page is #336699.
        return !sheet.empty() && gui_e2e::pixelNear(sheet, 200, 200, 0x336699, 6, nullptr);
      },
      15s);
  EXPECT_TRUE(painted) << sheet;
  ASSERT_TRUE(d.click(".TsIAPShopViewController/shopItem0/buyButton"));
  // The store asks before it takes anything, and says when it has.
  ASSERT_TRUE(d.wait("storePaymentSheet/storeBuyButton", "visible", 20000, &r)) << r;
  road.screenshot("06b-store-confirm.png", "storePaymentSheet");
  EXPECT_TRUE(road.store().purchases().empty());
  ASSERT_TRUE(d.click("storePaymentSheet/storeBuyButton"));
  ASSERT_TRUE(systest::waitFor([&] { return account.creditOf(1000).has_value(); }, 30s))
      << road.appLog();
  const auto orders = account.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].product, "cn.gelmoras.pkg.season");
  EXPECT_FALSE(orders[0].creditedTransaction.empty());
  EXPECT_EQ(road.store().purchases().size(), 1u);
  ASSERT_TRUE(d.wait(".TsIAPShopViewController", "hidden", 20000, &r)) << r;
  // The notice outlives the shop sheet, which closed once the purchase was through.
  ASSERT_TRUE(d.wait("storePaymentDone/storeDoneButton", "visible", 20000, &r)) << r;
  road.screenshot("06c-store-paid.png", "storePaymentDone");
  ASSERT_TRUE(d.click("storePaymentDone/storeDoneButton"));
  ASSERT_TRUE(d.wait("packTypeTF", "text", 20000, &r, "cn.gelmoras.pkg.season")) << r;
  const std::string paid = road.screenshot("07-account-after-purchase.png");
  EXPECT_EQ(probe(paid, 10, 450, kMenuBar), "");

  // g. Sign-out from the account page: the login screen, the stand-in saw it, the session gone.
  ASSERT_FALSE(d.visible(".QMessageBox"))
      << d.text(".QMessageBox/qt_msgbox_informativelabel").value_or("?");
  ASSERT_TRUE(d.click("menuButton_profile"));
  ASSERT_TRUE(d.wait("logoutButton", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.click("logoutButton"));
  // The question is answered with its first button ("yes_button", the default).
  ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
  ASSERT_TRUE(d.wait(".OXLoginViewController", "visible", 20000, &r)) << r << road.appLog();
  road.screenshot("09-signed-out.png");
  bool loggedOut = false;
  for (const auto& q : account.requests())
    loggedOut |= q.path.find("user/logout") != std::string::npos;
  EXPECT_TRUE(loggedOut);
  const auto signedUp = account.accountByUid(1000);
  ASSERT_TRUE(signedUp && signedUp->email == mail);
  for (const auto& e : fs::recursive_directory_iterator(road.home() / "keychain"))
    if (e.is_regular_file() && !signedUp->loginToken.empty()) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text.find(signedUp->loginToken), std::string::npos) << e.path();
    }

  // b. Signed in again (the address is remembered): the acceleration screen.
  EXPECT_EQ(d.text("emailField/textField").value_or(""), mail);
  ASSERT_TRUE(d.type("passwordField/textField", password));
  ASSERT_TRUE(d.click("loginButton"));
  ASSERT_TRUE(d.wait(".TsAccelerateViewController/goButton", "visible", 30000, &r))
      << r << road.appLog();

  // h. Accelerating again, Ctrl+Q, the alert's first button: stopped, 0, nothing left.
  ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
  ASSERT_EQ(gui_e2e::pidsOf(road.libexecDir() + "/tamseld").size(), 1u);
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
  ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
  d.close();
  const auto status = road.waitApp(60s);
  ASSERT_TRUE(status.has_value()) << road.appLog();
  EXPECT_EQ(*status, 0) << road.appLog();
  EXPECT_TRUE(gui_e2e::pidsOf(road.libexecDir() + "/tamseld").empty());
  EXPECT_EQ(filterLeft(), "");

  // i. No secret in any file the app and its daemons wrote, logs included: the password, the
  // session tokens, the login code, the service envelope's AES key and the receipt's signature
  // are found nowhere outside the keychain (the receipt itself aside: it is the store's file).
  const fs::path receipt = road.home() / "data" / "cn.gelmoras.Gelmoras2" / "receipt";
  std::map<std::string, std::string> secrets{{"password", password},
                                             {"AES key", JVXCrypto::kHexKey}};
  if (auto now = account.accountByUid(1000); now && !now->loginToken.empty())
    secrets["session token"] = now->loginToken;
  if (!signedUp->loginToken.empty()) secrets["first session token"] = signedUp->loginToken;
  {
    std::ifstream in(receipt);
    const json stored = json::parse(in, nullptr, false);
    ASSERT_TRUE(stored.is_object() && stored.contains("signature")) << "no receipt";
    secrets["receipt signature"] = stored["signature"].get<std::string>();
  }
  for (const auto& q : road.webQueries("/in-app/package")) {
    const size_t at = q.find("logincode=");
    if (at == std::string::npos) continue;
    const std::string code = q.substr(at + 10, q.find('&', at) - at - 10);
    if (code.empty()) continue;
    secrets["login code"] = code;
    std::string decoded;
    for (size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '%' && i + 2 < code.size()) {
        decoded += static_cast<char>(std::stoi(code.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += code[i];
      }
    }
    secrets["login code (decoded)"] = decoded;
  }
  EXPECT_TRUE(secrets.count("login code")) << "the shop page never got a login code";
  std::vector<fs::path> roots{road.work(), gScene->runDir()};
  size_t scanned = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path p = it->path();
      if (p == road.home() / "keychain" || p == road.prefix()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || p == receipt) continue;
      std::ifstream in(p, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      ++scanned;
      for (const auto& [what, secret] : secrets) {
        const size_t at = text.find(secret);
        // What stands before it names the key that holds it.
        EXPECT_EQ(at, std::string::npos)
            << "the " << what << " is in " << p << " after \""
            << text.substr(at < 120 ? 0 : at - 120, std::min<size_t>(at, 120)) << "\"";
      }
    }
  }
  EXPECT_GT(scanned, 10u) << "nothing was scanned";

  // j. Started again, Ctrl+Q while idle answered "now": the program entry's filter, which no stop
  // unloaded, goes with the app.
  std::string why;
  ASSERT_TRUE(road.startApp(*gScene, gUid, gGid, &why)) << why;
  ASSERT_TRUE(d.wait(".TsAccelerateViewController/goButton", "visible", 60000, &r))
      << r << road.appLog();
  ASSERT_EQ(gui_e2e::pidsOf(road.libexecDir() + "/tamseld").size(), 1u) << road.appLog();
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
  ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
  d.close();
  const auto idleStatus = road.waitApp(60s);
  ASSERT_TRUE(idleStatus.has_value()) << road.appLog();
  EXPECT_EQ(*idleStatus, 0) << road.appLog();
  EXPECT_TRUE(gui_e2e::pidsOf(road.libexecDir() + "/tamseld").empty());
  EXPECT_EQ(filterLeft(), "");
}

// The application running, signed in, on the acceleration screen with its line: started and
// signed in (signed up when run alone) as needed.
void readyToGo(gui_e2e::Road& road) {
  auto& d = road.driver();
  json r;
  if (!road.appRunning()) {
    std::string why;
    ASSERT_TRUE(road.startApp(*gScene, gUid, gGid, &why)) << why;
  }
  ASSERT_TRUE(systest::waitFor(
      [&] {
        return d.visible(".TsAccelerateViewController/goButton") ||
               d.visible(".TsWindow/.OXLoginViewController");
      },
      60s))
      << road.appLog();
  if (!d.visible(".TsAccelerateViewController/goButton")) {
    // Signed up by the whole road before; run alone, the account is made here.
    if (!road.account().accountByUid(1000)) {
      ASSERT_TRUE(d.click("emailSignupBtn"));
      ASSERT_TRUE(d.wait("signupButton", "visible", 10000, &r)) << r;
    }
    ASSERT_TRUE(d.signIn(kMail, kPassword,
                         road.account().accountByUid(1000) ? "loginButton" : "signupButton", 30000,
                         true))
        << road.appLog();
  }
  ASSERT_TRUE(d.wait("goButton", "text", 10000, &r, "Start")) << r;
  ASSERT_TRUE(systest::waitFor(
      [&] {
        return d.text(".TsAccelerateViewController/lineLabel").value_or("").find("Japan-Tokyo") !=
               std::string::npos;
      },
      20s));
}

// The filter the program loaded goes with it whichever way it ends, its last steps run or not:
// killed while accelerating, or Ctrl+C pressed twice 20 ms apart (the second ends it before its
// way out's unload). The filter stops by itself once its app has ended: nothing of it is left
// 15 s after the end.
TEST_F(GuiE2EKext, NothingOutlivesAKillOrAnEarlySecondCtrlC) {
  gui_e2e::Road& road = *gRoad;
  const struct {
    const char* name;
    bool kill;
  } rows[] = {{"SIGKILL while accelerating", true},
              {"Ctrl+C twice 20 ms apart while accelerating", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& d = road.driver();
    json r;
    ASSERT_NO_FATAL_FAILURE(readyToGo(road));
    const pid_t app = road.appPid();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
    ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
    ASSERT_EQ(gui_e2e::pidsOf(road.libexecDir() + "/tamseld").size(), 1u);
    if (row.kill) {
      ::kill(app, SIGKILL);
    } else {
      ::kill(app, SIGINT);
      std::this_thread::sleep_for(20ms);
      ::kill(app, SIGINT);
    }
    d.close();
    const auto status = road.waitApp(60s);
    ASSERT_TRUE(status.has_value()) << road.appLog();
    const auto ended = std::chrono::steady_clock::now();
    const bool gone = systest::waitFor(
        [&] {
          return gui_e2e::pidsOf(road.libexecDir() + "/tamseld").empty() &&
                 gui_e2e::pidsOf(road.libexecDir() + "/zandrel").empty() && filterLeft().empty();
        },
        15s);
    std::printf("%s: status %d, filter gone %lld ms after the end, left: %s\n", row.name, *status,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - ended)
                                           .count()),
                gone ? "nothing" : filterLeft().c_str());
    EXPECT_TRUE(gone) << filterLeft();
    if (row.kill) EXPECT_EQ(*status, 128 + SIGKILL);
    if (!gone) gScene->unload();
  }
}

// Ctrl+Q answered with the alert's first button just after "go", while the start reloads the
// filter and connects, then "go" pressed until the program has gone: it ends with 0 once what was
// starting has stopped, no start of the ending loads the filter again, and nothing of the filter
// is left.
TEST_F(GuiE2EKext, QuitDuringAStart) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  json r;
  ASSERT_NO_FATAL_FAILURE(readyToGo(road));
  ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
  ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
  const auto answered = std::chrono::steady_clock::now();
  // Each click is a round trip to the program; the loop ends when it has gone.
  int clicks = 0;
  while (clicks < 20000 && d.click(".TsAccelerateViewController/goButton")) ++clicks;
  d.close();
  End end;
  end.note = ", " + std::to_string(clicks) + " clicks on go";
  expectEndedCleanly(road, answered, "quit answered during a start", end);
}

// Ctrl+C in the terminal that started the program (SIGINT) takes the session end's road: just
// after "go", while the start reloads the filter and connects, and while accelerating: the program
// ends with 0 once what runs has stopped, the user still signed in, and nothing of the filter is
// left.
TEST_F(GuiE2EKext, CtrlCDuringAStartAndWhileAccelerating) {
  gui_e2e::Road& road = *gRoad;
  for (const bool accelerating : {false, true}) {
    const char* what = accelerating ? "Ctrl+C while accelerating" : "Ctrl+C just after go";
    SCOPED_TRACE(what);
    auto& d = road.driver();
    json r;
    ASSERT_NO_FATAL_FAILURE(readyToGo(road));
    const pid_t app = road.appPid();
    ASSERT_GT(app, 0);
    const size_t requestsBefore = road.account().requests().size();
    ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
    if (accelerating)
      ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
    const auto sent = std::chrono::steady_clock::now();
    ::kill(app, SIGINT);
    d.close();
    ASSERT_NO_FATAL_FAILURE(expectEndedCleanly(road, sent, what));
    const auto requests = road.account().requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].path.find("/user/logout"), std::string::npos) << "signed out";
  }
}

// The session's end (SIGTERM) and a quit answered "yes" at each step of a start that waits on the
// service: the rule request or the address library's request held unanswered, or the library's
// download trickling. The way out cancels what the start waits on, so the program ends with 0
// long before the request's 15 s time-out or the download's 60 s, and nothing of the filter is
// left.
TEST_F(GuiE2EKext, WayOutDuringEachServiceStepOfAStart) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  json r;
  constexpr const char* kRules = "/q5client/rule/list";
  constexpr const char* kLibrary = "/q5client/rule/area-isp-list";
  constexpr const char* kFile = "/files/area_isp.txt";
  auto& older = road.older();
  standin::OlderService::Script silent;
  silent.mode = standin::OlderService::Mode::Silence;
  standin::OlderService::Script trickle;
  trickle.mode = standin::OlderService::Mode::Trickle;
  trickle.delay = 1s;  // the whole file would take minutes
  struct Step {
    const char* what;
    std::function<void()> hold;
    std::function<size_t()> asked;  // requests of the step that is held
  };
  const std::vector<Step> steps = {
      {"the rule request", [&] { older.setScript(kRules, silent); },
       [&] { return older.requests(kRules).size(); }},
      {"the address library's request", [&] { older.setScript(kLibrary, silent); },
       [&] { return older.requests(kLibrary).size(); }},
      {"the address library's download",
       [&] {
         // A digest the installed library never has: it is downloaded again.
         older.setAnswer(
             kLibrary,
             {{"code", 0},
              {"data",
               {{"file", "http://" + older.address() + kFile}, {"sha1", std::string(40, '0')}}}});
         older.setFileScript(kFile, trickle);
       },
       [&] { return older.fileHits(kFile); }},
  };
  for (const Step& step : steps) {
    for (bool quit : {false, true}) {
      const std::string what =
          std::string(quit ? "quit answered" : "SIGTERM") + " during " + step.what;
      SCOPED_TRACE(what);
      ASSERT_NO_FATAL_FAILURE(readyToGo(road));
      const size_t asked = step.asked();
      step.hold();
      ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
      ASSERT_TRUE(systest::waitFor([&] { return step.asked() > asked; }, 60s)) << road.appLog();
      const auto began = std::chrono::steady_clock::now();
      if (quit) {
        ASSERT_TRUE(
            d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
        ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
        ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
      } else {
        ASSERT_EQ(::kill(road.appPid(), SIGTERM), 0);
      }
      d.close();
      End end;
      end.limit = 90s;
      end.then = [&] {
        older.setScript(kRules, {});
        older.setAnswer(kRules, tsl::gameRuleList(kFlowId));
        older.setScript(kLibrary, {});
        older.setFileScript(kFile, {});
        older.releaseSilent();
      };
      std::chrono::milliseconds took{};
      ASSERT_NO_FATAL_FAILURE(expectEndedCleanly(road, began, what, end, &took));
      // Not a speed target (the figures above are): a way out that waits the step out takes the
      // request's 15 s time-out or the download's 60 s.
      EXPECT_LT(took, 10s) << road.appLog();
    }
  }
}

// The application started again with `launcher` before its path (after ending the running one
// with the session's end), on the acceleration screen.
void restartAs(gui_e2e::Road& road, const std::vector<std::string>& launcher) {
  if (road.appRunning()) {
    const pid_t app = road.appPid();
    road.driver().close();
    if (app > 0) ::kill(app, SIGTERM);
    ASSERT_TRUE(road.waitApp(60s).has_value()) << road.appLog();
  }
  std::string why;
  ASSERT_TRUE(road.startApp(*gScene, gUid, gGid, &why, false, {}, launcher)) << why;
  ASSERT_NO_FATAL_FAILURE(readyToGo(road));
}

// Signal bits of a /proc/<pid>/status line ("SigIgn:", "SigCgt:"); 0 when unreadable.
uint64_t signalMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
  return 0;
}

constexpr uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

// Ctrl+C as a terminal sends it: to the job's whole process group, the program and whatever it
// started in that group (the loader while it reloads the filter). Just after "go" and while
// accelerating: the program ends with 0, the user still signed in, and nothing of the filter is
// left.
TEST_F(GuiE2EKext, CtrlCToTheWholeProcessGroup) {
  gui_e2e::Road& road = *gRoad;
  for (const bool accelerating : {false, true}) {
    const char* what = accelerating ? "Ctrl+C to the group while accelerating"
                                    : "Ctrl+C to the group just after go";
    SCOPED_TRACE(what);
    // A group of its own, as a terminal's job has.
    ASSERT_NO_FATAL_FAILURE(restartAs(road, {"/usr/bin/setsid"}));
    auto& d = road.driver();
    json r;
    const pid_t app = road.appPid();
    ASSERT_GT(app, 0);
    ASSERT_EQ(::getpgid(app), app);
    const size_t requestsBefore = road.account().requests().size();
    ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
    if (accelerating)
      ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-app, SIGINT), 0);
    d.close();
    ASSERT_NO_FATAL_FAILURE(expectEndedCleanly(road, sent, what));
    const auto requests = road.account().requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].path.find("/user/logout"), std::string::npos) << "signed out";
  }
}

// Started as a shell's background job, with SIGINT and SIGQUIT ignored, the program keeps them
// ignored while it runs and while it ends (after its loop): the terminal's keys end nothing, and
// the session's end still ends it with 0 with nothing of the filter left.
TEST_F(GuiE2EKext, ABackgroundJobKeepsTheTerminalKeysIgnored) {
  gui_e2e::Road& road = *gRoad;
  ASSERT_NO_FATAL_FAILURE(restartAs(road, {"/bin/sh", "-c", "\"$@\" & wait $!", "sh"}));
  auto& d = road.driver();
  json r;
  const pid_t app = road.appPid();
  ASSERT_GT(app, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, app, 0));
  ASSERT_GE(pidfd, 0);
  const uint64_t keys = bit(SIGINT) | bit(SIGQUIT);
  EXPECT_EQ(signalMask(app, "SigIgn:") & keys, keys);
  EXPECT_EQ(signalMask(app, "SigCgt:") & keys, 0u);
  EXPECT_NE(signalMask(app, "SigCgt:") & bit(SIGTERM), 0u);
  // Pressed while it runs: the start goes on to acceleration.
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0), 0);
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGQUIT, nullptr, 0), 0);
  ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
  // Pressed over and over from the session's end until the program has gone.
  std::atomic<bool> ended{false};
  std::thread keysPressed([&] {
    while (!ended && ::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0) == 0 &&
           ::syscall(SYS_pidfd_send_signal, pidfd, SIGQUIT, nullptr, 0) == 0)
      std::this_thread::sleep_for(1ms);
  });
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0), 0);
  d.close();
  End end;
  end.then = [&] {
    ended = true;
    keysPressed.join();
    ::close(pidfd);
  };
  expectEndedCleanly(road, sent, "background job, keys pressed through its end", end);
}

// Once the loop has ended, a way out that still waits (its last unload of the filter the
// start-up checks loaded, held on the loader's lock) ends at once on Ctrl+C: the program dies of
// it, as a terminal's user expects, and the loader it started still unloads once it gets the lock.
TEST_F(GuiE2EKext, CtrlCEndsAWayOutThatWaitsAfterTheLoop) {
  gui_e2e::Road& road = *gRoad;
  ASSERT_NO_FATAL_FAILURE(readyToGo(road));
  auto& d = road.driver();
  json r;
  const pid_t app = road.appPid();
  ASSERT_GT(app, 0);
  const std::string loader = road.libexecDir() + "/zandrel";
  ASSERT_TRUE(gui_e2e::pidsOf(loader).empty());
  ASSERT_FALSE(gui_e2e::pidsOf(road.libexecDir() + "/tamseld").empty());
  // The loader's lock, taken as a load or unload of another program holds it.
  const std::string lockPath = std::string(kRunDir) + "/zandrel.lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto releaseLock = [&, released = false]() mutable {
    if (std::exchange(released, true)) return;
    ::unlink(lockPath.c_str());
    ::close(lock);
  };
  // Nothing runs: the quit ends the loop at once, and the last unload waits on the lock.
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
  ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
  d.close();
  const bool waiting = systest::waitFor([&] { return !gui_e2e::pidsOf(loader).empty(); }, 20s);
  const auto sent = std::chrono::steady_clock::now();
  if (waiting) ::kill(app, SIGINT);
  if (!waiting) releaseLock();
  ASSERT_TRUE(waiting) << road.appLog();
  End end;
  end.status = 128 + SIGINT;
  end.then = releaseLock;
  std::chrono::milliseconds took{};
  ASSERT_NO_FATAL_FAILURE(
      expectEndedCleanly(road, sent, "Ctrl+C while the last unload waits on the lock", end, &took));
  // Not a speed target: a way out that waits the lock out takes its 30 s.
  EXPECT_LT(took, 10s) << road.appLog();
}

// The loader's lock, taken as a load or unload of another program holds it, for at most `hold`
// or until let go; the file is taken away as the loader does when it ends.
class HeldLoaderLock {
 public:
  explicit HeldLoaderLock(std::chrono::seconds hold) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) return;
    taken_ = true;
    timer_ = std::thread([this, hold] {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, hold, [this] { return letGo_; });
      ::unlink(path_.c_str());
      ::close(fd_);
    });
  }
  ~HeldLoaderLock() { letGo(); }
  bool taken() const { return taken_; }
  void letGo() {
    {
      std::lock_guard lock(mutex_);
      letGo_ = true;
    }
    changed_.notify_all();
    if (timer_.joinable()) timer_.join();
  }

 private:
  const std::string path_ = std::string(kRunDir) + "/zandrel.lock";
  int fd_ = -1;
  bool taken_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool letGo_ = false;
  std::thread timer_;
};

// The loader's lock held for 20 s by another program's load or unload. Each way out while a
// loader call of the program waits on it (the session's end, a quit answered "yes", during a
// start, whose reload waits, and while accelerating, whose stop waits) ends the program with 0
// within seconds, the loader call left to end by itself; a second Ctrl+C while the way out waits
// ends the program at once. Once the lock is free and the loader has ended, nothing of the filter
// is left.
TEST_F(GuiE2EKext, WaysOutWhileTheLoadersLockIsHeld) {
  gui_e2e::Road& road = *gRoad;
  enum class Way { Term, Quit, CtrlCTwice };
  const struct {
    const char* name;
    Way way;
    bool accelerating;
  } rows[] = {{"SIGTERM during a start, the lock held", Way::Term, false},
              {"Ctrl+Q during a start, the lock held", Way::Quit, false},
              {"SIGTERM while accelerating, the lock held", Way::Term, true},
              {"Ctrl+Q while accelerating, the lock held", Way::Quit, true},
              {"Ctrl+C twice during a start, the lock held", Way::CtrlCTwice, false}};
  const std::string loader = road.libexecDir() + "/zandrel";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(readyToGo(road));
    auto& d = road.driver();
    json r;
    const pid_t app = road.appPid();
    ASSERT_GT(app, 0);
    std::optional<HeldLoaderLock> lock;
    if (row.accelerating) {
      ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
      ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
    }
    lock.emplace(20s);
    ASSERT_TRUE(lock->taken());
    if (!row.accelerating) ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
    // Ctrl+Q is asked first; the loader call waits once the answer is in.
    if (row.way == Way::Quit) {
      ASSERT_TRUE(
          d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
      ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
    }
    if (!row.accelerating)
      ASSERT_TRUE(systest::waitFor([&] { return !gui_e2e::pidsOf(loader).empty(); }, 30s))
          << road.appLog();
    const auto since = std::chrono::steady_clock::now();
    End end;
    switch (row.way) {
      case Way::Term:
        ASSERT_EQ(::kill(app, SIGTERM), 0);
        break;
      case Way::Quit:
        ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
        break;
      case Way::CtrlCTwice:
        ASSERT_EQ(::kill(app, SIGINT), 0);
        // The way out has begun once the program no longer catches the key.
        ASSERT_TRUE(
            systest::waitFor([&] { return (signalMask(app, "SigCgt:") & bit(SIGINT)) == 0; }, 10s));
        ASSERT_EQ(::kill(app, SIGINT), 0);
        end.status = 128 + SIGINT;
        break;
    }
    d.close();
    end.then = [&] { lock.reset(); };
    std::chrono::milliseconds took{};
    ASSERT_NO_FATAL_FAILURE(expectEndedCleanly(road, since, row.name, end, &took));
    EXPECT_LT(took, 6s) << road.appLog();
  }
}

// The loader's lock held from before the start by another program's load or unload: the start-up
// checks' reload waits on it, and after 2 s a notice says the program waits for the engine. The
// session's end or Ctrl+C then ends the program with 0 within seconds, the checks' loader call
// left to end by itself; once the lock is free and the loader has ended, nothing of the filter is
// left.
TEST_F(GuiE2EKext, AWayOutDuringTheStartUpChecksHeldOnTheLoadersLock) {
  gui_e2e::Road& road = *gRoad;
  const std::string loader = road.libexecDir() + "/zandrel";
  const struct {
    const char* name;
    int signal;
  } rows[] = {{"SIGTERM during the start-up checks, the lock held", SIGTERM},
              {"Ctrl+C during the start-up checks, the lock held", SIGINT}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (road.appRunning()) {
      const pid_t running = road.appPid();
      ASSERT_GT(running, 0);
      ASSERT_EQ(::kill(running, SIGTERM), 0);
      ASSERT_TRUE(road.waitApp(60s).has_value()) << road.appLog();
    }
    road.driver().close();
    ASSERT_TRUE(systest::waitFor([&] { return gui_e2e::pidsOf(loader).empty(); }, 30s));
    std::optional<HeldLoaderLock> lock;
    lock.emplace(20s);
    ASSERT_TRUE(lock->taken());
    std::string why;
    ASSERT_TRUE(road.startApp(*gScene, gUid, gGid, &why)) << why;
    auto& d = road.driver();
    json r;
    ASSERT_TRUE(systest::waitFor([&] { return !gui_e2e::pidsOf(loader).empty(); }, 30s))
        << road.appLog();
    // The notice, on screen while the wait goes on (the driver answers through its pumping).
    ASSERT_TRUE(d.wait(".QMessageBox", "visible", 15000, &r)) << r << road.appLog();
    const pid_t app = road.appPid();
    ASSERT_GT(app, 0);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app, row.signal), 0);
    d.close();
    End end;
    end.then = [&] { lock.reset(); };
    std::chrono::milliseconds took{};
    ASSERT_NO_FATAL_FAILURE(expectEndedCleanly(road, since, row.name, end, &took));
    EXPECT_LT(took, 6s) << road.appLog();
    EXPECT_NE(road.appLog().find("ended by a signal during the start-up checks"), std::string::npos)
        << road.appLog();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static tsl::Scene scene;
  static gui_e2e::Road road(gui_e2e::Road::Mode::Kext, GUI_E2E_BUILD_DIR);
  std::unique_ptr<systest::Netns::Enter> inside;
  gWhyNot = gui_e2e::Road::skipReason();
  // GUI_E2E_APP_USER runs it as another user (root: root's filter, in the same run folder).
  const char* named = std::getenv("GUI_E2E_APP_USER");
  const std::string who = named && *named ? named : "nobody";
  const passwd* user = ::getpwnam(who.c_str());
  if (gWhyNot.empty() && !user) gWhyNot = "no user '" + who + "'";
  const bool canRun = gWhyNot.empty();
  std::string why;
  if (gWhyNot.empty() && !road.install(&why)) gWhyNot = why;
  if (gWhyNot.empty()) {
    scene.useInstalledDaemons(road.libexecDir(), kRunDir);
    if (!scene.setUp(&why)) gWhyNot = "scene: " + why;
  }
  if (gWhyNot.empty()) {
    inside = std::make_unique<systest::Netns::Enter>(scene.cli());
    if (!inside->entered()) gWhyNot = "cannot enter the client namespace";
  }
  if (gWhyNot.empty()) {
    if (!road.startStandins(scene, tsl::gameRuleList(kFlowId), &why)) gWhyNot = why;
  }
  if (gWhyNot.empty()) {
    road.account().scriptPayloads("/q5client/rule/get-exit-set", {lineList()});
    // The start-up parameters of the sample answers, with a minimal version this build meets (the
    // sample's text would ask for an update).
    json startup = road.account().answer("/q5client/parameters/startup", json::object());
    if (startup.contains("data") && startup["data"].is_object())
      startup["data"]["minimal_version"] = "1.0.0";
    road.account().scriptAnswers("/q5client/parameters/startup", {startup});
    // The shop sells two of the store's packages, the dearer first.
    road.account().setProductIdentifiers({"cn.gelmoras.pkg.season", "cn.gelmoras.pkg.month"});
    if (!road.startApp(scene, user->pw_uid, user->pw_gid, &why)) gWhyNot = why;
  }
  bool setUpFailed = false;
  if (gWhyNot.empty()) {
    gUid = user->pw_uid;
    gGid = user->pw_gid;
    gScene = &scene;
    gRoad = &road;
  } else if (canRun) {
    // Root with every tool: a failed set-up is a failure, not a skip.
    std::fprintf(stderr, "set-up failed: %s\n", gWhyNot.c_str());
    setUpFailed = true;
  }
  const int result = setUpFailed ? 1 : RUN_ALL_TESTS();
  inside.reset();
  return result;
}
