// tamseld on the Linux back end, in a network namespace of its own: it starts and leaves every
// trace behind it removed, refuses to stop while a client is attached, and fails plainly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kctl/Client.h"
#include "platform/kctl/wire.h"
#include "systest/Systest.h"
#include "tamsel/kctl_abi.h"

namespace {

namespace fs = std::filesystem;
namespace wire = platform::kctl::wire;
using namespace std::chrono_literals;

// One admin command with the descriptors `fds` passed along (SCM_RIGHTS, none when empty); the
// reply, or "no answer" when nothing listens.
std::string admin_with_fds(const std::string& run, const std::string& cmd,
                           const std::vector<int>& fds) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = wire::admin_path(run, tamsel::abi::kControlName);
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no answer";
  }
  // A daemon that never answers fails the test, not hangs it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  iovec iov{const_cast<char*>(cmd.data()), cmd.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
  }
  ::sendmsg(fd, &m, MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string admin(const std::string& run, const std::string& cmd) {
  return admin_with_fds(run, cmd, {});
}

// A pidfd of `pid`, inherited by the children spawned after (pidfds open close-on-exec).
int inherited_pidfd(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int fd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD, 10) : -1;
  if (pidfd >= 0) ::close(pidfd);
  return fd;
}

class Tamseld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto r = systest::skipReason(); !r.empty()) GTEST_SKIP() << r;
    ns_ = std::make_unique<systest::Netns>(systest::uniqueName("tsld"));
    ASSERT_TRUE(ns_->valid());
    ASSERT_TRUE(ns_->ok("sysctl -qw net.ipv4.conf.all.rp_filter=1"));
  }
  // `env`: more of the environment (the daemon's test hooks). `ready`: a FIFO the daemon reports
  // its start on, as on the loader's pipe (--ready-fd).
  systest::Process start(const systest::TempDir& run, const std::vector<std::string>& env = {},
                         const std::string& ready = {}) {
    systest::SpawnOptions o;
    o.netns = ns_.get();
    o.env = {"TAMSEL_RUN_DIR=" + run.path().string()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.inheritEnv = true;
    if (!ready.empty())
      return systest::Process::spawn(
          {"/bin/sh", "-c", "exec \"$0\" --foreground --ready-fd 3 3>\"$1\"", TAMSELD_PATH, ready},
          o);
    return systest::Process::spawn({TAMSELD_PATH, "--foreground"}, o);
  }
  // Started: the pid file is written once the filter runs.
  bool up(const systest::TempDir& run) {
    return systest::waitFor([&] { return fs::exists(run.path() / "tamseld.pid"); }, 10s);
  }
  // Everything the daemon adds to the namespace, as text: empty when nothing is left.
  std::string traces() {
    std::string t;
    if (ns_->sh("nft list ruleset 2>/dev/null").output.find("tamsel") != std::string::npos)
      t += "rules ";
    if (ns_->ok("ip link show tamsel0 2>/dev/null")) t += "device ";
    auto queues = ns_->sh("cat /proc/net/netfilter/nfnetlink_queue").output;
    if (queues.find(" 3550 ") != std::string::npos || queues.find(" 3551 ") != std::string::npos)
      t += "queues ";
    if (ns_->sh("sysctl -n net.ipv4.conf.all.rp_filter").output != "1\n") t += "rp_filter ";
    return t;
  }
  std::unique_ptr<systest::Netns> ns_;
};

