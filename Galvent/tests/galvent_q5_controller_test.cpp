// Game-variant tunnel controller against the game-service stand-in on loopback: the start list,
// the rule-file cache and its download, the merge, and the end report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FakeTunnelDaemon.h"
#include "Galvent/VPN/GVQ5VPNController.h"
#include "PexaraAPI/PexaraAPI.h"
#include "Tovra/REST/CurlTransport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/PumpedQueue.h"
#include "standin/GameStandin.h"

namespace fs = std::filesystem;
using platform::netext::ControlError;
using platform::netext::VpnStatus;
using platform::netext::testing::FakeDaemon;

namespace {

// Rule file most tests publish: one blacklist entry, one DNS rule and three groups, where group 1
// has limits 100/200, offset 3, flow level 2 and a destination, group 2 has 10/20, offset 0, level
// 1, and a last entry has no id; the merge test shows an answer entry without an id does not pair
// with that entry.
const char* kRuleFileJson = R"({
  "blacklist": [{"process": "updater", "host": "198.51.100.9", "port": "443", "protocol": "TCP"}],
  "DNS": [{"domain": ["game.example"], "server": "198.51.100.53", "traffic_id": 1}],
  "vni-array": [
    {"id": 1, "upstream": 100, "downstream": 200, "offset": 3, "flow-level": 2,
     "dest": [{"process": "game", "host": "203.0.113.10", "port": "27015", "protocol": "UDP"}]},
    {"id": 2, "upstream": 10, "downstream": 20, "offset": 0, "flow-level": 1},
    {"upstream": 1}
  ]})";

// The real transport, keeping how each request ended (completions run on the main queue).
class RecordingTransport : public tq::HttpTransport {
 public:
  // Sends each request to the curl transport unchanged, except that its completion is wrapped so
  // the outcome is recorded before the caller's own completion runs.
  std::shared_ptr<tq::HttpTask> start(tq::HttpRequest request,
                                      tq::HttpCallbacks callbacks) override {
    // The caller's completion is moved out first so the wrapper can capture it by value and then
    // take its place in callbacks.
    auto completion = std::move(callbacks.completion);
    callbacks.completion = [this, completion](const tq::HttpResponse& r, const TQError& e) {
      // A transport error is kept as it came; an answered request is recorded as an "HTTP" entry
      // carrying the status, so outcomes gets one entry per finished request, in finishing order.
      outcomes.push_back(e ? e : TQError{"HTTP", r.status, "answered", {}});
      // The caller may have passed no completion, hence the check.
      if (completion) completion(r, e);
    };
    return real->start(std::move(request), std::move(callbacks));
  }
  std::shared_ptr<tq::HttpTransport> real = tq::CurlTransport::shared();
  // Appended from completions on the main queue; the cancel test waits for its first entry.
  std::vector<TQError> outcomes;
};

// Collects what one subscription delivered: each value, then at most one error or a completion.
template <class T>
struct Events {
  std::vector<T> values;
  std::optional<TQError> error;
  bool completed = false;
  // The helpers pump the main queue until this turns true.
  bool ended() const { return completed || error.has_value(); }
};

class Q5Controller : public ::testing::Test {
 protected:
  // Starts the game server, points the API domain at it and makes a fresh temporary folder that
  // serves as run folder, tunnel preferences location and library folder, so cached rule files
  // land under dir/Library/Rules.
  void SetUp() override {
    ASSERT_TRUE(game.start());
    set_PXAOrgDomain(game.address());
    // mkdtemp rewrites the X's in place, which is why the template is a writable array rather than
    // a literal.
    char templ[] = "/tmp/gv-q5-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    ::setenv("GALVENT_RUN_DIR", dir.c_str(), 1);
    platform::netext::TunnelProviderManager::setPreferencesPath(dir + "/tunnels.json");
    controller =
        std::make_shared<GVQ5VPNController>("com.example.q5.tunnel", "relay.example", "Galvent");
    controller->setLibraryFolder(dir + "/Library");
    // The returned MD5 hex is what the cached bytes hash to (the cache test checks this), and
    // tests pass it to loadRuleFile as the expected checksum.
    md5 = game.putRuleFile("rules-1.dat", kRuleFileJson);
    game.setStartRuleFile("rules-1.dat");
    // Start-list groups in answer order 2, 9, 1; group 9 is absent from the rule file, so a start
    // should merge only two groups, ids 2 then 1.
    game.setStartGroups({{2, {{"198.51.100.50", {40001, 40002}}}, {{"3-7", "10.0.0.7"}}},
                         {9, {{"198.51.100.51", {40001}}}, {{"3-8", ""}}},
                         {1, {{"198.51.100.50", {40001}}}, {{"3-9", "10.0.0.9"}}}});
  }
  // Undoes every global setting SetUp made, controller first, and removes the temporary folder so
  // the next test starts empty.
  void TearDown() override {
    controller.reset();
    set_PXAOrgDomain(std::nullopt);
    platform::netext::TunnelProviderManager::setPreferencesPath("");
    ::unsetenv("GALVENT_RUN_DIR");
    game.stop();
    fs::remove_all(dir);
  }

