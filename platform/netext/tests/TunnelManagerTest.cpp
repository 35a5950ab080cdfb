// Saved tunnel configurations and the connection to a tunnel daemon. The daemon here is a small
// one in the test speaking the real control protocol over the real socket code.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "FakeTunnelDaemon.h"
#include "PromptStandIn.h"
#include "platform/dispatch/PumpedQueue.h"
#include "platform/netext/ControlSocket.h"
#include "platform/netext/TunnelConnection.h"
#include "platform/netext/TunnelProviderManager.h"

namespace fs = std::filesystem;
using namespace platform::netext;

namespace {

using platform::auth::testing::goneWithin;
using platform::auth::testing::PromptStandIn;
using platform::netext::testing::FakeDaemon;

class TunnelManager : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/netext-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    ::setenv("GALVENT_RUN_DIR", dir.c_str(), 1);
    TunnelProviderManager::setPreferencesPath(dir + "/config/galvent/tunnels.json");
    observation = std::make_unique<platform::notifications::Observation>(
        platform::notifications::NotificationCenter::defaultCenter().observe(
            NEVPNStatusDidChangeNotification,
            [this](const platform::notifications::Notification& n) {
              auto c = std::any_cast<std::shared_ptr<TunnelConnection>>(n.object);
              statuses.push_back(c->status());
            }));
  }
  void TearDown() override {
    observation.reset();
    TunnelProviderManager::setPreferencesPath("");
    ::unsetenv("GALVENT_RUN_DIR");
    fs::remove_all(dir);
  }

  std::string prefsPath() const { return dir + "/config/galvent/tunnels.json"; }

  TunnelProviderManager::Ptr saved(const std::string& provider, const std::string& description) {
    auto m = TunnelProviderManager::create();
    m->setProtocolConfiguration(TunnelProviderProtocol{provider, "relay.example"});
    m->setLocalizedDescription(description);
    m->setEnabled(true);
    std::optional<ControlError> result{ControlError{"unset", 0, ""}};
    m->saveToPreferences([&](std::optional<ControlError> e) { result = e; });
    main.pump();
    EXPECT_FALSE(result) << result->description;
    return m;
  }

  std::vector<TunnelProviderManager::Ptr> loadAll() {
    std::vector<TunnelProviderManager::Ptr> out;
    bool done = false;
    TunnelProviderManager::loadAllFromPreferences(
        [&](std::vector<TunnelProviderManager::Ptr> all, std::optional<ControlError>) {
          out = std::move(all);
          done = true;
        });
    main.pump();
    EXPECT_TRUE(done);
    return out;
  }

  TunnelLaunchSettings launchingInto(FakeDaemon& daemon, std::vector<std::string>* args) {
    TunnelLaunchSettings s;
    s.program = "/opt/galvent/galvent-tunnel";
    s.containerRoot = dir + "/containers";
    s.resources = dir + "/res";
    s.answerTimeout = std::chrono::seconds(5);
    s.launcher = [&daemon, args](
                     const std::string& program, const std::vector<std::string>& a,
                     const platform::netext::LaunchCancel&) -> std::optional<ControlError> {
      if (args) {
        *args = a;
        args->insert(args->begin(), program);
      }
      if (!daemon.start()) return ControlError{"test", 1, "cannot listen"};
      return std::nullopt;
    };
    return s;
  }

  platform::dispatch::ScopedMainQueue main;
  std::string dir;
  std::vector<VpnStatus> statuses;
  std::unique_ptr<platform::notifications::Observation> observation;
};