TEST_F(Tamseld, StopsOnlyWithoutClientAndLeavesNothing) {
  systest::TempDir run("tamseld-run");
  auto d = start(run);
  ASSERT_TRUE(up(run)) << d.log();
  // The table is there; no hook leads into it before a client turns the master switch on.
  EXPECT_NE(ns_->sh("nft list table ip tamsel 2>/dev/null").output.find("chain out {"),
            std::string::npos);
  EXPECT_EQ(ns_->sh("nft list table ip tamsel 2>/dev/null").output.find("hook"), std::string::npos);
  // Only the device's own reverse-path check is loosened; every other interface keeps its own.
  EXPECT_EQ(ns_->sh("sysctl -n net.ipv4.conf.all.rp_filter").output, "1\n");
  EXPECT_EQ(ns_->sh("sysctl -n net.ipv4.conf.tamsel0.rp_filter").output, "2\n");
  EXPECT_NE(admin(run.path(), "stats").find("\"attached\":0"), std::string::npos);

  {
    platform::kctl::Client client;
    ASSERT_EQ(client.connect(wire::socket_path(run.path(), tamsel::abi::kControlName)), 0);
    ASSERT_TRUE(systest::waitFor(
        [&] { return admin(run.path(), "stats").find("\"attached\":1") != std::string::npos; },
        5s));
    // Attached: neither the admin stop nor SIGTERM ends it.
    EXPECT_EQ(admin(run.path(), "stop"), "EBUSY");
    d.signal(SIGTERM);
    EXPECT_NE(admin(run.path(), "stats").find("\"attached\":1"), std::string::npos);
    EXPECT_TRUE(d.running());
    EXPECT_EQ(admin(run.path(), "nonsense"), "EINVAL");
  }
  ASSERT_TRUE(systest::waitFor(
      [&] { return admin(run.path(), "stats").find("\"attached\":0") != std::string::npos; }, 5s));
  EXPECT_EQ(admin(run.path(), "stop"), "0");
  EXPECT_EQ(d.wait(10s), std::optional<int>(0)) << d.log();
  EXPECT_TRUE(fs::is_empty(run.path()));
  EXPECT_EQ(traces(), "");

  // SIGTERM stops it just as well.
  auto again = start(run);
  ASSERT_TRUE(up(run)) << again.log();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(10s), std::optional<int>(0)) << again.log();
  EXPECT_TRUE(fs::is_empty(run.path()));
  EXPECT_EQ(traces(), "");
}

// A client that finds the control finds the filter at work: chains, queues and device are there.
TEST_F(Tamseld, ControlAppearsOnlyOnceTheFilterRuns) {
  systest::TempDir run("tamseld-run");
  auto d = start(run);
  const auto control = wire::socket_path(run.path(), tamsel::abi::kControlName);
  ASSERT_TRUE(systest::waitFor([&] { return fs::exists(control); }, 10s)) << d.log();
  EXPECT_NE(ns_->sh("nft list table ip tamsel 2>/dev/null").output.find("chain in {"),
            std::string::npos);
  EXPECT_NE(ns_->sh("cat /proc/net/netfilter/nfnetlink_queue").output.find(" 3550 "),
            std::string::npos);
  EXPECT_TRUE(ns_->ok("ip link show tamsel0"));
  EXPECT_EQ(admin(run.path(), "stop"), "0");
  EXPECT_EQ(d.wait(10s), std::optional<int>(0)) << d.log();
}