  // Where the controller caches a rule file while a library folder is set.
  fs::path cachePath(const std::string& name) const {
    return fs::path(dir) / "Library/Rules" / name;
  }

  // Subscribes to the signal and pumps the main queue until it ends; if runUntil gives up, the
  // EXPECT fails and whatever arrived so far is returned.
  template <class T>
  Events<T> run(const platform::reactive::Signal<T>& signal) {
    Events<T> e;
    auto d =
        signal.subscribe({[&](const T& v) { e.values.push_back(v); },
                          [&](const TQError& err) { e.error = err; }, [&] { e.completed = true; }});
    // The subscription d stays alive until return, so the lambdas holding e by reference never
    // outlive it.
    EXPECT_TRUE(main.queue().runUntil([&] { return e.ended(); }));
    return e;
  }

  // A session whose user, token, MAC, client IP, version, game id and entrance the start test
  // expects to see verbatim in the start-list query.
  std::shared_ptr<GVQ5Session> session() {
    auto s = std::make_shared<GVQ5Session>();
    PXA_USER_INFO info;
    info.uid = 10001;
    info.token = "tok-1";
    s->userInfo = info;
    s->mac = "02:00:00:00:00:01";
    s->clientIP = "198.51.100.7";
    s->appVersion = "1.2.3";
    s->gameId = 77;
    s->entrance = "198.51.100.50";
    return s;
  }

  platform::dispatch::ScopedMainQueue main;
  standin::GameStandin game;
  std::string dir;
  std::string md5;
  std::shared_ptr<GVQ5VPNController> controller;
};

// The answer decides the order and which groups exist: entries without an id, or with an id
// missing from the file (9), are dropped; each kept group takes entrance and exits from the answer
// and limits, offset, level and destination from the file.
TEST_F(Q5Controller, MergeKeepsAnswerOrderAndSkipsUnknownGroups) {
  auto file = GVQ5RuleFile::decode(PXACrypto::encryptedStringOfString(kRuleFileJson));
  ASSERT_TRUE(file);
  auto answer = tq::fromJSON<PXA_SPEED_START_NOCACHE_INFO>(R"({
    "fileUrl": "rules-1.dat", "flowId": 5001,
    "config": {"vni-array": [
      {"id": 2, "entrance": [{"ip": "198.51.100.50", "port": [40001]}],
       "exit": [{"addr": "3-7", "nat": "10.0.0.7"}]},
      {"entrance": [{"ip": "198.51.100.52", "port": [1]}]},
      {"id": 9},
      {"id": 1, "entrance": [{"ip": "198.51.100.51", "port": [40002]}], "exit": []}]}})");
  ASSERT_TRUE(answer);
  // Worked through: answer id 2 meets file group 2, giving 10/20, offset 0, level 1; answer id 1
  // meets file group 1, giving 100/200, offset 3, level 2 and the file's destination.
  auto info = GVQ5RuleFile::merge(*answer, *file, "rules-1.dat");
  EXPECT_EQ(info.flow_id, tq::Number(5001));
  EXPECT_EQ(info.blacklist, file->blacklist);
  EXPECT_EQ(info.dns_rule, file->DNS);
  ASSERT_TRUE(info.vni_array);
  ASSERT_EQ(info.vni_array->size(), 2u);
  const auto& first = (*info.vni_array)[0];
  EXPECT_EQ(first.id, tq::Number(2));
  EXPECT_EQ(first.entrance, (*answer->config->vni_array)[0].entrance);
  EXPECT_EQ(first.exits, (*answer->config->vni_array)[0].exit);
  EXPECT_EQ(first.up_stream_limit, tq::Number(10));
  EXPECT_EQ(first.down_stream_limit, tq::Number(20));
  EXPECT_EQ(first.offset, tq::Number(0));
  EXPECT_EQ(first.traffic_level, tq::Number(1));
  const auto& second = (*info.vni_array)[1];
  EXPECT_EQ(second.id, tq::Number(1));
  EXPECT_EQ(second.up_stream_limit, tq::Number(100));
  EXPECT_EQ(second.down_stream_limit, tq::Number(200));
  EXPECT_EQ(second.offset, tq::Number(3));
  EXPECT_EQ(second.traffic_level, tq::Number(2));
  EXPECT_EQ(second.dest, (*file->vni_array)[0].dest);
  // The answer's "exit": [] survives as a present but empty list rather than being dropped.
  ASSERT_TRUE(second.exits);
  EXPECT_TRUE(second.exits->empty());
}