TEST_F(TunnelManager, SaveLoadRoundTripAndRemoval) {
  auto first = saved("com.example.tunnel", "First");
  auto second = saved("com.example.tunnel", "Second");
  second->setLocalizedDescription("Second, renamed");
  std::optional<ControlError> e{ControlError{}};
  second->saveToPreferences([&](std::optional<ControlError> r) { e = r; });
  main.pump();
  ASSERT_FALSE(e);

  auto all = loadAll();
  ASSERT_EQ(all.size(), 2u) << "a changed configuration replaces its own entry";
  EXPECT_EQ(all[0]->identifier(), first->identifier());
  EXPECT_EQ(all[0]->localizedDescription(), "First");
  EXPECT_TRUE(all[0]->enabled());
  EXPECT_FALSE(all[0]->onDemandEnabled());
  ASSERT_TRUE(all[0]->protocolConfiguration());
  EXPECT_EQ(*all[0]->protocolConfiguration(),
            (TunnelProviderProtocol{"com.example.tunnel", "relay.example"}));
  EXPECT_EQ(all[1]->localizedDescription(), "Second, renamed");

  all[1]->removeFromPreferences([&](std::optional<ControlError> r) { e = r; });
  main.pump();
  ASSERT_FALSE(e);
  auto after = loadAll();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->identifier(), first->identifier());

  // Removing again, or reloading a removed one, is an error.
  all[1]->removeFromPreferences([&](std::optional<ControlError> r) { e = r; });
  main.pump();
  EXPECT_TRUE(e);
  all[1]->loadFromPreferences([&](std::optional<ControlError> r) { e = r; });
  main.pump();
  EXPECT_TRUE(e);

  struct stat st;
  ASSERT_EQ(::stat(prefsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(fs::path(prefsPath()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A link planted where the old fixed temporary name was is neither followed nor replaced.
TEST_F(TunnelManager, SavingFollowsNoPlantedLink) {
  ASSERT_EQ(loadAll().size(), 0u);
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_directories(fs::path(prefsPath()).parent_path());
  fs::create_symlink(victim, prefsPath() + ".tmp");
  saved("cn.example.planted", "planted");
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(fs::is_symlink(prefsPath() + ".tmp"));
  EXPECT_EQ(loadAll().size(), 1u);
}

TEST_F(TunnelManager, CorruptOrMissingFileMeansNoConfigurationsAndIsReplaced) {
  EXPECT_TRUE(loadAll().empty()) << "no file yet";
  const char* corrupt[] = {"",
                           "{",
                           "[]",
                           "{\"configurations\":{}}",
                           "{\"configurations\":[{\"identifier\":7}]}",
                           "{\"configurations\":[{\"identifier\":\"a\",\"enabled\":\"yes\"}]}",
                           "{\"configurations\":[{\"identifier\":\"a\",\"protocol\":[]}]}",
                           "{\"configurations\":[{\"identifier\":\"\"}]}",
                           "\xff\xfe"};
  for (const char* text : corrupt) {
    fs::create_directories(fs::path(prefsPath()).parent_path());
    std::ofstream(prefsPath(), std::ios::binary) << text;
    EXPECT_TRUE(loadAll().empty()) << text;
    EXPECT_FALSE(decodeTunnelPreferences(text)) << text;
  }
  saved("com.example.tunnel", "Fresh");
  auto all = loadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->localizedDescription(), "Fresh");
}

TEST_F(TunnelManager, StartLaunchesDaemonAndPublishesEachStatus) {
  FakeDaemon daemon(dir + "/com.example.tunnel.sock");
  std::vector<std::string> args;
  auto connection =
      std::make_shared<TunnelConnection>("com.example.tunnel", launchingInto(daemon, &args));
  EXPECT_EQ(connection->status(), VpnStatus::Disconnected);

  bool replied = false;
  connection->sendProviderMessage("hello", [&](std::string data) {
    replied = true;
    EXPECT_TRUE(data.empty()) << "no daemon: empty answer at once";
  });
  EXPECT_TRUE(replied);

  auto error = connection->startVPNTunnel({{"tunnelOptions", {{"MTU", 1400}}}});
  ASSERT_FALSE(error) << error->description;
  EXPECT_EQ(daemon.starts.load(), 1);
  EXPECT_EQ(daemon.lastOptions()["tunnelOptions"]["MTU"], 1400);
  const std::vector<std::string> expected = {"/opt/galvent/galvent-tunnel",
                                             "--control",
                                             dir + "/com.example.tunnel.sock",
                                             "--owner-uid",
                                             std::to_string(::getuid()),
                                             "--container-root",
                                             dir + "/containers",
                                             "--resources",
                                             dir + "/res"};
  EXPECT_EQ(args, expected);
  ASSERT_TRUE(main.queue().runUntil([&] { return connection->status() == VpnStatus::Connected; }));
  EXPECT_EQ(statuses, (std::vector<VpnStatus>{VpnStatus::Connecting, VpnStatus::Connected}));

  std::string answer;
  connection->sendProviderMessage("abc", [&](std::string data) { answer = data; });
  ASSERT_TRUE(main.queue().runUntil([&] { return !answer.empty(); }));
  EXPECT_EQ(answer, "cba");
  daemon.nullReplies = true;
  replied = false;
  connection->sendProviderMessage("abc", [&](std::string data) {
    replied = true;
    answer = data;
  });
  ASSERT_TRUE(main.queue().runUntil([&] { return replied; }));
  EXPECT_EQ(answer, "") << "a null answer is empty data";

  statuses.clear();
  connection->stopVPNTunnel();
  ASSERT_TRUE(
      main.queue().runUntil([&] { return connection->status() == VpnStatus::Disconnected; }));
  EXPECT_EQ(daemon.lastStopReason.load(), 1);
  EXPECT_EQ(statuses, (std::vector<VpnStatus>{VpnStatus::Disconnecting, VpnStatus::Disconnected}));
  EXPECT_FALSE(connection->lastError());
}

// The daemon's own flags reach it; a daemon that goes away unasked (killed, crashed) leaves
// status 1 with an error, not a silent "disconnected".
TEST_F(TunnelManager, DaemonFlagsAndADaemonEndingUnasked) {
  FakeDaemon daemon(dir + "/com.example.tunnel.sock");
  std::vector<std::string> args;
  auto settings = launchingInto(daemon, &args);
  settings.mark = 0x47560002;
  settings.table = 5170;
  settings.dnsConfig = "resolv.conf";
  settings.logHost = "logs.example";
  auto connection = std::make_shared<TunnelConnection>("com.example.tunnel", settings);
  ASSERT_FALSE(connection->startVPNTunnel({{"tunnelOptions", nlohmann::json::object()}}));
  const std::vector<std::string> tail = {"--mark",     "1196818434",   "--table",
                                         "5170",       "--dns-config", "resolv.conf",
                                         "--log-host", "logs.example"};
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - long(tail.size()), args.end()), tail);
  ASSERT_TRUE(main.queue().runUntil([&] { return connection->status() == VpnStatus::Connected; }));

  daemon.stop();
  ASSERT_TRUE(
      main.queue().runUntil([&] { return connection->status() == VpnStatus::Disconnected; }));
  ASSERT_TRUE(connection->lastError());
  EXPECT_NE(connection->lastError()->description.find("ended unexpectedly"), std::string::npos);
}

TEST_F(TunnelManager, RestartedAppFindsRunningDaemon) {
  FakeDaemon daemon(dir + "/com.example.tunnel.sock");
  ASSERT_TRUE(daemon.start(VpnStatus::Connected));
  saved("com.example.tunnel", "Running");
  auto all = loadAll();
  ASSERT_EQ(all.size(), 1u);
  // Known when the load completes, unless the daemon's greeting came later than the short
  // first-contact bound (a loaded machine): then it is published when it comes.
  auto connection = all[0]->connection();
  EXPECT_TRUE(main.queue().runUntil([&] { return connection->status() == VpnStatus::Connected; },
                                    std::chrono::seconds(30)))
      << "the running daemon's status never arrived";
  EXPECT_EQ(daemon.starts.load(), 0);
}

// A daemon that is stopped (or hung) keeps its socket: it takes no connection, or takes one and
// says nothing, or its queue of connections not yet taken is full. Loading the configurations and
// reloading one, as the app does on its main queue before its window shows, waits for it only the
// short first-contact bound each: never the answer timeout, never for room in that queue. The
// status is "disconnected" meanwhile; an answer that comes later is published then.
TEST_F(TunnelManager, AStoppedDaemonHoldsNoLoad) {
  enum class Daemon { TakesNoConnection, TakesItAndIsSilent, QueueFull };
  for (Daemon kind : {Daemon::TakesNoConnection, Daemon::TakesItAndIsSilent, Daemon::QueueFull}) {
    SCOPED_TRACE(kind == Daemon::TakesNoConnection    ? "takes no connection"
                 : kind == Daemon::TakesItAndIsSilent ? "takes it and is silent"
                                                      : "its queue of connections is full");
    fs::remove(prefsPath());
    const std::string path = dir + "/netext.stopped.sock";
    std::atomic<int> listening = listenControlSocket(path, ::getuid());
    ASSERT_GE(listening.load(), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Another client's connections fill the queue, as earlier starts beside a stopped daemon do.
    std::vector<int> others;
    while (kind == Daemon::QueueFull) {
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        ::close(fd);
        break;
      }
      others.push_back(fd);
    }
    std::mutex mu;
    std::vector<int> taken;
    std::atomic<bool> quit{false};
    std::thread taker;
    if (kind == Daemon::TakesItAndIsSilent) {
      taker = std::thread([&] {
        while (!quit) {
          pollfd p{listening, POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          int fd = acceptControlPeer(listening, ::getuid());
          std::lock_guard lock(mu);
          if (fd >= 0) taken.push_back(fd);
        }
      });
    }
    // Should a load hang after all, the listening socket's close lets it go and the row fails.
    std::promise<void> loaded;
    std::thread guard([&, done = loaded.get_future()] {
      if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        ::close(listening.exchange(-1));
    });

    saved("netext.stopped", "Stopped");
    const auto began = std::chrono::steady_clock::now();
    auto all = loadAll();
    std::optional<ControlError> reloaded{ControlError{"unset", 0, ""}};
    if (all.size() == 1u)
      all[0]->loadFromPreferences([&](std::optional<ControlError> e) { reloaded = e; });
    main.pump();
    const auto took = std::chrono::steady_clock::now() - began;
    loaded.set_value();
    guard.join();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(reloaded);
    EXPECT_EQ(all[0]->connection()->status(), VpnStatus::Disconnected);
    // Each waited the answer timeout (5 s) before, or for ever for room in the queue.
    EXPECT_LT(took, std::chrono::seconds(5));

    if (kind == Daemon::TakesItAndIsSilent) {
      quit = true;
      taker.join();
      std::lock_guard lock(mu);
      ASSERT_EQ(taken.size(), 1u) << "one connection serves both loads";
      ASSERT_EQ(sendControlMessage(taken[0], encodeDaemonMessage(
                                                 DaemonMessage::statusEvent(VpnStatus::Connected))),
                0);
      EXPECT_TRUE(main.queue().runUntil(
          [&] { return all[0]->connection()->status() == VpnStatus::Connected; }));
    }
    all.clear();
    for (int fd : taken) ::close(fd);
    for (int fd : others) ::close(fd);
    if (listening >= 0) ::close(listening);
    ::unlink(path.c_str());
  }
}

TEST_F(TunnelManager, StartFailures) {
  {
    SCOPED_TRACE("the daemon refuses start");
    FakeDaemon daemon(dir + "/p1.sock");
    daemon.refuseStart = true;
    auto c = std::make_shared<TunnelConnection>("p1", launchingInto(daemon, nullptr));
    auto error = c->startVPNTunnel(nlohmann::json::object());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "bad options");
    main.pump();
    EXPECT_EQ(c->status(), VpnStatus::Disconnected) << "not left connecting";
  }
  {
    SCOPED_TRACE("accepted, then the daemon fails: status 1 with its error");
    FakeDaemon daemon(dir + "/p2.sock");
    daemon.failAfterStart = true;
    auto c = std::make_shared<TunnelConnection>("p2", launchingInto(daemon, nullptr));
    statuses.clear();
    auto error = c->startVPNTunnel(nlohmann::json::object());
    ASSERT_FALSE(error) << error->description;
    ASSERT_TRUE(main.queue().runUntil(
        [&] { return statuses.size() >= 2 && c->status() == VpnStatus::Disconnected; }));
    ASSERT_TRUE(c->lastError());
    EXPECT_EQ(c->lastError()->description, "no route");
  }
  {
    SCOPED_TRACE("the launcher refuses");
    TunnelLaunchSettings s;
    s.launcher = [](const std::string&, const std::vector<std::string>&,
                    const platform::netext::LaunchCancel&) {
      return std::optional<ControlError>(ControlError{"auth", 126, "not authorised"});
    };
    auto c = std::make_shared<TunnelConnection>("p3", s);
    auto error = c->startVPNTunnel(nlohmann::json::object());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 126);
    main.pump();
    EXPECT_EQ(c->status(), VpnStatus::Disconnected);
  }
  {
    SCOPED_TRACE("launched, but no socket appears");
    TunnelLaunchSettings s;
    s.launchTimeout = std::chrono::milliseconds(100);
    s.launcher = [](const std::string&, const std::vector<std::string>&,
                    const platform::netext::LaunchCancel&) {
      return std::optional<ControlError>();
    };
    auto c = std::make_shared<TunnelConnection>("p4", s);
    auto error = c->startVPNTunnel(nlohmann::json::object());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ETIMEDOUT);
  }
  for (const char* bad : {"", ".", "..", "a/b", "../evil"}) {
    SCOPED_TRACE(bad);
    bool launched = false;
    TunnelLaunchSettings s;
    s.launcher = [&](const std::string&, const std::vector<std::string>&,
                     const platform::netext::LaunchCancel&) {
      launched = true;
      return std::optional<ControlError>();
    };
    auto c = std::make_shared<TunnelConnection>(bad, s);
    EXPECT_TRUE(c->startVPNTunnel(nlohmann::json::object()));
    EXPECT_FALSE(launched);
    EXPECT_FALSE(controlSocketPath(bad));
  }
}