TEST_F(Tamseld, FailedStartExitsNonZeroAndSparesTheRunningOne) {
  systest::TempDir run("tamseld-run");
  auto first = start(run);
  ASSERT_TRUE(up(run)) << first.log();
  // In the same run folder: refused before touching anything.
  auto same = start(run);
  auto rc = same.wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_NE(*rc, 0);
  EXPECT_NE(same.log().find("already running"), std::string::npos) << same.log();
  EXPECT_NE(admin(run.path(), "stats").find("\"attached\":0"), std::string::npos);
  // In another run folder: the device and the queues are taken, so the start fails; its control
  // never showed under its name, so no client could have taken it for a working filter.
  systest::TempDir other("tamseld-run");
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, other.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  auto second = start(other);
  rc = second.wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_NE(*rc, 0);
  EXPECT_NE(second.log().find("start failed"), std::string::npos) << second.log();
  EXPECT_TRUE(fs::is_empty(other.path()));
  const std::string control =
      fs::path(wire::socket_path(other.path(), tamsel::abi::kControlName)).filename();
  std::vector<std::string> appeared;
  alignas(inotify_event) char events[4096];
  ssize_t n;
  while ((n = ::read(watch, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      auto* e = reinterpret_cast<inotify_event*>(events + at);
      if (e->len) appeared.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_FALSE(appeared.empty());  // its private names did
  EXPECT_EQ(std::count(appeared.begin(), appeared.end(), control), 0);
  // The first one still filters and stops cleanly.
  EXPECT_NE(ns_->sh("nft list table ip tamsel 2>/dev/null").output.find("chain out {"),
            std::string::npos);
  EXPECT_EQ(admin(run.path(), "stop"), "0");
  EXPECT_EQ(first.wait(10s), std::optional<int>(0)) << first.log();
  EXPECT_EQ(traces(), "");
}

// The kernel answers "no such socket" also where it has no sock_diag handler for a protocol, so
// that every lookup would read as "none": a daemon whose own TCP and UDP sockets sock_diag does
// not find (its test hook has the kernel asked as for a protocol without one) says so and refuses
// to start, leaving nothing.
// Its starter is told why on the readiness pipe, the filter's own reason first.
TEST_F(Tamseld, StartRefusedWithoutTheKernelsWordOnSockets) {
  for (const char* protocol : {"tcp", "udp"}) {
    SCOPED_TRACE(protocol);
    systest::TempDir run("tamseld-run");
    systest::TempDir pipes("tamseld-ready");
    const std::string fifo = pipes.path() / "ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready, 0);
    auto d =
        start(run, {"TAMSELD_TEST_HOOKS=1", std::string("TAMSELD_TEST_DIAG_UNHANDLED=") + protocol},
              fifo);
    EXPECT_EQ(d.wait(10s), std::optional<int>(1)) << d.log();
    std::string name = protocol;
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    const std::string why = "tamseld refuses to filter: sock_diag does not find (no " + name +
                            " diag in this kernel?) a " + name + " socket of tamseld's own";
    EXPECT_NE(d.log().find(why), std::string::npos) << d.log();
    EXPECT_NE(d.log().find("start failed"), std::string::npos) << d.log();
    // The daemon has ended: what it wrote is there, then the end of file.
    std::string told;
    char buf[2048];
    ssize_t n;
    while ((n = ::read(ready, buf, sizeof buf)) > 0) told.append(buf, static_cast<size_t>(n));
    ::close(ready);
    EXPECT_EQ(n, 0) << std::strerror(errno);
    EXPECT_EQ(told.rfind("0" + why + "; ", 0), 0u) << told;
    EXPECT_NE(told.find("start failed: Protocol not supported"), std::string::npos) << told;
    EXPECT_EQ(told.find('\n'), std::string::npos) << told;
    EXPECT_TRUE(fs::is_empty(run.path()));
    EXPECT_EQ(traces(), "");
  }
}

// A socket monitor that stops on its own (its test hook fails its poll) ends the service: the
// daemon says why, its client's session ends (the control closes under it), the filter stops and
// leaves nothing, and the exit status is 1, as for a start that failed.
TEST_F(Tamseld, AStoppedMonitorEndsTheService) {
  systest::TempDir run("tamseld-run");
  auto d = start(run, {"TAMSELD_TEST_HOOKS=1"});
  ASSERT_TRUE(up(run)) << d.log();
  platform::kctl::Client client;
  ASSERT_EQ(client.connect(wire::socket_path(run.path(), tamsel::abi::kControlName)), 0);
  ASSERT_TRUE(systest::waitFor(
      [&] { return admin(run.path(), "stats").find("\"attached\":1") != std::string::npos; }, 5s));
  EXPECT_EQ(admin(run.path(), "fail-monitor-poll"), "0");
  // A daemon still running would hold the reads below: the test ends here, and its fixture
  // (daemon, namespace) with it.
  ASSERT_EQ(d.wait(15s), std::optional<int>(1)) << d.log();
  const std::string log = d.log();
  EXPECT_NE(log.find("tamseld socket monitor stopped: poll: "), std::string::npos) << log;
  EXPECT_NE(log.find("tamseld stopping: its socket monitor stopped (poll: "), std::string::npos)
      << log;
  // The records sent before the end, then the end (the daemon is gone: no read waits). Should
  // one wait all the same, the client is closed under it at a deadline, which fails the test.
  std::atomic<bool> done{false}, cut{false};
  std::mutex m;
  std::condition_variable cv;
  std::thread deadline([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, 10s, [&] { return done.load(); })) {
      cut = true;
      client.close();
    }
  });
  char record[4096];
  long n = 1;
  for (int i = 0; i < 10000 && n > 0; ++i) n = client.readRecord(record, sizeof record);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_one();
  deadline.join();
  EXPECT_FALSE(cut) << "the records never ended";
  EXPECT_LE(n, 0);
  EXPECT_TRUE(fs::is_empty(run.path()));
  EXPECT_EQ(traces(), "");
}

// A group of the pids hierarchy made for one test (v1, or v2 at its root where pids is given to
// the groups below), removed at the end once its processes are gone.
class PidsGroup {
 public:
  PidsGroup() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream in(line);
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      const auto dash = std::find(f.begin(), f.end(), "-");
      if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
      const std::string& type = dash[1];
      const std::string& options = dash[3];
      const fs::path at = f[4];
      std::string given;
      if (type == "cgroup2") std::getline(std::ifstream(at / "cgroup.subtree_control"), given);
      const bool v1 = type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos;
      if (!v1 && (" " + given + " ").find(" pids ") == std::string::npos) continue;
      const fs::path dir = at / systest::uniqueName("tsld-pids");
      std::error_code ec;
      fs::remove(dir, ec);
      if (fs::create_directory(dir, ec)) {
        dir_ = dir;
        return;
      }
    }
  }
  ~PidsGroup() {
    if (!dir_.empty()) systest::waitFor([&] { return ::rmdir(dir_.c_str()) == 0; }, 10s);
  }
  bool valid() const { return !dir_.empty(); }
  bool write(const char* file, const std::string& value) const {
    std::ofstream f(dir_ / file);
    f << value << std::flush;
    return f.good();
  }
  std::string read(const char* file) const {
    std::string s;
    std::getline(std::ifstream(dir_ / file), s);
    return s;
  }

 private:
  fs::path dir_;
};

