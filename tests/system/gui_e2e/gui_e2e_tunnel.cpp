// The user's road on the installed application in tunnel mode (the other mode's program installed
// as bin/gelmora), driven through its test driver: sign-in, the line choice, a start that brings
// up the installation's tunnel daemon and carries a listed game's traffic through the relay, and
// a stop that leaves no daemon, device, rule or route, and the session's end while accelerating
// and while a start waits for its daemon, and a quit answered "yes" during a start, which stop the
// same way, keep the user signed in and leave no filter either, as Ctrl+C (SIGINT) does during a
// start and while accelerating; a daemon held through the end ends by itself; a quit answered "yes"
// while accelerating, with the daemon or the sign-out held, ends in seconds signed out. The
// application runs as root (an ordinary user would need an administrator's consent for the
// daemon), in a mount namespace whose /etc is an overlay, so the daemon's resolver changes stay
// there.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "GuiRoad.h"
#include "PromptStandIn.h"
#include "standin/AccountServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::auth::testing::goneWithin;
using platform::auth::testing::PromptStandIn;

namespace {

tsl::Scene* gScene = nullptr;
gui_e2e::Road* gRoad = nullptr;
std::string gWhyNot;

constexpr int kFlowId = 4242;
const char kMail[] = "tunnel@gelmora.test";
const char kPassword[] = "tunnel-pass-1234";

// The line service's answer: one country, one open node.
json lineList() {
  json group = {{"country", "Japan"}, {"country_id", 1}, {"national_flag", ""}};
  json node = {{"area_id", 12},   {"city", "Tokyo"}, {"country", "Japan"},
               {"country_id", 1}, {"lock", ""},      {"national_flag", ""}};
  return {{"group", json::array({group})}, {"list", json::array({node})}};
}

json speedStartInfo() {
  return {{"flow_id", kFlowId},
          {"entrance", {{{"ip", tsl::kEntranceIP}, {"ports", {tsl::kEntrancePort}}}}},
          {"exists", {{{"addr", "3-7"}, {"nat", "10.0.0.7"}}}},
          {"rules",
           {{{"id", 11},
             {"traffic_level", 1},
             {"group_name", "game"},
             {"exits", {{{"addr", "3-7"}, {"nat", "10.0.0.7"}}}},
             {"process", {"*"}},
             {"port", {"*"}},
             {"protocol", {"udp"}},
             {"destination_ip_domain", {tsl::kEchoIP}}}}}};
}

std::string probe(const std::string& png, int x, int y, uint32_t rgb) {
  std::string seen;
  if (gui_e2e::pixelNear(png, x, y, rgb, 6, &seen)) return "";
  char want[8];
  std::snprintf(want, sizeof want, "%06x", rgb);
  return png + " at " + std::to_string(x) + "," + std::to_string(y) + ": " + seen + " not #" + want;
}

// What is left of the tunnel in the client namespace ("" when nothing).
std::string tunnelLeft() {
  std::string left;
  const auto& cli = gScene->cli();
  if (cli.sh("ip -o link show | grep -q gvtun").ok()) left += "device ";
  if (cli.sh("ip rule show | grep -qE '^3276[0-2]:'").ok()) left += "rules ";
  if (cli.sh("ip route show table all | grep -q gvtun").ok()) left += "routes ";
  // The filter's own chains (the program entry loads it in both modes) are not the tunnel's.
  const auto marks = cli.sh("iptables-save -t mangle 2>/dev/null | grep CONNMARK | grep -v TAMSEL");
  if (!marks.output.empty()) left += "marks(" + marks.output + ") ";
  if (!gui_e2e::pidsOf(gRoad->libexecDir() + "/galvent-tunnel").empty()) left += "daemon ";
  return left;
}

// What is left of the filter the program entry loads ("" when nothing): its daemon and its table.
std::string filterLeft() {
  std::string left;
  if (!gui_e2e::pidsOf(gRoad->libexecDir() + "/tamseld").empty()) left += "tamseld ";
  if (gScene->cli().sh("nft list ruleset 2>/dev/null | grep -q tamsel").ok()) left += "table ";
  return left;
}

// Signs in from the login screen as the road's account: the acceleration screen shows. Typed,
// unless `mayBeRestored` (a start whose stored session signs in by itself).
void signIn(gui_e2e::Road& road, bool mayBeRestored = false) {
  ASSERT_TRUE(road.driver().signIn(kMail, kPassword, "loginButton", 30000, mayBeRestored))
      << road.appLog();
}

class GuiE2ETunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gRoad) GTEST_SKIP() << gWhyNot;
  }
};