// The first load downloads once and writes the cache; loads with the same MD5 are then served from
// disk with no further request.
TEST_F(Q5Controller, CacheIsUsedWhenMd5MatchesAndReplacedWhenChanged) {
  auto first = run(controller->loadRuleFile("rules-1.dat", md5));
  ASSERT_FALSE(first.error) << first.error->description;
  ASSERT_EQ(first.values.size(), 1u);
  EXPECT_EQ(game.ruleFileRequests("rules-1.dat"), 1);
  ASSERT_TRUE(fs::exists(cachePath("rules-1.dat")));

  // An upper-case copy of the MD5 checks that the comparison ignores hex case: both spellings must
  // leave the request count at 1.
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& expected : {md5, upper}) {
    auto cached = run(controller->loadRuleFile("rules-1.dat", expected));
    ASSERT_FALSE(cached.error) << cached.error->description;
    EXPECT_EQ(cached.values, first.values);
    EXPECT_EQ(game.ruleFileRequests("rules-1.dat"), 1) << "no download for " << expected;
  }

  // Republishing changes both bytes and MD5; loading with the new MD5 must download again (count
  // 2) and overwrite the cache.
  std::string changed = game.putRuleFile("rules-1.dat", R"({"vni-array": [{"id": 5}]})");
  auto again = run(controller->loadRuleFile("rules-1.dat", changed));
  ASSERT_FALSE(again.error) << again.error->description;
  EXPECT_EQ(game.ruleFileRequests("rules-1.dat"), 2);
  ASSERT_EQ(again.values.size(), 1u);
  ASSERT_TRUE(again.values[0].vni_array);
  EXPECT_EQ(again.values[0].vni_array->size(), 1u);
  std::ifstream in(cachePath("rules-1.dat"), std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The bytes on disk hash to the new MD5, so the cache keeps the downloaded bytes themselves
  // rather than their decoded content.
  EXPECT_EQ(standin::GameStandin::md5Hex(stored), changed) << "the cache holds the new file";
}