// The app is ending while its start waits for a launched daemon's socket: the wait lasts no
// longer than an answer would from then (not the launch timeout), nothing is started, and a
// daemon that comes up within it is reached only to be stopped.
TEST_F(TunnelManager, EndingBoundsTheWaitForALaunchedDaemon) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool comesUp;
  };
  for (const Case& c : {Case{"the daemon never opens its socket", false},
                        Case{"the daemon opens it after the end began", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.comesUp ? "late" : "never";
    FakeDaemon daemon(dir + "/" + id + ".sock");
    std::atomic<bool> launched{false};
    TunnelLaunchSettings s;
    s.launchTimeout = 120s;
    // Never reached when the daemon comes up; the bound itself when it does not.
    s.answerTimeout = c.comesUp ? 60s : 300ms;
    s.launcher = [&](const std::string&, const std::vector<std::string>&,
                     const platform::netext::LaunchCancel&) {
      launched = true;
      return std::optional<ControlError>();
    };
    auto connection = std::make_shared<TunnelConnection>(id, s);
    std::promise<std::optional<ControlError>> outcome;
    auto result = outcome.get_future();
    std::thread starter(
        [&] { outcome.set_value(connection->startVPNTunnel(nlohmann::json::object())); });
    const bool wasLaunched = main.queue().runUntil([&] { return launched.load(); }, 30s);
    connection->beginClosing();
    if (c.comesUp) EXPECT_TRUE(daemon.start());
    // Far short of the launch timeout, which the wait ignores once the end began.
    const bool ended = result.wait_for(60s) == std::future_status::ready;
    starter.join();
    ASSERT_TRUE(wasLaunched);
    EXPECT_TRUE(ended);
    auto error = result.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ECANCELED) << error->description;
    connection->stopVPNTunnelAndClose();
    EXPECT_EQ(daemon.starts.load(), 0);
    EXPECT_EQ(daemon.connections.load(), c.comesUp ? 1 : 0);
    // The daemon reads the stop on its own thread, maybe after the start has given way.
    if (c.comesUp)
      EXPECT_TRUE(main.queue().runUntil([&] { return daemon.lastStopReason.load() == 1; }, 30s))
          << daemon.lastStopReason.load();
    else
      EXPECT_EQ(daemon.lastStopReason.load(), -1);
    main.pump();
    EXPECT_EQ(connection->status(), VpnStatus::Disconnected);
  }
}

