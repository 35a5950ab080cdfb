/*
 * Builds and drives a three-namespace network for tamsel tests. A client namespace runs the
 * daemon, the test games and a DNS stub. An entrance namespace runs the relay on a TUN device, and
 * a server namespace runs echo, sink and DNS servers. setUp must come first: it makes the run
 * folder, copies or selects the binaries, clears stale namespaces, wires the veths and routes, and
 * starts each helper, waiting for a line in its log. load or loadFor then starts the daemon and
 * treats a pid file naming a live process as ready. admin and relayControl talk over Unix sockets,
 * while relayFrames, innerOf and checksumsRight read what the relay recorded.
 */
#include "Scene.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/kctl/wire.h"
#include "tamsel/kctl_abi.h"

namespace tsl {

// Builds a rule-list reply with code 0 and one rule, id 11. The rule matches the tslgame process
// sending UDP to kEchoIP on kUdpEchoPort and gives one entrance, kEntranceIP:kEntrancePort. flowId
// is the only input.
nlohmann::json gameRuleList(int flowId) {
  return {{"code", 0},
          {"info", "ok"},
          {"data",
           {{"flow_id", flowId},
            {"rules",
             {{{"id", 11},
               {"traffic_level", 1},
               {"process", {"tslgame"}},
               {"port", {std::to_string(kUdpEchoPort)}},
               {"protocol", {"udp"}},
               {"destination_ip_domain", {kEchoIP}},
               {"exits", {{{"addr", "3-7"}, {"nat", "MjAzLjAuMTEzLjIwMA=="}}}}}}},
            {"entrance", {{{"ip", kEntranceIP}, {"ports", {kEntrancePort}}}}}}}};
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads 4 bytes; the result stays empty if inet_ntop fails.
std::string ipText(const uint8_t* p) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, p, ip, sizeof ip);
  return ip;
}

// Turns each pair of hex digits into one byte and ignores a trailing odd digit: "0a1" gives
// {0x0a}.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Waits until a line of the process's output contains `needle`.
bool announced(systest::Process& p, const std::string& needle) {
  // Stops early once the process exits, then checks the log again. So a process that dies without
  // the line fails at once, and a line printed just before exit still counts.
  return systest::waitFor([&] { return p.log().find(needle) != std::string::npos || !p.running(); },
                          5s) &&
         p.log().find(needle) != std::string::npos;
}

}  // namespace

std::optional<Inner> innerOf(const RelayFrame& f) {
  // For frame type 400 the IPv4 packet starts 33 bytes into the body; for every other type it
  // starts at byte 0.
  size_t skip = f.type == 400 ? 33 : 0;
  if (f.body.size() < skip + 20) return std::nullopt;
  const uint8_t* p = f.body.data() + skip;
  size_t n = f.body.size() - skip;
  size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
  size_t total = static_cast<size_t>(p[2] << 8 | p[3]);
  // Needs version 4, a header of at least 20 bytes, and a total length between the header length
  // and the bytes present. First byte 0x45 gives version 4 and hl 20.
  if ((p[0] >> 4) != 4 || hl < 20 || total < hl || total > n) return std::nullopt;
  Inner in;
  in.protocol = p[9];
  in.src = ipText(p + 12);
  in.dst = ipText(p + 16);
  const uint8_t* l4 = p + hl;
  size_t l4len = total - hl;
  // The L4 header is 8 bytes for UDP and ICMP. For TCP it comes from the data offset once 20 bytes
  // exist: l4[12] = 0x80 gives 32.
  size_t head = in.protocol == 6 ? 20 : 8;
  if (in.protocol == 6 && l4len >= 20) head = static_cast<size_t>(l4[12] >> 4) * 4;
  // With a truncated L4 part, only protocol and addresses are filled; ports, payload and packet
  // stay empty.
  if (l4len < 8 || l4len < head) return in;
  if (in.protocol == 1) {
    // For ICMP, the 16 bits at offset 4 (the identifier of an echo message) are stored as srcPort.
    in.srcPort = static_cast<uint16_t>(l4[4] << 8 | l4[5]);
  } else {
    in.srcPort = static_cast<uint16_t>(l4[0] << 8 | l4[1]);
    in.dstPort = static_cast<uint16_t>(l4[2] << 8 | l4[3]);
  }
  in.payload.assign(l4 + head, l4 + l4len);
  // The packet is cut to its total-length field, so padding after it is dropped.
  in.packet.assign(p, p + total);
  return in;
}

namespace {
// Sums big-endian 16-bit words; an odd last byte counts as the high byte of a word whose low byte
// is zero.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
// Adds the carries back in until the sum fits 16 bits (ones'-complement).
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
}  // namespace