TEST_F(GuiE2ETunnel, SignInLineGoStop) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  json r;
  ASSERT_TRUE(d.wait(".TsWindow/.OXLoginViewController", "visible", 60000, &r))
      << r << road.appLog();
  ASSERT_NO_FATAL_FAILURE(signIn(road));

  // The first open node is the line once the list arrives; the line choice shows it.
  ASSERT_TRUE(systest::waitFor(
      [&] {
        auto t = d.text(".TsAccelerateViewController/lineLabel");
        return t && t->find("Japan-Tokyo") != std::string::npos;
      },
      20s))
      << d.text("lineLabel").value_or("?");
  ASSERT_TRUE(d.click("lineButton"));
  ASSERT_TRUE(d.wait(".HLChooseLineVC/lineCell0", "visible", 20000, &r)) << r << road.appLog();
  ASSERT_TRUE(d.click(".HLChooseLineVC/lineCell0"));
  ASSERT_TRUE(d.cmd({{"cmd", "close"}, {"path", ".HLChooseLineVC"}})["ok"]);
  ASSERT_TRUE(d.wait(".HLChooseLineVC", "hidden", 10000, &r)) << r;

  ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
  ASSERT_TRUE(systest::waitFor(
      [&] { return d.text("percentLabel").value_or("").find("100") != std::string::npos; }, 10s))
      << d.text("percentLabel").value_or("?");
  // The installation's daemon runs and its device is up.
  EXPECT_TRUE(systest::waitFor(
      [&] {
        return !gui_e2e::pidsOf(road.libexecDir() + "/galvent-tunnel").empty() &&
               gScene->cli().sh("ip -o link show | grep -q gvtun").ok();
      },
      20s))
      << road.appLog();
  const std::string accelerated = road.screenshot("05-accelerated.png");
  EXPECT_EQ(probe(accelerated, 10, 450, 0x1A1727), "");
  EXPECT_GT(gui_e2e::pixelsOff(accelerated, 460, 255, 140, 30, 0x1B192A, 40), 20);

  // The game's echo goes through the tunnel: the relay records it. The listed group measures its
  // entrances for a few seconds after the tunnel is up and its packets go the direct way until
  // then, so the game runs again (a new flow each time) until one is carried.
  const std::string echo = std::string(tsl::kEchoIP) + ":" + std::to_string(tsl::kUdpEchoPort);
  size_t out = 0;
  int runs = 0;
  std::string seen;
  const bool carried = systest::waitFor(
      [&] {
        ++runs;
        auto game = gScene->game("tslgame", {"--udp", echo});
        EXPECT_EQ(game.status, 0) << game.output;
        out = 0;
        seen.clear();
        for (const auto& f : gScene->relayFrames()) {
          auto inner = tsl::innerOf(f);
          seen += std::to_string(f.type) + (f.incoming ? "in" : "out") + ":" +
                  (inner ? inner->dst : "-") + " ";
          out += f.incoming && inner && inner->dst == tsl::kEchoIP &&
                 inner->dstPort == tsl::kUdpEchoPort;
        }
        return out >= 1;
      },
      15s);
  EXPECT_TRUE(carried) << runs << " runs; frames: " << seen;

  ASSERT_TRUE(d.click("goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 10000, &r, "Start")) << r;
  EXPECT_TRUE(systest::waitFor([] { return tunnelLeft().empty(); }, 20s)) << tunnelLeft();

  // The session ends while accelerating (SIGTERM): the tunnel stops, the program ends with 0 and
  // the user stays signed in: no sign-out reaches the service.
  ASSERT_TRUE(d.click("goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
  const pid_t app = road.appPid();
  ASSERT_GT(app, 0);
  d.close();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(app, SIGTERM);
  const auto status = road.waitApp(60s);
  ASSERT_TRUE(status.has_value()) << road.appLog();
  std::printf("SIGTERM while accelerating to the end: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - sent)
                                         .count()));
  EXPECT_EQ(*status, 0) << road.appLog();
  EXPECT_TRUE(systest::waitFor([] { return tunnelLeft().empty(); }, 20s)) << tunnelLeft();
  // The filter the program entry loaded went with the app.
  EXPECT_EQ(filterLeft(), "");
  for (const auto& seen : road.account().requests())
    EXPECT_EQ(seen.path.find("/user/logout"), std::string::npos) << "signed out at the end";
}

// The application on the acceleration screen, signed in, with its line; `app` its process.
void readyToGo(gui_e2e::Road& road, pid_t* app) {
  auto& d = road.driver();
  if (!road.appRunning()) {
    std::string why;
    ASSERT_TRUE(road.startApp(*gScene, 0, 0, &why, true)) << why;
  }
  ASSERT_TRUE(systest::waitFor(
      [&] {
        return d.visible(".TsAccelerateViewController/goButton") ||
               d.visible(".TsWindow/.OXLoginViewController");
      },
      60s))
      << road.appLog();
  if (!d.visible(".TsAccelerateViewController/goButton")) {
    ASSERT_NO_FATAL_FAILURE(signIn(road, true));
  }
  ASSERT_TRUE(systest::waitFor(
      [&] {
        return d.text(".TsAccelerateViewController/lineLabel").value_or("").find("Japan-Tokyo") !=
               std::string::npos;
      },
      20s));
  ASSERT_TRUE(tunnelLeft().empty()) << tunnelLeft();
  *app = road.appPid();
  ASSERT_GT(*app, 0);
}

// Ready, then "go" pressed, until the screen says acceleration is on.
void accelerating(gui_e2e::Road& road, pid_t* app) {
  ASSERT_NO_FATAL_FAILURE(readyToGo(road, app));
  auto& d = road.driver();
  json r;
  ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
}

// "go" pressed, until the tunnel daemon the start launches appears.
void goUntilTheDaemonAppears(gui_e2e::Road& road) {
  const std::string daemon = road.libexecDir() + "/galvent-tunnel";
  ASSERT_TRUE(road.driver().click(".TsAccelerateViewController/goButton"));
  ASSERT_TRUE(systest::waitFor([&] { return !gui_e2e::pidsOf(daemon).empty(); }, 30s))
      << road.appLog();
}

// The program ends with 0 after `since` (`what` it ended on; how long it took in *took), nothing
// of the tunnel or the filter is left, and the user was not signed out by the requests after the
// first `requestsBefore`.
void expectEndedCleanly(gui_e2e::Road& road, std::chrono::steady_clock::time_point since,
                        const char* what, size_t requestsBefore = 0,
                        std::chrono::milliseconds* took = nullptr) {
  const auto status = road.waitApp(60s);
  ASSERT_TRUE(status.has_value()) << road.appLog();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  if (took) *took = std::chrono::milliseconds(ms);
  // A daemon told to stop ends by itself, later on a busy machine: what is still there 20 s after
  // the program's end was left.
  systest::waitFor([] { return tunnelLeft().empty(); }, 20s);
  const std::string left = tunnelLeft();
  std::printf("%s: status %d, %lld ms to the end, left: %s\n", what, *status,
              static_cast<long long>(ms), left.empty() ? "nothing" : left.c_str());
  EXPECT_EQ(*status, 0) << road.appLog();
  EXPECT_EQ(left, "");
  EXPECT_EQ(filterLeft(), "");
  const auto requests = road.account().requests();
  for (size_t i = requestsBefore; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].path.find("/user/logout"), std::string::npos) << "signed out at the end";
}

// The session ends the moment a start has launched the tunnel daemon, while the start waits for
// it: the program ends with 0 once what was starting has been stopped, and nothing of the tunnel
// or the filter is left.
TEST_F(GuiE2ETunnel, SessionEndDuringAStart) {
  gui_e2e::Road& road = *gRoad;
  pid_t app = 0;
  ASSERT_NO_FATAL_FAILURE(readyToGo(road, &app));
  ASSERT_NO_FATAL_FAILURE(goUntilTheDaemonAppears(road));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(app, SIGTERM);
  road.driver().close();
  expectEndedCleanly(road, sent, "SIGTERM as the daemon appeared");
}

// Ctrl+C in the terminal that started the program (SIGINT) takes the session end's road at every
// point of a start and while accelerating: in the engine's first second (the start not yet past
// its delay), as the daemon the start launched appears, and while accelerating, pressed twice.
// The program ends with 0, nothing of the tunnel or the filter is left, the user stays signed in.
TEST_F(GuiE2ETunnel, CtrlCDuringAStartAndWhileAccelerating) {
  gui_e2e::Road& road = *gRoad;
  enum class When { FirstSecond, DaemonAppears, Accelerating };
  const struct {
    const char* name;
    When when;
  } rows[] = {{"Ctrl+C in the engine's first second", When::FirstSecond},
              {"Ctrl+C as the daemon appeared", When::DaemonAppears},
              {"Ctrl+C twice while accelerating", When::Accelerating}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& d = road.driver();
    json r;
    pid_t app = 0;
    ASSERT_NO_FATAL_FAILURE(readyToGo(road, &app));
    const size_t requestsBefore = road.account().requests().size();
    if (row.when == When::DaemonAppears) {
      ASSERT_NO_FATAL_FAILURE(goUntilTheDaemonAppears(road));
    } else {
      ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
    }
    if (row.when == When::Accelerating)
      ASSERT_TRUE(d.wait("goButton", "text", 60000, &r, "Stop")) << r << road.appLog();
    const auto sent = std::chrono::steady_clock::now();
    ::kill(app, SIGINT);
    if (row.when == When::Accelerating) ::kill(app, SIGINT);
    d.close();
    expectEndedCleanly(road, sent, row.name, requestsBefore);
  }
}

// Killed while accelerating, the program runs none of its last steps: the tunnel daemon it
// started ends with it all the same (it watches the program's process), and the filter the
// program entry loaded goes too. Nothing of either is left 15 s after the end.
TEST_F(GuiE2ETunnel, NothingOutlivesAKill) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  pid_t app = 0;
  ASSERT_NO_FATAL_FAILURE(accelerating(road, &app));
  ASSERT_FALSE(gui_e2e::pidsOf(road.libexecDir() + "/galvent-tunnel").empty());
  ::kill(app, SIGKILL);
  d.close();
  const auto status = road.waitApp(60s);
  ASSERT_TRUE(status.has_value()) << road.appLog();
  EXPECT_EQ(*status, 128 + SIGKILL);
  const auto ended = std::chrono::steady_clock::now();
  const bool gone =
      systest::waitFor([] { return tunnelLeft().empty() && filterLeft().empty(); }, 15s);
  std::printf("SIGKILL while accelerating: gone %lld ms after the end, left: %s%s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - ended)
                                         .count()),
              gone ? "nothing" : tunnelLeft().c_str(), gone ? "" : filterLeft().c_str());
  EXPECT_TRUE(gone) << tunnelLeft() << filterLeft();
}