// The shared run folder holds every user's daemons: the name there is the user's own.
TEST_F(TunnelManager, TheSharedRunFolderNamesTheUsersOwnSocket) {
  ::unsetenv("GALVENT_RUN_DIR");
  EXPECT_EQ(controlSocketPath("cn.x"), "/run/galvent/" + std::to_string(::getuid()) + "-cn.x.sock");
  EXPECT_NE(controlSocketName("cn.x", 1000), controlSocketName("cn.x", 1001));
}

TEST_F(TunnelManager, DaemonProgramMustBeRootOwnedAndNotWritableByOthers) {
  EXPECT_TRUE(checkDaemonProgram(dir + "/missing"));
  EXPECT_TRUE(checkDaemonProgram("relative/galvent-tunnel"));
  EXPECT_TRUE(checkDaemonProgram(dir)) << "a folder";
  std::string file = dir + "/galvent-tunnel";
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0755);
  if (::geteuid() == 0) {
    EXPECT_FALSE(checkDaemonProgram(file));
    ::chmod(file.c_str(), 0757);
    EXPECT_TRUE(checkDaemonProgram(file)) << "writable by others";
    ::chmod(file.c_str(), 0775);
    EXPECT_TRUE(checkDaemonProgram(file)) << "writable by the group";
    ::chmod(file.c_str(), 0755);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  EXPECT_TRUE(checkDaemonProgram(file)) << "not owned by root";
  // The default launcher refuses it before running anything.
  EXPECT_TRUE(defaultTunnelLauncher(file, {}));
}