// A client the daemon has no thread for (the pids limit of its group reached) is refused; the
// daemon goes on and serves the next one once a thread can be made again.
TEST_F(Tamseld, AClientWithoutAThreadIsRefusedAndTheDaemonServesOn) {
  PidsGroup group;
  if (!group.valid()) GTEST_SKIP() << "no pids cgroup hierarchy to make a group in";
  systest::TempDir run("tamseld-run");
  auto d = start(run);
  ASSERT_TRUE(up(run)) << d.log();
  ASSERT_TRUE(group.write("cgroup.procs", std::to_string(d.pid())));
  ASSERT_TRUE(group.write("pids.max", group.read("pids.current"))) << group.read("pids.current");
  const std::string control = wire::socket_path(run.path(), tamsel::abi::kControlName);
  for (int i = 0; i < 2; ++i) {
    platform::kctl::Client refused;
    EXPECT_EQ(refused.connect(control), EAGAIN);
    EXPECT_TRUE(d.running()) << d.log();
    EXPECT_NE(admin(run.path(), "stats").find("\"attached\":0"), std::string::npos);
  }
  EXPECT_NE(d.log().find("client refused: no thread to serve it"), std::string::npos) << d.log();
  ASSERT_TRUE(group.write("pids.max", "max"));
  {
    platform::kctl::Client client;
    ASSERT_EQ(client.connect(control), 0) << d.log();
    ASSERT_TRUE(systest::waitFor(
        [&] { return admin(run.path(), "stats").find("\"attached\":1") != std::string::npos; },
        5s));
  }
  ASSERT_TRUE(systest::waitFor(
      [&] { return admin(run.path(), "stats").find("\"attached\":0") != std::string::npos; }, 5s));
  EXPECT_EQ(admin(run.path(), "stop"), "0");
  EXPECT_EQ(d.wait(10s), std::optional<int>(0)) << d.log();
}