// The processes of the installation's tunnel daemon (with its guardian) held or let go.
void signalDaemon(gui_e2e::Road& road, int signal) {
  for (pid_t pid : gui_e2e::pidsOf(road.libexecDir() + "/galvent-tunnel")) ::kill(pid, signal);
}

// Ctrl+Q answered with the alert's first button while a start waits for the daemon it launched
// (held stopped as it appears, so the start cannot be through first, and let go once the answer
// is given): the program stops what is starting and ends with 0, the user still signed in, and
// nothing of the tunnel or the filter is left.
TEST_F(GuiE2ETunnel, QuitDuringAStart) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  pid_t app = 0;
  ASSERT_NO_FATAL_FAILURE(readyToGo(road, &app));
  const size_t requestsBefore = road.account().requests().size();
  json r;
  ASSERT_NO_FATAL_FAILURE(goUntilTheDaemonAppears(road));
  signalDaemon(road, SIGSTOP);
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
  ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
  ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
  const auto answered = std::chrono::steady_clock::now();
  signalDaemon(road, SIGCONT);
  d.close();
  expectEndedCleanly(road, answered, "quit answered during a start", requestsBefore);
}

// Whether the application's defaults still hold a stored session (a sign-in).
bool storedSession(gui_e2e::Road& road) {
  return systest::sh("grep -rqsE '\"sessionData\" *: *\"' '" + (road.home() / "config").string() +
                     "'")
      .ok();
}