// The default launch path: one elevation of the privileged runner per launch, the program checked
// before anything runs, a scrubbed environment and a detached daemon. The elevators are stand-ins
// (one passes through, one refuses); the runner is the real one, installed beside a stand-in
// daemon, as the runner starts only its own installation's daemon.
class AuthorizedLaunch : public TunnelManager {
 protected:
  void SetUp() override {
    TunnelManager::SetUp();
    libexec = dir + "/prefix/libexec/gelmora";
    runner = libexec + "/gelmora-auth-runner";
    program = libexec + "/galvent-tunnel";
    fs::create_directories(libexec);
    fs::create_directories(dir + "/reports");
    fs::copy_file(AUTH_RUNNER_PATH, runner);
    script("pass", "echo \"$1\" >> '" + dir + "/elevations'\nexec \"$@\"\n");
    script("refuse", "echo call >> '" + dir + "/elevations'\nexit 126\n");
    // Stands in for the daemon: reports how it was started (in a file named after its control
    // socket), then stays up until killed.
    script("prefix/libexec/gelmora/galvent-tunnel",
           "r='" + dir +
               "/reports/'$(basename \"$2\")\n"
               "echo \"$$ $(cut -d' ' -f4 /proc/$$/stat)\" > \"$r.tmp\"\n"
               "echo \"$*\" >> \"$r.tmp\"\n"
               "env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' >> \"$r.tmp\"\n"
               "mv \"$r.tmp\" \"$r\"\n"
               "exec sleep 60\n");
  }
  void TearDown() override {
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    TunnelManager::TearDown();
  }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
    ::chmod((dir + "/" + name).c_str(), 0755);
  }
  platform::auth::Options through(const std::string& elevator) {
    platform::auth::Options o;
    o.elevator = dir + "/" + elevator;
    o.runner = runner;
    o.forceElevation = true;
    return o;
  }
  // The options the app passes, for a control socket of this name in the fixed run folder.
  std::vector<std::string> options(const std::string& name) {
    return {"--control", "/run/galvent/" + std::to_string(::getuid()) + "-" + name, "--owner-uid",
            std::to_string(::getuid())};
  }
  // The stand-in names its report after the control socket it was given.
  std::string reportOf(const std::string& name) {
    return dir + "/reports/" + std::to_string(::getuid()) + "-" + name;
  }
  size_t elevations() {
    std::ifstream in(dir + "/elevations");
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  // The report the stand-in daemon writes: "pid ppid", its arguments, its environment.
  std::vector<std::string> report(const std::string& path) {
    // Waits for the launched process, not for a timer of ours.
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (!lines.empty()) started.push_back(std::stoi(lines[0]));
    return lines;
  }
  std::string libexec, runner, program;
  std::vector<pid_t> started;
};

