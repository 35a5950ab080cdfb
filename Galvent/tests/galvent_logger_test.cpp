/*
 * Tests GVLogger. Option flags decide which kinds of lines reach the installed logger, and
 * switching logEnable off removes the logger entirely. The exit reason is written to
 * containerRoot/groupIdentifier/errorFile and is not written when a name is missing or climbs out
 * of the folder. The tests also check that an uncaught exception records its text, that logging
 * from threads survives process exit, and that the spd logger and the rule and packet helpers
 * render text as given. LoggingScope captures lines as a level letter, a space and the text.
 * ContainerDir gives each test a fresh temp root and restores default options afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Brevant/Brevant.h"
#include "Galvent/Logger/GVSpdLogger.h"
#include "Mazzle/MZIPv4Packet.h"
#include "TestLogger.h"

namespace fs = std::filesystem;

namespace {
// Reads the whole file; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ContainerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("galvent-logger-" + std::to_string(::getpid()));
    // Clears leftovers from an earlier run with the same pid, since a test checks that the root
    // stays empty.
    fs::remove_all(root_);
    fs::create_directories(root_);
    GVLogger::setContainerRoot(root_);
  }
  void TearDown() override {
    // Restores defaults rather than null, so later tests in the process still find options.
    GVTunnelOptions::setCurrentOptions(
        std::make_shared<const GVTunnelOptions>(GVTunnelOptions::defaultOptions()));
    fs::remove_all(root_);
  }
  // Starts from defaults with groupIdentifier "group.test", then applies the test's edit.
  void useOptions(std::function<void(GVTunnelOptions&)> edit) {
    auto o = GVTunnelOptions::defaultOptions();
    o.groupIdentifier = "group.test";
    edit(o);
    GVTunnelOptions::setCurrentOptions(std::make_shared<const GVTunnelOptions>(o));
  }
  fs::path root_;
};
}  // namespace

TEST(GVLoggerGating, FlagsSwitchKindsOfLines) {
  using Edit = void (*)(GVTunnelOptions&);
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> expected;
  } cases[] = {
      {"all on",
       [](GVTunnelOptions&) {},
       {"I +D a.com", "I +W game|1.2.3.4|80|udp", "I +B x", "I out", "I in \nnote", "I fg hb",
        "I fg resp", "E plain"}},
      {"logEnable off", [](GVTunnelOptions& o) { o.logEnable = false; }, {}},
      {"logEnable unset", [](GVTunnelOptions& o) { o.logEnable.reset(); }, {}},
      {"rules off",
       [](GVTunnelOptions& o) { o.logRuleAdd = false; },
       {"I out", "I in \nnote", "I fg hb", "I fg resp", "E plain"}},
      {"packets off",
       [](GVTunnelOptions& o) { o.logInterceptPacket = false; },
       {"I +D a.com", "I +W game|1.2.3.4|80|udp", "I +B x", "I fg hb", "I fg resp", "E plain"}},
      {"heartbeat and answers off",
       [](GVTunnelOptions& o) {
         o.logFlowGroupHeartbeat = false;
         o.logGameAdapterResp = false;
       },
       {"I +D a.com", "I +W game|1.2.3.4|80|udp", "I +B x", "I out", "I in \nnote", "E plain"}},
  };
  // Each case gets a fresh scope built from the edited options. Rule lines carry "+D", "+W" or
  // "+B". A packet note follows a newline, and an empty note adds nothing. The error line survives
  // every flag except logEnable.
  for (const auto& c : cases) {
    auto o = LoggingScope::enabled();
    c.edit(o);
    LoggingScope scope(o);
    // An unset logEnable counts as off, as does false: no logger is installed.
    EXPECT_EQ(GVLogger::logger() != nullptr, GVFlag(o.logEnable)) << c.name;
    GVLogger::logAddDNSRule("a.com");
    GVLogger::logAddWhiteRule("game|1.2.3.4|80|udp");
    GVLogger::logAddBlackRule("x");
    GVLogger::logOutgoingPacket("out", "");
    GVLogger::logIncomingPacket("in", "note");
    GVLogger::logFlowGroupHeartbeatNote("fg", "hb");
    GVLogger::logFlowGroupServerResp("fg", "resp");
    GVLogError("plain");
    EXPECT_EQ(scope.logger->lines(), c.expected) << c.name;
  }
}

TEST(GVLoggerGating, RuleTextCutLikeItsBuffer) {
  LoggingScope scope;
  GVLogger::logAddWhiteRule(std::string(400, 'r'));
  ASSERT_EQ(scope.logger->lines().size(), 1u);
  // 400 characters in, 255 kept.
  EXPECT_EQ(scope.logger->lines()[0], "I +W " + std::string(255, 'r'));
}

TEST(GVLoggerGating, NoLoggerInstalled) {
  LoggingScope scope;
  GVLogger::setLogger(nullptr);
  EXPECT_EQ(GVLogger::logger(), nullptr);
  // With no logger, logging drops the line.
  GVLogInfo("dropped");  // must not crash
}

TEST_F(ContainerDir, ExitReasonWrittenAndReplaced) {
  useOptions([](GVTunnelOptions&) {});
  // With the default options, errorFile resolves to error.txt under the group folder.
  fs::path file = root_ / "group.test" / "error.txt";
  EXPECT_EQ(GVLogger::exitReasonPath(), file);
  GVLogger::logVPNExitReason("first reason");
  EXPECT_EQ(readFile(file), "first reason");
  GVLogger::logVPNExitReason("second");
  EXPECT_EQ(readFile(file), "second");
  GVLogger::logVPNExitReason("");  // an empty reason keeps the last one
  EXPECT_EQ(readFile(file), "second");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "group.test"), fs::directory_iterator()),
            1);
}

TEST_F(ContainerDir, ExitReasonNotWrittenWithoutUsableNames) {
  using Edit = void (*)(GVTunnelOptions&);
  Edit edits[] = {
      [](GVTunnelOptions& o) { o.errorFile = ""; },
      [](GVTunnelOptions& o) { o.errorFile.reset(); },
      [](GVTunnelOptions& o) { o.groupIdentifier.reset(); },
      [](GVTunnelOptions& o) { o.errorFile = "../escape.txt"; },
      [](GVTunnelOptions& o) { o.groupIdentifier = ".."; },
  };
  // Each edit must leave the path empty and write nothing. The checks below show nothing landed in
  // the root, and "../escape.txt" did not reach its parent.
  for (auto edit : edits) {
    useOptions(edit);
    EXPECT_TRUE(GVLogger::exitReasonPath().empty());
    GVLogger::logVPNExitReason("reason");
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape.txt"));
}

TEST_F(ContainerDir, UncaughtExceptionWritesItsText) {
  useOptions([](GVTunnelOptions&) {});
  // An older reason is written first, so the check below shows the handler replaced it.
  GVLogger::logVPNExitReason("older reason");
  // The child process installs the handler and dies from the thread's uncaught throw. The parent
  // then reads what the child wrote.
  EXPECT_DEATH(
      {
        GVLoggerInstallUncaughtExceptionHandler();
        std::thread([] { throw std::runtime_error("engine blew up"); }).join();
      },
      "");
  std::string reason = readFile(root_ / "group.test" / "error.txt");
  EXPECT_EQ(reason.rfind("Uncaught Exception, description:engine blew up, call stack:(", 0), 0u)
      << reason;
  // The call stack follows the description, one indented line per frame.
  EXPECT_NE(reason.find("\n    "), std::string::npos) << "call stack expected";
}

// A queue's last task may still log while exit() runs the static destructors (a flow group's
// heartbeat note at the end of a tunnel run did): the logger and the options outlive them. Each
// exit meets the destructors at another point, so the test exits twenty times.
TEST(GVLoggerDeathTest, LoggingWhileTheProcessExits) {
  // Each run forks a child: four detached threads log forever while the main thread calls exit(0).
  // The child must exit with code 0 and not crash during static destruction.
  for (int run = 0; run < 20; ++run)
    EXPECT_EXIT(
        {
          GVTunnelOptions::setCurrentOptions(
              std::make_shared<const GVTunnelOptions>(LoggingScope::enabled()));
          GVLogger::setLogger(std::make_shared<GVLogger>());
          std::atomic<int> running{0};
          for (int i = 0; i < 4; ++i) {
            std::thread([&running] {
              ++running;
              for (;;) {
                // Each iteration copies the logger pointer, so a null result skips the line
                // instead of dereferencing it.
                if (auto logger = GVLogger::logger()) logger->logInfo("late line");
              }
            }).detach();
          }
          while (running.load() < 4) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ContainerDir, SpdLoggerWritesLinesAsTheyAre) {
  fs::path file = root_ / "daemon.log";
  auto logger = GVSpdLogger::make("galvent-test", file.string());
  logger->logInfo("rate 100% {} %s");
  logger->logError("failed");
  std::string text = readFile(file);
  // The "%", "{}" and "%s" text must be written as is, not treated as a format.
  EXPECT_NE(text.find("rate 100% {} %s"), std::string::npos) << text;
  EXPECT_NE(text.find("failed"), std::string::npos) << text;
}

TEST(GVLoggerGating, RuleKitRulesRenderedByTheKit) {
  brevant::dns_rule dns;
  dns.rule_id = 7;
  dns.domain = "example.com";
  brevant::traffic_rule white;
  white.rule_id = 8;
  white.domain = "game.example.net";
  {
    LoggingScope scope;
    GVLogger::logAddDNSRule(dns);
    GVLogger::logAddWhiteRule(white);
    GVLogger::logAddBlackRule(white);
    // Rule lines use the kit's own rendering, after the same "+D", "+W" and "+B" prefixes.
    EXPECT_EQ(scope.logger->lines(),
              (std::vector<std::string>{"I +D " + brevant::dns_rule_string(dns),
                                        "I +W " + brevant::traffic_rule_string(white),
                                        "I +B " + brevant::traffic_rule_string(white)}));
  }
  auto off = LoggingScope::enabled();
  off.logRuleAdd = false;
  // With logRuleAdd off, even kit rules log nothing.
  LoggingScope scope(off);
  GVLogger::logAddDNSRule(dns);
  EXPECT_TRUE(scope.logger->lines().empty());
}

TEST(GVLoggerGating, PacketBytesDescribedByTheKit) {
  auto udp = MZIPv4Packet::buildUDP(0x0A000002, 5000, 0xC0000201, 53, std::vector<uint8_t>{1, 2});
  std::vector<uint8_t> junk{1, 2, 3};
  LoggingScope scope;
  GVLogger::logOutgoingPacket(std::span<const uint8_t>(udp), "");
  GVLogger::logIncomingPacket(std::span<const uint8_t>(junk), "dropped");
  auto lines = scope.logger->lines();
  ASSERT_EQ(lines.size(), 2u);
  // A valid packet is logged as MZIPv4Packet's description.
  EXPECT_EQ(lines[0], "I " + MZIPv4Packet::packetWithData(udp, true)->description());
  // Bytes that do not parse as IPv4 get a fallback giving the byte count, followed by the note
  // after a newline.
  EXPECT_EQ(lines[1], "I <- not an IPv4 packet, 3 bytes \ndropped");
}