// Ctrl+Q answered "yes" while accelerating, with the tunnel daemon held stopped or the service
// holding the sign-out request: the program ends with 0 within seconds (the quit's stop waits for
// the daemon and the service at most its close limit), the user signed out on this side all the
// same, and once the daemon is let go nothing of the tunnel or the filter is left.
TEST_F(GuiE2ETunnel, QuitWhileAcceleratingWithTheDaemonOrTheSignOutHeld) {
  gui_e2e::Road& road = *gRoad;
  const struct {
    const char* name;
    bool daemonHeld, signOutHeld;
  } rows[] = {{"Ctrl+Q while accelerating, the daemon held", true, false},
              {"Ctrl+Q while accelerating, the sign-out held", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& d = road.driver();
    json r;
    pid_t app = 0;
    ASSERT_NO_FATAL_FAILURE(accelerating(road, &app));
    ASSERT_TRUE(storedSession(road));
    const size_t requestsBefore = road.account().requests().size();
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    if (row.signOutHeld) {
      road.account().setRequestObserver([released](const standin::account::SeenRequest& seen) {
        if (seen.path.find("/user/logout") != std::string::npos)
          released.wait_for(std::chrono::seconds(60));
      });
    }
    if (row.daemonHeld) signalDaemon(road, SIGSTOP);
    ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
    ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r;
    ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
    const auto answered = std::chrono::steady_clock::now();
    d.close();
    const auto status = road.waitApp(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - answered);
    if (row.daemonHeld) signalDaemon(road, SIGCONT);
    letGo.set_value();
    road.account().setRequestObserver(nullptr);
    ASSERT_TRUE(status.has_value()) << road.appLog();
    systest::waitFor([] { return tunnelLeft().empty(); }, 20s);
    const std::string left = tunnelLeft();
    std::printf("%s: status %d, %lld ms to the end, left: %s\n", row.name, *status,
                static_cast<long long>(took.count()), left.empty() ? "nothing" : left.c_str());
    EXPECT_EQ(*status, 0) << road.appLog();
    EXPECT_LT(took, 6s) << road.appLog();
    EXPECT_EQ(left, "");
    EXPECT_EQ(filterLeft(), "");
    std::string sent;
    const auto requests = road.account().requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) sent += requests[i].path + " ";
    EXPECT_NE(sent.find("/user/logout"), std::string::npos) << "no sign-out sent: " << sent;
    EXPECT_FALSE(storedSession(road)) << "still signed in after the quit\n" << road.appLog();
  }
}