TEST_F(AuthorizedLaunch, OneElevationScrubbedEnvironmentDetachedDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the daemon program";
  const std::string name = "netext-test-" + std::to_string(::getpid()) + ".sock";
  ::setenv("NETEXT_TEST_SECRET", "x", 1);
  auto error = authorizedTunnelLauncher(through("pass"))(program, options(name), nullptr);
  ASSERT_FALSE(error) << error->description;
  auto lines = report(reportOf(name));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].substr(lines[0].find(' ') + 1), std::to_string(::getpid()))
      << "not a child of the app";
  // The daemon ends with the app: the runner hands it the app's pidfd, by a number of its own.
  const std::string args = "--control /run/galvent/" + std::to_string(::getuid()) + "-" + name +
                           " --owner-uid " + std::to_string(::getuid()) + " --app-pidfd ";
  EXPECT_EQ(lines[1].substr(0, args.size()), args);
  EXPECT_GT(lines[1].size(), args.size());
  EXPECT_EQ(lines[1].find_first_not_of("0123456789", args.size()), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(elevations(), 1u);

  // As root without forcing, the daemon starts directly: no elevation.
  auto direct = through("pass");
  direct.forceElevation = false;
  error = authorizedTunnelLauncher(direct)(program, options("direct-" + name), nullptr);
  ASSERT_FALSE(error) << error->description;
  EXPECT_EQ(report(reportOf("direct-" + name)).size(), 3u);
  EXPECT_EQ(elevations(), 1u);
}