// Killed outright, it leaves its table; traffic still flows (the queues are bypassed when no
// one listens) and the next start replaces them.
TEST_F(Tamseld, AfterAKillTrafficFlowsAndTheNextStartCleansUp) {
  systest::TempDir run("tamseld-run");
  auto d = start(run);
  ASSERT_TRUE(up(run)) << d.log();
  d.signal(SIGKILL);
  d.wait(10s);
  EXPECT_NE(ns_->sh("nft list table ip tamsel 2>/dev/null").output.find("chain out {"),
            std::string::npos);
  ASSERT_TRUE(
      ns_->ok("ip link add k0 type veth peer name k1 && ip link set k0 up && "
              "ip link set k1 up && ip addr add 192.0.2.1/24 dev k0"));
  {
    // A UDP datagram between two sockets of the namespace passes the output chain's queue rule.
    systest::Netns::Enter inside(*ns_);
    ASSERT_TRUE(inside.entered());
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9500);
    ::inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};  // a safety net only: the datagram is there at once or never
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    char c = 0;
    EXPECT_EQ(::recv(rx, &c, 1, 0), 1);
    ::close(rx);
    ::close(tx);
  }
  // The killed daemon's stale sockets and its note of the reverse-path setting stay for the next
  // start; its pid file goes, so that the next one's shows it running.
  fs::remove(run.path() / "tamseld.pid");
  auto next = start(run);
  ASSERT_TRUE(up(run)) << next.log();
  EXPECT_EQ(ns_->sh("nft list tables 2>/dev/null | grep -cx 'table ip tamsel'").output, "1\n");
  EXPECT_EQ(admin(run.path(), "stop"), "0");
  EXPECT_EQ(next.wait(10s), std::optional<int>(0)) << next.log();
  // Everything restored, the reverse-path setting the killed one changed too.
  EXPECT_EQ(traces(), "");
  EXPECT_TRUE(fs::is_empty(run.path()));
}

// Started for a caller (its pidfd, as the loader passes it), the filter stops and leaves nothing
// once that caller and every later one tied on the admin socket have ended and no client is
// attached; nothing but a pidfd ties it, and no other command takes a descriptor.
TEST_F(Tamseld, TiedFilterGoesWithItsCallers) {
  systest::TempDir run("tamseld-run");
  systest::Process first = systest::Process::spawn({"/bin/sleep", "600"});
  systest::Process second = systest::Process::spawn({"/bin/sleep", "600"});
  const int tie = inherited_pidfd(first.pid());
  ASSERT_GE(tie, 0);
  systest::SpawnOptions o;
  o.netns = ns_.get();
  o.env = {"TAMSEL_RUN_DIR=" + run.path().string()};
  auto d =
      systest::Process::spawn({TAMSELD_PATH, "--foreground", "--tie-fd", std::to_string(tie)}, o);
  ::close(tie);
  ASSERT_TRUE(up(run)) << d.log();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int second_fd = inherited_pidfd(second.pid());
  ASSERT_GE(second_fd, 0);
  EXPECT_EQ(admin_with_fds(run.path(), "tie", {pipe_fds[0]}), "EBADF");
  EXPECT_EQ(admin_with_fds(run.path(), "tie", {second_fd, second_fd}), "EBADF");
  EXPECT_EQ(admin_with_fds(run.path(), "stop", {second_fd}), "EBADF");
  EXPECT_EQ(admin(run.path(), "tie"), "EBADF");
  EXPECT_EQ(admin_with_fds(run.path(), "tie", {second_fd}), "0");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(second_fd);
  {
    platform::kctl::Client client;
    ASSERT_EQ(client.connect(wire::socket_path(run.path(), tamsel::abi::kControlName)), 0);
    ASSERT_TRUE(systest::waitFor(
        [&] { return admin(run.path(), "stats").find("\"attached\":1") != std::string::npos; },
        5s));
    first.signal(SIGKILL);
    second.signal(SIGKILL);
    // Both callers gone, a client attached: it serves on. (An absence over a span.)
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(d.running());
  }
  EXPECT_EQ(d.wait(10s), std::optional<int>(0)) << d.log();
  EXPECT_TRUE(fs::is_empty(run.path()));
  EXPECT_EQ(traces(), "");
  EXPECT_NE(d.log().find("the app that loaded it has ended"), std::string::npos) << d.log();

  // Anything but a pidfd as --tie-fd is refused before anything starts.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (const std::string& fd :
       {std::to_string(pipe_fds[1]), std::string("2"), std::string("999")}) {
    auto bad = systest::Process::spawn({TAMSELD_PATH, "--foreground", "--tie-fd", fd}, o);
    EXPECT_EQ(bad.wait(10s), std::optional<int>(2)) << fd << ": " << bad.log();
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(fs::is_empty(run.path()));
}

}  // namespace