// The daemon launched by a start is held stopped as it appears and the session ends: the program
// waits for its socket no longer than an answer and ends with 0; the daemon, let go once the
// program has gone, finds its app ended and ends by itself, leaving nothing.
TEST_F(GuiE2ETunnel, SessionEndWhileTheDaemonIsHeld) {
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  pid_t app = 0;
  ASSERT_NO_FATAL_FAILURE(readyToGo(road, &app));
  ASSERT_NO_FATAL_FAILURE(goUntilTheDaemonAppears(road));
  signalDaemon(road, SIGSTOP);
  const auto sent = std::chrono::steady_clock::now();
  ::kill(app, SIGTERM);
  d.close();
  const auto status = road.waitApp(60s);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
          .count();
  signalDaemon(road, SIGCONT);
  ASSERT_TRUE(status.has_value()) << road.appLog();
  // At once once it runs again; its launch window (15 s) is the safety net, with room for a
  // loaded machine.
  const bool cleared = systest::waitFor([] { return tunnelLeft().empty(); }, 60s);
  std::printf("SIGTERM with the daemon held: status %d, %lld ms to the end, left after: %s\n",
              *status, static_cast<long long>(ms), cleared ? "nothing" : tunnelLeft().c_str());
  EXPECT_EQ(*status, 0) << road.appLog();
  EXPECT_TRUE(cleared) << tunnelLeft();
  EXPECT_EQ(filterLeft(), "");
}