// Every start asks for rights through the runner itself (the runner is the program the elevator
// runs), so the policy's keep period of the runner's action covers a second start. The elevator
// stands in for the policy agent: it asks only when that program was not authorized before.
TEST_F(AuthorizedLaunch, SecondStartWithinTheKeepPeriodAsksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the daemon program";
  script("keeping", "echo \"$1\" >> '" + dir + "/elevations'\n" + "stamp='" + dir +
                        "/kept-'$(echo \"$1\" | md5sum | cut -c1-32)\n" +
                        "[ -e \"$stamp\" ] || { echo ask >> '" + dir +
                        "/prompts'; touch \"$stamp\"; }\n" + "exec \"$@\"\n");
  for (const char* name : {"first.sock", "second.sock"}) {
    auto error = authorizedTunnelLauncher(through("keeping"))(program, options(name), nullptr);
    ASSERT_FALSE(error) << error->description;
    EXPECT_EQ(report(reportOf(name)).size(), 3u) << name;
  }
  std::ifstream prompts(dir + "/prompts");
  size_t asked = 0;
  for (std::string l; std::getline(prompts, l);) ++asked;
  EXPECT_EQ(asked, 1u) << "the second start asked again";
  std::ifstream calls(dir + "/elevations");
  std::vector<std::string> programs;
  for (std::string l; std::getline(calls, l);) programs.push_back(l);
  EXPECT_EQ(programs, (std::vector<std::string>{runner, runner}));
}