// A field is right when the folded sum over the bytes it covers, checksum included, is 0xffff. The
// IP header is always checked; for ICMP the rest of the packet; for TCP and UDP the rest plus a
// pseudo-header. For other protocols only the header is checked.
bool checksumsRight(const std::vector<uint8_t>& p) {
  if (p.size() < 20) return false;
  size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (hl < 20 || hl > p.size() || fold(sum16(p.data(), hl)) != 0xffff) return false;
  const uint8_t* l4 = p.data() + hl;
  size_t len = p.size() - hl;
  uint8_t proto = p[9];
  if (proto == 1) return fold(sum16(l4, len)) == 0xffff;
  if (proto != 6 && proto != 17) return true;
  // Pseudo-header: addresses, protocol, length.
  uint32_t sum = sum16(p.data() + 12, 8);
  sum += proto;
  sum += static_cast<uint32_t>(len);
  return fold(sum16(l4, len, sum)) == 0xffff;
}

// A line counts once, however many times needle appears in it.
size_t countLines(const std::string& log, const std::string& needle) {
  std::istringstream in(log);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

Scene::Scene() = default;

Scene::~Scene() {
  // Runs only if setUp got as far as the client namespace; the Netns, Process and TempDir members
  // clean up the rest.
  if (cli_ && cli_->valid()) {
    unload();
    // Whatever is left (a refused unload, a test that failed half way) goes with the namespace;
    // the daemon's own pid first, since it left our process tree when zandrel detached it.
    if (auto pid = tamseldPid()) ::kill(*pid, SIGKILL);
  }
}

bool Scene::setUp(std::string* why, bool quiet) {
  SceneOptions o;
  o.quiet = quiet;
  return setUp(why, o);
}

bool Scene::setUp(std::string* why, const SceneOptions& options) {
  const bool quiet = options.quiet;
  // Under /run: zandrel refuses a daemon below a folder others may write, as /tmp is.
  dir_ = std::make_unique<systest::TempDir>("tamsel-sys", "/run");
  binDir_ = (dir_->path() / "bin").string();
  runDir_ = (dir_->path() / "run").string();
  recordFile_ = (dir_->path() / "relay.jsonl").string();
  // zandrel starts only the tamseld beside it, in a root-owned folder nobody else may write.
  std::error_code ec;
  // When installedDir_ is set, ec still holds the last create_directory result, so a failure there
  // also stops setUp at the check below.
  fs::create_directory(binDir_, ec);
  fs::create_directory(runDir_, ec);
  ::chmod(dir_->path().c_str(), 0755);
  ::chmod(binDir_.c_str(), 0755);
  ::chmod(runDir_.c_str(), 0755);
  // Installed binaries replace both bin and run folders; the subfolders just made stay unused.
  if (!installedDir_.empty()) {
    binDir_ = installedDir_;
    runDir_ = installedRunDir_;
  } else {
    fs::copy_file(daemonDir_.empty() ? TSL_ZANDREL : daemonDir_ + "/zandrel", binDir_ + "/zandrel",
                  ec);
    if (!ec)
      fs::copy_file(daemonDir_.empty() ? TSL_TAMSELD : daemonDir_ + "/tamseld",
                    binDir_ + "/tamseld", ec);
  }
  if (ec) {
    *why = "cannot copy zandrel and tamseld: " + ec.message();
    return false;
  }

  // A run killed at its time limit leaves its namespaces: they go before this run's are made.
  systest::removeStaleNamespaces("tsl");
  // A tag such as "tsl-4321" gives namespaces "tsl-4321-cli" and so on, the shape
  // removeStaleNamespaces matches.
  const std::string tag = systest::uniqueName("tsl");
  cli_ = std::make_unique<systest::Netns>(tag + "-cli");
  ent_ = std::make_unique<systest::Netns>(tag + "-ent");
  srv_ = std::make_unique<systest::Netns>(tag + "-srv");
  if (!cli_->valid() || !ent_->valid() || !srv_->valid()) {
    *why = "cannot create the namespaces";
    return false;
  }
  // Records the failing step's text in *why and passes ok on, so the || chain below stops at the
  // first failure.
  auto step = [&](bool ok, const char* what) {
    if (!ok) *why = what;
    return ok;
  };
  // c0 in the client pairs with e0 in the entrance, and e1 in the entrance with s0 in the server.
  // Client and server both route through the entrance.
  if (!step(systest::veth(*cli_, "c0", std::string(kClientIP) + "/24", *ent_, "e0",
                          std::string(kEntranceIP) + "/24"),
            "veth cli-ent") ||
      !step(systest::veth(*ent_, "e1", std::string(kRelayOutIP) + "/24", *srv_, "s0",
                          "203.0.113.1/24"),
            "veth ent-srv") ||
      !step(cli_->ok(std::string("ip route add default via ") + kEntranceIP), "cli route") ||
      !step(cli_->ok("sysctl -qw net.ipv4.ping_group_range='0 2147483647'"), "ping sockets") ||
      // Strict reverse-path filtering, as on a desktop: the daemon loosens it and restores it.
      !step(cli_->ok("sysctl -qw net.ipv4.conf.all.rp_filter=1"), "cli rp_filter") ||
      !step(ent_->ok("sysctl -qw net.ipv4.ip_forward=1"), "ent forwarding") ||
      !step(srv_->ok(std::string("ip route add default via ") + kRelayOutIP), "srv route") ||
      !step(srv_->ok(std::string("ip route add 192.0.2.0/24 via ") + kRelayOutIP), "srv route"))
    return false;
  for (const char* ip : {kEchoIP, kLearntIP, kAskedDNS, kRuleDNS, kNxDNS})
    if (!step(srv_->ok(std::string("ip addr add ") + ip + "/24 dev s0"), "srv addresses"))
      return false;
  for (const auto& ip : options.moreEntrances)
    if (!step(ent_->ok("ip addr add " + ip + "/24 dev e0"), "more entrance addresses"))
      return false;

  systest::SpawnOptions inEnt;
  inEnt.netns = ent_.get();
  std::vector<std::string> relayArgs{
      TSL_RELAY, "--listen", std::string(kEntranceIP) + ":" + std::to_string(kEntrancePort)};
  for (const auto& ip : options.moreEntrances)
    relayArgs.insert(relayArgs.end(), {"--listen", ip + ":" + std::to_string(kEntrancePort)});
  relayArgs.insert(relayArgs.end(), options.relayArgs.begin(), options.relayArgs.end());
  if (options.relayControl) {
    controlPath_ = (dir_->path() / "relay.control").string();
    relayArgs.insert(relayArgs.end(), {"--control", controlPath_});
  }
  // Without --record, relayFrames finds no file and returns nothing.
  if (!quiet) relayArgs.insert(relayArgs.end(), {"--record", recordFile_});
  // TCP and ICMP leave the relay through a TUN device whose subnet the servers route back.
  relayArgs.insert(relayArgs.end(), {"--tun", "tslr0", "--tun-net", std::string(kRelayTunNet)});
  relay_ = systest::Process::spawn(relayArgs, inEnt);
  // On failure the helper's log is appended to *why, as for the servers and stub below.
  if (!step(announced(relay_, "tun tslr0 up"), "the relay did not start") ||
      (options.relayControl &&
       !step(announced(relay_, "standin-relay control"), "the relay's control did not open"))) {
    *why += ": " + relay_.log();
    return false;
  }

  auto at = [](const char* ip, int port) { return std::string(ip) + ":" + std::to_string(port); };
  systest::SpawnOptions inSrv;
  inSrv.netns = srv_.get();
  std::vector<std::string> serverArgs{TSL_SERVERS, "--quiet", quiet ? "1" : "0"};
  serverArgs.insert(
      serverArgs.end(),
      {"--udp", at(kEchoIP, kUdpEchoPort), "--udp", at(kEchoIP, kOtherUdpEchoPort), "--tcp",
       at(kEchoIP, kTcpEchoPort), "--sink", at(kEchoIP, kTcpSinkPort), "--udp",
       at(kLearntIP, kUdpEchoPort),
       // The asked resolver knows other answers than the one the rules name.
       "--a", "game.example.test=203.0.113.99", "--a", "nx.example.test=203.0.113.99", "--dns",
       at(kAskedDNS, 53), "--a", std::string("game.example.test=") + kLearntIP, "--dns",
       at(kRuleDNS, 53), "--dns", at(kNxDNS, 53) + ",nxdomain"});
  servers_ = systest::Process::spawn(serverArgs, inSrv);
  if (!step(announced(servers_, "serving"), "the servers did not start")) {
    *why += ": " + servers_.log();
    return false;
  }
  // The stub answers a third address, so a test sees which server answered.
  systest::SpawnOptions inCli;
  inCli.netns = cli_.get();
  // The stub runs in the client namespace at kStubDNS.
  stub_ = systest::Process::spawn(
      {TSL_SERVERS, "--a", "game.example.test=203.0.113.77", "--dns", at(kStubDNS, 53)}, inCli);
  if (!step(announced(stub_, "serving"), "the DNS stub did not start")) {
    *why += ": " + stub_.log();
    return false;
  }
  return true;
}

int Scene::load() {
  // Runs zandrel inside the client namespace, with TAMSEL_RUN_DIR pointing it at this run's
  // folder.
  int status = cli_->sh("TAMSEL_RUN_DIR=" + runDir_ + " " + binDir_ + "/zandrel load " + binDir_ +
                        "/tamseld")
                   .status;
  // zandrel answers once the control does; the daemon's chains and queues are registered after
  // it, and its pid file (naming a live process) says they are.
  if (status == 0)
    systest::waitFor(
        [&] {
          auto pid = tamseldPid();
          // The pid file alone is not enough: the pid it names must belong to a live process.
          return pid && ::kill(*pid, 0) == 0;
        },
        5s);
  return status;
}

int Scene::loadFor(uid_t uid) {
  systest::SpawnOptions o;
  o.netns = cli_.get();
  // With the daemon's test hooks on its admin socket (zandrel never starts it so).
  o.env = {"TAMSEL_RUN_DIR=" + runDir_, "TAMSELD_TEST_HOOKS=1"};
  // Started directly in the foreground, so the daemon stays this test's child in daemon_. Returns
  // 0 once its pid file names a live process within 10 s, else 1.
  daemon_ = systest::Process::spawn(
      {binDir_ + "/tamseld", "--foreground", "--allow-uid", std::to_string(uid)}, o);
  bool up = systest::waitFor(
      [&] {
        auto pid = tamseldPid();
        return pid && ::kill(*pid, 0) == 0;
      },
      10s);
  return up ? 0 : 1;
}

int Scene::unload() {
  return cli_->sh("TAMSEL_RUN_DIR=" + runDir_ + " " + binDir_ + "/zandrel unload").status;
}

std::optional<int> Scene::tamseldPid() const {
  std::ifstream in(runDir_ + "/tamseld.pid");
  int pid = 0;
  // pid > 1 rejects 0, 1, negatives and a file that does not start with a number.
  if (in >> pid && pid > 1) return pid;
  return std::nullopt;
}

std::string Scene::admin(const std::string& cmd) const {
  namespace wire = platform::kctl::wire;
  std::string p = wire::admin_path(runDir_, tamsel::abi::kControlName);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path and its terminating null must fit sun_path; otherwise the answer is empty.
  if (p.size() >= sizeof a.sun_path) return "";
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  // A seqpacket socket keeps message boundaries: one command goes out, and one recv of at most
  // 4096 bytes within 5 s is the reply. Any failure gives "".
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  std::string out;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

std::string Scene::gameDir() { return TSL_GAME_DIR; }

std::string Scene::serversProgram() { return TSL_SERVERS; }

systest::Process Scene::startGame(const std::string& name, const std::vector<std::string>& args,
                                  uid_t uid) const {
  std::vector<std::string> argv{std::string(TSL_GAME_DIR) + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  systest::SpawnOptions o;
  o.netns = cli_.get();
  o.uid = uid;
  return systest::Process::spawn(argv, o);
}

systest::Result Scene::game(const std::string& name, const std::vector<std::string>& args,
                            uid_t uid) const {
  systest::Process p = startGame(name, args, uid);
  // After 30 s without an exit the status is -1, and p's destructor kills the game on return.
  auto code = p.wait(30s);
  systest::Result r;
  r.status = code ? *code : -1;
  r.output = p.log();
  return r;
}

std::string Scene::relayControl(const std::string& line) const {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Empty when setUp did not open the relay's control.
  if (controlPath_.empty() || controlPath_.size() >= sizeof a.sun_path) return "";
  std::memcpy(a.sun_path, controlPath_.c_str(), controlPath_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string out, text = line + "\n";
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') out += c;
  }
  if (fd >= 0) ::close(fd);
  return out;
}

std::vector<RelayFrame> Scene::relayFrames() const {
  std::vector<RelayFrame> out;
  std::ifstream in(recordFile_);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a bad line into a discarded value, which is not an object
    // and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    RelayFrame f;
    f.incoming = j.value("dir", "") == "in";
    f.type = j.value("type", 0u);
    f.lengthField = j.value("length", 0u);
    f.size = j.value("size", size_t{0});
    f.body = fromHex(j.value("body", ""));
    f.note = j.value("note", "");
    f.peer = j.value("peer", "");
    f.local = j.value("local", "");
    f.timeMs = j.value("time_ms", int64_t{0});
    // Flow fields are read, and decoded set, only for records that carry flow_id.
    if (j.contains("flow_id")) {
      f.decoded = true;
      f.exit = j.value("exit", 0u);
      f.rx = j.value("rx", 0u);
      f.tx = j.value("tx", 0u);
      f.flowId = j.value("flow_id", 0u);
      f.level = j.value("level", 0u);
      f.nat = j.value("nat", "");
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tsl