// The password prompt nobody answers. The application runs as an ordinary user, whose start asks
// for root rights through the elevator: here a stand-in bind-mounted over /usr/bin/pkexec that
// keeps the real one's contract while its dialog is up (it holds the runner's channel and never
// lets the runner say "ready"). Each way out while it is up (the session's end, Ctrl+C, Ctrl+Q
// answered "yes", the window's close, which without a tray on this display is the tray's quit)
// calls the prompt off and ends the program with 0 within seconds, leaving nothing of the
// tunnel, the filter or the prompt; the user stays signed in.
TEST_F(GuiE2ETunnel, EveryWayOutDuringThePasswordPrompt) {
  const passwd* user = ::getpwnam("nobody");
  if (!user) GTEST_SKIP() << "no user 'nobody'";
  gui_e2e::Road& road = *gRoad;
  auto& d = road.driver();
  // Run as the user: it reports in the user's home.
  PromptStandIn prompt((road.work() / "elevator").string(), (road.home() / "prompt").string());
  enum class Way { Term, Int, Quit, WindowClose };
  const struct {
    const char* name;
    Way way;
  } rows[] = {{"SIGTERM during the password prompt", Way::Term},
              {"Ctrl+C during the password prompt", Way::Int},
              {"Ctrl+Q answered during the password prompt", Way::Quit},
              {"the window closed during the password prompt", Way::WindowClose}};
  pid_t app = 0;  // the last row's application
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (road.appRunning()) {
      // Root's, started before the rows, asked while the driver is still connected.
      const pid_t running = app > 0 ? app : road.appPid();
      ASSERT_GT(running, 0);
      ::kill(running, SIGTERM);
      ASSERT_TRUE(road.waitApp(60s).has_value()) << road.appLog();
    }
    std::string why;
    prompt.forget();
    ASSERT_TRUE(road.startApp(*gScene, user->pw_uid, user->pw_gid, &why, true, prompt.path()))
        << why;
    ASSERT_NO_FATAL_FAILURE(readyToGo(road, &app));
    const size_t requestsBefore = road.account().requests().size();
    json r;
    ASSERT_TRUE(d.click(".TsAccelerateViewController/goButton"));
    ASSERT_TRUE(prompt.waitUp(30s)) << road.appLog();
    EXPECT_EQ(prompt.asked(), road.libexecDir() + "/gelmora-auth-runner");
    std::chrono::steady_clock::time_point since;
    switch (row.way) {
      case Way::Term:
      case Way::Int:
        since = std::chrono::steady_clock::now();
        ::kill(app, row.way == Way::Term ? SIGTERM : SIGINT);
        break;
      case Way::Quit:
      case Way::WindowClose:
        if (row.way == Way::Quit) {
          ASSERT_TRUE(
              d.cmd({{"cmd", "key"}, {"path", ".TsWindow"}, {"key", "Q"}, {"ctrl", true}})["ok"]);
        } else {
          ASSERT_TRUE(d.cmd({{"cmd", "wm_close"}, {"path", ".TsWindow"}})["ok"]);
        }
        ASSERT_TRUE(d.wait(".QMessageBox", "visible", 10000, &r)) << r << road.appLog();
        ASSERT_TRUE(d.cmd({{"cmd", "key"}, {"path", ".QMessageBox"}, {"key", "Return"}})["ok"]);
        since = std::chrono::steady_clock::now();
        break;
    }
    d.close();
    std::chrono::milliseconds took{};
    ASSERT_NO_FATAL_FAILURE(expectEndedCleanly(road, since, row.name, requestsBefore, &took));
    // A prompt left waiting would hold the end for as long as nobody answers: the bound here
    // only tells that apart from a loaded machine's end.
    EXPECT_LT(took, 15s) << road.appLog();
    EXPECT_TRUE(goneWithin(prompt.pid(), 0s)) << "the prompt is still up";
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static tsl::Scene scene;
  static gui_e2e::Road road(gui_e2e::Road::Mode::Tunnel, GUI_E2E_BUILD_DIR);
  std::unique_ptr<systest::Netns::Enter> inside;
  gWhyNot = gui_e2e::Road::skipReason();
  if (gWhyNot.empty() &&
      !fs::exists(std::string(GUI_E2E_BUILD_DIR) + "/gelmora/gelmora-tunnel-mode"))
    gWhyNot = "this build has no tunnel-mode program";
  const bool canRun = gWhyNot.empty();
  std::string why;
  if (gWhyNot.empty() && !road.install(&why)) gWhyNot = why;
  if (gWhyNot.empty()) {
    if (!scene.setUp(&why)) gWhyNot = "scene: " + why;
  }
  if (gWhyNot.empty()) {
    inside = std::make_unique<systest::Netns::Enter>(scene.cli());
    if (!inside->entered()) gWhyNot = "cannot enter the client namespace";
  }
  // The rule list as both services would answer it (the front passes each form to its own).
  const json rules = {{"code", 0}, {"info", "ok"}, {"data", speedStartInfo()}};
  if (gWhyNot.empty() && !road.startStandins(scene, rules, &why)) gWhyNot = why;
  if (gWhyNot.empty()) {
    standin::account::Account a;
    a.email = a.username = kMail;
    a.password = kPassword;
    a.online = true;
    road.account().addAccount(a);
    road.account().setRuleList(speedStartInfo());
    road.account().scriptPayloads("/q5client/rule/get-exit-set", {lineList()});
    if (!road.startApp(scene, 0, 0, &why, true)) gWhyNot = why;
  }
  bool setUpFailed = false;
  if (gWhyNot.empty()) {
    gScene = &scene;
    gRoad = &road;
  } else if (canRun) {
    std::fprintf(stderr, "set-up failed: %s\n", gWhyNot.c_str());
    setUpFailed = true;
  }
  const int result = setUpFailed ? 1 : RUN_ALL_TESTS();
  inside.reset();
  return result;
}