TEST_F(AuthorizedLaunch, RefusalsAreClearErrorsAndStartNothing) {
  const std::string name = "refused.sock";
  if (::geteuid() == 0) {
    auto refused = authorizedTunnelLauncher(through("refuse"))(program, options(name), nullptr);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EACCES);
    EXPECT_NE(refused->description.find("refused"), std::string::npos) << refused->description;
    EXPECT_EQ(elevations(), 1u);

    auto missing = authorizedTunnelLauncher(through("no-such-elevator"))(program, {}, nullptr);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->description.find("root rights"), std::string::npos);

    // Options the app never passes: the runner refuses them and says why.
    auto outside = options(name);
    outside[1] = dir + "/" + name;
    auto badOptions = authorizedTunnelLauncher(through("pass"))(program, outside, nullptr);
    ASSERT_TRUE(badOptions);
    EXPECT_EQ(badOptions->code, EPERM);
    EXPECT_NE(badOptions->description.find("--control"), std::string::npos)
        << badOptions->description;
    EXPECT_EQ(elevations(), 2u);

    // A runner that others could have replaced is never elevated.
    auto unsafe = through("pass");
    ::chmod(runner.c_str(), 0757);
    auto replaced = authorizedTunnelLauncher(unsafe)(program, options(name), nullptr);
    ::chmod(runner.c_str(), 0755);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->description.find("runner"), std::string::npos) << replaced->description;

    // A program others may change is refused before anyone is asked for rights.
    ::chmod(program.c_str(), 0757);
    auto writable = authorizedTunnelLauncher(through("pass"))(program, options(name), nullptr);
    ASSERT_TRUE(writable);
    EXPECT_EQ(writable->code, EPERM);
    EXPECT_EQ(elevations(), 2u);
  } else {
    auto notRoots = authorizedTunnelLauncher(through("pass"))(program, options(name), nullptr);
    ASSERT_TRUE(notRoots);
    EXPECT_EQ(notRoots->code, EPERM);
    EXPECT_EQ(elevations(), 0u);
  }
  EXPECT_FALSE(fs::exists(reportOf(name))) << "nothing was started";
}

// A start whose launch waits for the rights (a password prompt nobody answers: the elevator never
// lets the runner say "ready") when the application begins to end: the connection's closing calls
// the wait off, the elevator is ended, the start fails as the end's and launches nothing. So too
// when the launcher waits for the rights on a thread of its own.
TEST_F(AuthorizedLaunch, ClosingCallsOffAStartWaitingForTheRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the daemon program";
  PromptStandIn prompt(dir + "/prompt", dir + "/prompt-up", dir + "/elevations");
  enum class Way { BeginClosing, StopAndClose };
  struct Row {
    Way way;
    bool onAnotherThread;
  };
  for (Row row : {Row{Way::BeginClosing, false}, Row{Way::StopAndClose, false},
                  Row{Way::BeginClosing, true}}) {
    const Way way = row.way;
    SCOPED_TRACE(std::string(way == Way::BeginClosing ? "beginClosing" : "stopVPNTunnelAndClose") +
                 (row.onAnotherThread ? ", the launcher waiting on a thread of its own" : ""));
    prompt.forget();
    TunnelLaunchSettings s;
    s.program = program;
    s.launcher = authorizedTunnelLauncher(through("prompt"));
    if (row.onAnotherThread) {
      s.launcher = [inner = s.launcher](const std::string& p, const std::vector<std::string>& a,
                                        const LaunchCancel& cancel) {
        return std::async(std::launch::async, [&] { return inner(p, a, cancel); }).get();
      };
    }
    auto connection = std::make_shared<TunnelConnection>("netext.prompt", s);
    auto started =
        std::async(std::launch::async, [connection] { return connection->startVPNTunnel({}); });
    ASSERT_TRUE(prompt.waitUp(std::chrono::seconds(20))) << "the prompt never came up";
    EXPECT_EQ(prompt.asked(), runner);
    if (way == Way::BeginClosing) {
      connection->beginClosing();
    } else {
      connection->stopVPNTunnelAndClose();
    }
    // Not called off, the start would wait out the prompt's 600 s: the test ends the prompt then.
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) prompt.endIfUp();
    const auto error = started.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ECANCELED) << error->description;
    EXPECT_TRUE(goneWithin(prompt.pid(), std::chrono::seconds(10))) << "the elevator still runs";
    connection->stopVPNTunnelAndClose();
    main.pump();
  }
  EXPECT_EQ(elevations(), 3u);
  EXPECT_TRUE(fs::is_empty(dir + "/reports")) << "a daemon was started";
}

}  // namespace