// Each of four bad downloads must end in an error with a description, deliver no value, and leave
// neither the cache file nor any temporary file in the Rules folder.
TEST_F(Q5Controller, BadDownloadsFailAndLeaveTheCacheAsItWas) {
  const std::string garbage = "not scrambled at all";
  const std::string scrambledNotJson = PXACrypto::encryptedStringOfString("{not json");
  // expectedMd5 is what loadRuleFile is told to expect; in the middle two cases it is the hash of
  // the served bytes, so only the unscrambling or the JSON step can fail.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expectedMd5;
  } cases[] = {
      {"bytes that do not match the MD5",
       [&] { game.setRuleFileBytes("rules-1.dat", PXACrypto::encryptedStringOfString("{}")); },
       md5},
      {"matching MD5 but not scrambled", [&] { game.setRuleFileBytes("rules-1.dat", garbage); },
       standin::GameStandin::md5Hex(garbage)},
      {"matching MD5, scrambled, not JSON",
       [&] { game.setRuleFileBytes("rules-1.dat", scrambledNotJson); },
       standin::GameStandin::md5Hex(scrambledNotJson)},
      {"not found", [&] { game.setRuleFileMissing("rules-1.dat", true); }, md5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto e = run(controller->loadRuleFile("rules-1.dat", c.expectedMd5));
    ASSERT_TRUE(e.error);
    EXPECT_FALSE(e.error->description.empty());
    EXPECT_TRUE(e.values.empty());
    EXPECT_FALSE(fs::exists(cachePath("rules-1.dat")));
    // The throwing overload of is_empty reports an error for a missing path, so this also requires
    // the Rules folder to exist after a failed load.
    EXPECT_TRUE(fs::is_empty(fs::path(dir) / "Library/Rules")) << "no temp file left";
    // The not-found switch is turned off again before the next case.
    game.setRuleFileMissing("rules-1.dat", false);
    game.setRuleFileBytes("rules-1.dat", "");
  }

  // With an older good file cached, a bad download keeps it byte for byte.
  auto good = run(controller->loadRuleFile("rules-1.dat", md5));
  // A good load first puts a valid file in the cache.
  ASSERT_FALSE(good.error);
  std::string before = standin::GameStandin::md5Hex([&] {
    std::ifstream in(cachePath("rules-1.dat"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  game.setRuleFileBytes("rules-1.dat", garbage);
  // An expected MD5 other than md5 makes the controller download again; the unscrambled bytes
  // fail, and the older cached file must come through unchanged.
  auto bad = run(controller->loadRuleFile("rules-1.dat", "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(bad.error);
  std::ifstream in(cachePath("rules-1.dat"), std::ios::binary);
  EXPECT_EQ(standin::GameStandin::md5Hex(std::string((std::istreambuf_iterator<char>(in)), {})),
            before);
}

// Disposing the subscription while the download is in flight must cancel the transport request,
// deliver nothing, write no cache, and leave later loads free to download again.
TEST_F(Q5Controller, DisposingADownloadCancelsIt) {
  auto transport = std::make_shared<RecordingTransport>();
  // The recording transport shows how the request ended.
  controller->setTransport(transport);
  // With the answer held for a minute, only a cancellation can end the request within the test.
  game.setRuleFileDelay(std::chrono::minutes(1));  // the stand-in holds its answer
  Events<PXA_SPEED_START_CACHE_FILE> e;
  auto d =
      controller->loadRuleFile("rules-1.dat", md5)
          .subscribe({[&](const PXA_SPEED_START_CACHE_FILE& v) { e.values.push_back(v); },
                      [&](const TQError& err) { e.error = err; }, [&] { e.completed = true; }});
  // Waits until the server has seen the request, so the dispose hits a download that is actually
  // running.
  ASSERT_TRUE(main.queue().runUntil([&] { return game.ruleFileRequests("rules-1.dat") == 1; }));
  d.dispose();
  // Only a cancelled request ends before the stand-in answers.
  ASSERT_TRUE(main.queue().runUntil([&] { return !transport->outcomes.empty(); }));
  EXPECT_EQ(transport->outcomes[0].domain, TQAPITransportErrorDomain);
  EXPECT_EQ(transport->outcomes[0].code, TQAPITransportErrorCancelled);
  // Once the delay is lifted the held answer goes out; the pump shows it reaches no subscriber and
  // writes no file.
  game.setRuleFileDelay(std::chrono::milliseconds(0));  // answers now, to nobody
  main.pump();
  EXPECT_TRUE(e.values.empty());
  EXPECT_FALSE(e.ended()) << "a disposed subscriber hears nothing";
  EXPECT_FALSE(fs::exists(cachePath("rules-1.dat")));

  // The next start downloads afresh and is served.
  auto again = run(controller->loadRuleFile("rules-1.dat", md5));
  ASSERT_FALSE(again.error) << again.error->description;
  // A second request proves nothing was kept from the cancelled one.
  EXPECT_EQ(game.ruleFileRequests("rules-1.dat"), 2);
  EXPECT_TRUE(fs::exists(cachePath("rules-1.dat")));
}

// Each name with a separator, a dot entry, an absolute path or no text at all must fail before any
// request is sent and without touching anything outside the Rules folder.
TEST_F(Q5Controller, FileNamesThatAreNotOnePlainComponentAreRefused) {
  for (const char* name : {"../evil", "a/b", "..", ".", "", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    auto e = run(controller->loadRuleFile(name, md5));
    ASSERT_TRUE(e.error);
  }
  EXPECT_EQ(game.ruleFileRequests("../evil"), 0);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "Library/evil"));
}

// Without a library folder set, the cache is the user's own private folder under the data home,
// and with no home at all the rule file is refused rather than cached in a shared folder.
TEST_F(Q5Controller, RuleCacheIsPrivateUnderTheDataHomeAndNeedsOne) {
  // A controller with no library folder, so the cache location comes from XDG_DATA_HOME or HOME.
  auto own =
      std::make_shared<GVQ5VPNController>("com.example.q5.tunnel", "relay.example", "Galvent");
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied into strings because later setenv calls may invalidate the pointers getenv returned.
  const std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
  ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  auto e = run(own->loadRuleFile("rules-1.dat", md5));
  ASSERT_FALSE(e.error) << e.error->description;
  // The folder is XDG_DATA_HOME followed by the provider identifier, with Rules inside it.
  const fs::path folder = fs::path(dir) / "data/com.example.q5.tunnel";
  EXPECT_TRUE(fs::exists(folder / "Rules/rules-1.dat"));
  // Both folders must carry exactly owner read, write and execute, with no group or other bits.
  for (const auto& f : {folder, folder / "Rules"})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_all) << f;

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto refused = run(own->loadRuleFile("rules-1.dat", md5));
  // The environment is restored before the assertions, so a failure here does not leave HOME unset
  // for later tests.
  if (savedXdg) ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(refused.error);
  // The refusal must name HOME in its description.
  EXPECT_NE(refused.error->description.find("HOME"), std::string::npos);
}

TEST_F(Q5Controller, StartAndStopAroundTheTunnel) {
  // Virtual time: the controller's delays pass only when the test advances the clock.
  platform::dispatch::ScopedVirtualClock clock;
  FakeDaemon daemon(dir + "/com.example.q5.tunnel.sock");
  int launches = 0;
  platform::netext::TunnelLaunchSettings launch;
  // Counts launches and brings up the fake daemon on the provider's socket in the run folder; a
  // daemon that cannot listen is reported as a ControlError.
  launch.launcher = [&](const std::string&, const std::vector<std::string>&,
                        const platform::netext::LaunchCancel&) {
    ++launches;
    return daemon.start() ? std::nullopt
                          : std::optional<ControlError>(ControlError{"test", 1, "listen"});
  };
  controller->setLaunchSettings(launch);
  // Loads the tunnel configuration; the pump lets its completion run before the start.
  controller->loadVPNManagerPreferences();
  main.pump();

  auto s = session();
  Events<GVLaunchOptions> e;
  auto d =
      controller->startSession(s, std::nullopt)
          .subscribe({[&](const GVLaunchOptions& v) { e.values.push_back(v); },
                      [&](const TQError& err) { e.error = err; }, [&] { e.completed = true; }});
  main.pump();
  // The start-list request waits one second after subscription.
  EXPECT_TRUE(game.requests().empty()) << "nothing before 1.0 s";
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.queue().runUntil([&] { return e.ended(); }));
  ASSERT_FALSE(e.error) << e.error->description;
  EXPECT_EQ(launches, 1);

  auto request = game.lastRequest("/api/v3/start-list");
  ASSERT_TRUE(request);
  const auto& p = request->params;
  // The start list is sent with platform IOS and no lang parameter; the other values come from
  // session().
  EXPECT_EQ(p.value("platform", ""), "IOS");
  EXPECT_EQ(p.value("gid", ""), "77");
  EXPECT_EQ(p.value("mac", ""), "02:00:00:00:00:01");
  EXPECT_EQ(p.value("uid", ""), "10001");
  EXPECT_EQ(p.value("clientip", ""), "198.51.100.7");
  EXPECT_EQ(p.value("version", ""), "1.2.3");
  EXPECT_EQ(p.value("entrance", ""), "198.51.100.50");
  EXPECT_EQ(p.value("token", ""), "tok-1");
  EXPECT_FALSE(p.contains("lang"));

  ASSERT_TRUE(s->speedInfo && s->speedInfo->vni_array);
  // The session's speedInfo holds the merged groups in answer order.
  ASSERT_EQ(s->speedInfo->vni_array->size(), 2u) << "group 9 is not in the rule file";
  EXPECT_EQ((*s->speedInfo->vni_array)[0].id, tq::Number(2));
  EXPECT_EQ((*s->speedInfo->vni_array)[1].id, tq::Number(1));
  ASSERT_EQ(e.values.size(), 1u);
  ASSERT_TRUE(e.values[0].q5session);
  EXPECT_EQ(e.values[0].q5session->speedInfo, s->speedInfo);
  // The daemon receives the session, including the flow id, inside the launch options.
  EXPECT_EQ(daemon.lastOptions()["q5session"]["speedInfo"]["flow_id"],
            tq::toDictionary(*s->speedInfo)["flow_id"]);
  ASSERT_TRUE(main.queue().runUntil([&] { return controller->status() == VpnStatus::Connected; }));

  auto stop = controller->stopSession(s);
  Events<nlohmann::json> end;
  auto ds =
      stop.subscribe({[&](const nlohmann::json& v) { end.values.push_back(v); },
                      [&](const TQError& err) { end.error = err; }, [&] { end.completed = true; }});
  ASSERT_TRUE(
      main.queue().runUntil([&] { return controller->status() == VpnStatus::Disconnected; }));
  // The stop reaches the daemon with reason 1.
  EXPECT_EQ(daemon.lastStopReason.load(), 1);
  main.pump();
  // The end report waits three seconds after the stop, so nothing has been sent yet.
  EXPECT_FALSE(game.lastRequest("/api/end")) << "the end report waits 3.0 s";
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(main.queue().runUntil([&] { return end.ended(); }));
  auto endRequest = game.lastRequest("/api/end");
  ASSERT_TRUE(endRequest);
  EXPECT_EQ(endRequest->params.value("type", ""), "1");
  EXPECT_EQ(endRequest->params.value("uid", ""), "10001");
  // flowId is the JSON text of the merged flow id.
  EXPECT_EQ(endRequest->params.value("flowId", ""),
            tq::toDictionary(*s->speedInfo)["flow_id"].dump());
}

// An error code from the start list fails the start with that code, the launcher is never called,
// and speedInfo stays unset.
TEST_F(Q5Controller, FailedStartListFailsTheStartWithoutLaunching) {
  platform::dispatch::ScopedVirtualClock clock;
  int launches = 0;
  platform::netext::TunnelLaunchSettings launch;
  launch.launcher = [&](const std::string&, const std::vector<std::string>&,
                        const platform::netext::LaunchCancel&) {
    ++launches;
    return std::optional<ControlError>();
  };
  controller->setLaunchSettings(launch);
  game.setCode("/api/v3/start-list", 1234, "no such game");
  auto s = session();
  Events<GVLaunchOptions> e;
  auto d =
      controller->startSession(s, std::nullopt)
          .subscribe({[&](const GVLaunchOptions& v) { e.values.push_back(v); },
                      [&](const TQError& err) { e.error = err; }, [&] { e.completed = true; }});
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.queue().runUntil([&] { return e.ended(); }));
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->code, 1234);
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(s->speedInfo);

  // A start list naming a file outside the cache fails the start too.
  game.clearSwitches();
  // The start list now names "../evil"; the file-name check must fail the start before any launch.
  game.putRuleFile("../evil", kRuleFileJson);
  game.setStartRuleFile("../evil");
  Events<GVLaunchOptions> evil;
  auto d2 = controller->startSession(s, std::nullopt)
                .subscribe({[&](const GVLaunchOptions& v) { evil.values.push_back(v); },
                            [&](const TQError& err) { evil.error = err; },
                            [&] { evil.completed = true; }});
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(main.queue().runUntil([&] { return evil.ended(); }));
  ASSERT_TRUE(evil.error);
  EXPECT_EQ(launches, 0);
}

// With no session set, both start and stop fail with a local-domain error.
TEST_F(Q5Controller, StartAndStopWithoutSessionFail) {
  auto started = run(controller->start());
  ASSERT_TRUE(started.error);
  EXPECT_EQ(started.error->domain, TQAPILocalErrorDomain);
  auto stopped = run(controller->stop());
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->domain, TQAPILocalErrorDomain);
}

}  // namespace
