// The control over its real transport: tamseld-sim in a private run folder, clients through
// platform/kctl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "option_cases.h"
#include "platform/kctl/Client.h"
#include "platform/kctl/wire.h"

namespace tamsel::testing {
namespace {

namespace fs = std::filesystem;
using platform::kctl::Client;
namespace wire = platform::kctl::wire;

std::string admin(const std::string& run, const std::string& cmd) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = wire::admin_path(run, kControlName);
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int connect_raw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a hello of these bytes with these descriptors; the message's length as sent or -1.
ssize_t send_hello(int fd, const void* bytes, size_t len, const int* fds, size_t nfds) {
  iovec iov{const_cast<void*>(bytes), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (nfds) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(h), fds, sizeof(int) * nfds);
  }
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Waits until every descriptor shows its peer gone; false at the deadline.
bool wait_all_hung_up(std::vector<int> fds, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fds.empty()) {
    std::vector<pollfd> p;
    for (int f : fds) p.push_back({f, POLLRDHUP, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(p.data(), p.size(), static_cast<int>(left.count())) < 0) return false;
    std::vector<int> rest;
    for (auto& x : p)
      if (!(x.revents & (POLLRDHUP | POLLHUP | POLLERR))) rest.push_back(x.fd);
    fds.swap(rest);
  }
  return true;
}

size_t open_fds(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

wire::Hello good_hello() {
  wire::Hello h{};
  std::memcpy(h.magic, wire::kMagic, 4);
  h.version = wire::kVersion;
  return h;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamsel-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    run_ = tmpl;
    ::setenv("TAMSEL_RUN_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(run_);
    ::unsetenv("TAMSEL_RUN_DIR");
  }
  void StartDaemon() {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execl(TAMSELD_SIM_PATH, "tamseld-sim", "--foreground", nullptr);
      ::_exit(127);
    }
    // Waits for the daemon process to come up (its own start, not a timer of ours; 30 s guard).
    for (int i = 0; i < 3000; ++i) {
      std::string p;
      if (platform::kctl::resolve(kControlName, &p) == 0 &&
          fs::exists(wire::admin_path(run_, kControlName))) {
        path_ = p;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "daemon did not come up";
  }
  // Starts the simulator with `ready_arg` as its readiness descriptor, the pipe's write end `fd`
  // (or -1) given to it as descriptor 5 (closed in the child otherwise).
  pid_t StartWithReadyFd(const std::string& ready_arg, int fd) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // dup2 onto itself would keep the close-at-exec flag.
      if (fd == 5 && ::fcntl(5, F_SETFD, 0) != 0) ::_exit(126);
      if (fd >= 0 && fd != 5 && ::dup2(fd, 5) < 0) ::_exit(126);
      if (fd < 0) ::close(5);
      ::execl(TAMSELD_SIM_PATH, "tamseld-sim", "--foreground", "--ready-fd", ready_arg.c_str(),
              nullptr);
      ::_exit(127);
    }
    return pid;
  }
  int WaitExit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::string run_;
  std::string path_;
  pid_t pid_ = -1;
};

TEST_F(TransportTest, ResolveFailsBeforeStartAndForNonSockets) {
  std::string p;
  EXPECT_EQ(platform::kctl::resolve(kControlName, &p), ENOENT);
  std::FILE* f = std::fopen(wire::socket_path(run_, kControlName).c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(platform::kctl::resolve(kControlName, &p), ENOENT);
}

// Reads the readiness pipe until a byte or its end (30 s guard): "byte", "end" or "timeout".
std::string read_ready(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return "timeout";
  char c;
  return ::read(fd, &c, 1) == 1 ? "byte" : "end";
}

// The starter waits on the pipe, not a timer: the byte comes only once the control answers (even
// with the control published late), and a start that fails ends the pipe without one.
TEST_F(TransportTest, ReadinessByteOnlyOnceTheControlAnswers) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ::setenv("TAMSELD_SIM_CONTROL_DELAY_MS", "300", 1);
  pid_ = StartWithReadyFd("5", ready[1]);
  ::unsetenv("TAMSELD_SIM_CONTROL_DELAY_MS");
  ::close(ready[1]);
  ASSERT_EQ(read_ready(ready[0]), "byte");
  std::string p;
  ASSERT_EQ(platform::kctl::resolve(kControlName, &p), 0);
  Client probe;
  EXPECT_EQ(probe.connect(p, true), 0);
  EXPECT_TRUE(fs::exists(run_ + "/tamseld.pid"));
  // Written once, then closed: nothing else holds the write end (no end of file would come).
  EXPECT_EQ(read_ready(ready[0]), "end");
  ::close(ready[0]);

  // A second daemon in the same folder refuses to start: end of file, no byte.
  int again[2];
  ASSERT_EQ(::pipe2(again, O_CLOEXEC), 0);
  pid_t second = StartWithReadyFd("5", again[1]);
  ::close(again[1]);
  EXPECT_EQ(read_ready(again[0]), "end");
  ::close(again[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(admin(run_, "stop"), "0");
  EXPECT_EQ(WaitExit(), 0);
}

// Only the write end of a pipe above the standard descriptors is written to; anything else is
// refused with the usage before the daemon starts.
TEST_F(TransportTest, ReadinessDescriptorOtherThanAPipesWriteEndRefused) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int file = ::open(run_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const struct {
    const char* what;
    std::string arg;
    int fd;
  } cases[] = {
      {"not a number", "five", pipe_fds[1]},
      {"signed", "+5", pipe_fds[1]},
      {"negative", "-5", pipe_fds[1]},
      {"too large", "99999999999", pipe_fds[1]},
      {"standard error", "2", pipe_fds[1]},
      {"not open", "5", -1},
      {"a file", "5", file},
      {"the read end", "5", pipe_fds[0]},
  };
  for (const auto& c : cases) {
    pid_t pid = StartWithReadyFd(c.arg, c.fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.what;
    EXPECT_TRUE(fs::is_empty(run_)) << c.what;
  }
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(TransportTest, OneClientOptionsRecordsAndReset) {
  StartDaemon();
  Client a, b;
  ASSERT_EQ(a.connect(path_), 0);
  EXPECT_NE(a.unit(), 0u);
  EXPECT_EQ(b.connect(path_), ECONNREFUSED);
  // A probe neither attaches nor disturbs.
  Client probe;
  EXPECT_EQ(probe.connect(path_, true), 0);
  EXPECT_FALSE(probe.connected());

  for (const auto& c : option_table())
    EXPECT_EQ(a.setOption(kOptionLevel, c.opt, c.payload.data(), c.payload.size()), c.expected)
        << c.what;
  EXPECT_EQ(a.setOption(1, KCTL_ENABLE_INTERCEPT, nullptr, 0), ENOPROTOOPT);
  int32_t v = 12;
  size_t len = 4;
  ASSERT_EQ(a.getOption(kOptionLevel, KCTL_GET_RUNDATA_COUNT, &v, &len), 0);
  EXPECT_EQ(v, 12);
  std::vector<uint8_t> info(620);
  len = info.size();
  EXPECT_EQ(a.getOption(kOptionLevel, KCTL_GET_RUNDATA_INFO, info.data(), &len), EINVAL);

  // Records: whole and in order. The options above sent their own log records; a marker ends
  // those.
  uint8_t rec[2048];
  ASSERT_EQ(admin(run_, "emit 1 6d61726b6572"), "0");
  for (;;) {
    long n = a.readRecord(rec, sizeof rec);
    ASSERT_GT(n, 0);
    if (n == 10 && std::memcmp(rec + 4, "marker", 6) == 0) break;
  }
  EXPECT_EQ(admin(run_, "emit 2 0100000002000000"), "0");
  EXPECT_EQ(admin(run_, "emit 3 " + std::string(344, 'a')), "0");
  EXPECT_EQ(admin(run_, "emit 1 6869"), "0");
  EXPECT_EQ(admin(run_, "emit 1 6"), "EINVAL");
  ASSERT_EQ(a.readRecord(rec, sizeof rec), 12);
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + 12),
            (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_EQ(a.readRecord(rec, sizeof rec), 4 + 172);
  EXPECT_EQ(rec[0], 3);
  EXPECT_EQ(rec[175], 0xaa);
  ASSERT_EQ(a.readRecord(rec, sizeof rec), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 2), "hi");
  // Waiting records are read together and handed out one per call: a short buffer cuts only its
  // own record.
  EXPECT_EQ(admin(run_, "emit 3 " + std::string(344, 'b')), "0");
  EXPECT_EQ(admin(run_, "emit 1 6869"), "0");
  ASSERT_EQ(a.readRecord(rec, 8), 8);
  EXPECT_EQ(rec[7], 0xbb);
  ASSERT_EQ(a.readRecord(rec, sizeof rec), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 2), "hi");

  std::string stats = admin(run_, "stats");
  EXPECT_NE(stats.find("\"attached\":1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"tcp\":1"), std::string::npos) << stats;  // the table's last master is off
  EXPECT_EQ(admin(run_, "stop"), "EBUSY");

  a.close();
  // The reset runs on the daemon's side after the close; ask until it shows.
  for (int i = 0; i < 500 && admin(run_, "stats").find("\"attached\":0") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stats = admin(run_, "stats");
  EXPECT_NE(stats.find("\"attached\":0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"tcp\":0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"white_rule\":0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"global_socket_id\":0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"vni\":16843009"), std::string::npos) << stats;  // kept

  // The slot is free again.
  EXPECT_EQ(b.connect(path_), 0);
  b.close();
  // A stop right after the last client's close is not refused for that client (the app closes
  // its connection and unloads at once).
  EXPECT_EQ(admin(run_, "stop"), "0");
  int status = WaitExit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_empty(run_));
}

TEST_F(TransportTest, CloseEndsBlockedRead) {
  StartDaemon();
  Client a;
  ASSERT_EQ(a.connect(path_), 0);
  long got = -1;
  std::thread reader([&] {
    uint8_t buf[64];
    got = a.readRecord(buf, sizeof buf);
  });
  // The reader may or may not be inside recv yet; either way it must come back with 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.close();
  reader.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(a.setOption(kOptionLevel, KCTL_ENABLE_INTERCEPT, nullptr, 0), ENOTCONN);
}

// Raw hellos and requests the daemon must refuse with EPROTO while it keeps serving.
TEST_F(TransportTest, BadHellosAndRequests) {
  StartDaemon();
  struct HelloCase {
    const char* what;
    std::vector<uint8_t> bytes;
    int fds;
  };
  wire::Hello good{};
  std::memcpy(good.magic, wire::kMagic, 4);
  good.version = 1;
  auto hb = [](wire::Hello h) {
    std::vector<uint8_t> v(sizeof h);
    std::memcpy(v.data(), &h, sizeof h);
    return v;
  };
  wire::Hello bad_magic = good;
  bad_magic.magic[0] = 'X';
  wire::Hello bad_version = good;
  bad_version.version = 2;
  wire::Hello bad_flags = good;
  bad_flags.flags = 6;
  auto longer = hb(good);
  longer.push_back(0);
  auto shorter = hb(good);
  shorter.pop_back();
  const HelloCase cases[] = {
      {"short", shorter, 1},           {"long", longer, 1},         {"magic", hb(bad_magic), 1},
      {"version", hb(bad_version), 1}, {"flags", hb(bad_flags), 1}, {"no fd", hb(good), 0},
      {"two fds", hb(good), 2},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int p1[2], p2[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p1), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p2), 0);
    int pass[2] = {p1[1], p2[1]};
    iovec iov{const_cast<uint8_t*>(c.bytes.data()), c.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof pass)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (c.fds) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * c.fds);
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * c.fds);
      std::memcpy(CMSG_DATA(h), pass, sizeof(int) * c.fds);
    }
    ASSERT_GT(::sendmsg(fd, &msg, MSG_NOSIGNAL), 0) << c.what;
    ::close(p1[1]);
    ::close(p2[1]);
    wire::HelloReply r{};
    timeval tv{5, 0};
    ::setsockopt(p1[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(p1[0], &r, sizeof r, 0);
    if (c.fds == 1) {
      ASSERT_EQ(n, 8) << c.what;
      EXPECT_EQ(r.result, EPROTO) << c.what;
    } else {
      EXPECT_LE(n, 0) << c.what;  // no channel to answer on: the fds are closed
    }
    ::close(p1[0]);
    ::close(p2[0]);
    ::close(fd);
  }

  Client a;
  ASSERT_EQ(a.connect(path_), 0);
  // Bad requests on the option channel, sent raw through a second connection's pair is not
  // possible from outside; the client library's own calls check sizes, so build them here.
  EXPECT_EQ(a.setOption(kOptionLevel, KCTL_ENABLE_INTERCEPT, nullptr, 0), 0);
  EXPECT_EQ(a.setOption(kOptionLevel, KCTL_ADD_BLACK_RULE, std::string(65537, 'a').data(), 65537),
            EINVAL);
  std::string stats = admin(run_, "stats");
  EXPECT_NE(stats.find("\"attached\":1"), std::string::npos);
  EXPECT_EQ(admin(run_, "bogus"), "EINVAL");
}

// Peers that connect and say nothing are read from one poll set: the real client behind them
// is attached at once (its own wait for the answer is 5 s; one by one they would take 40 s),
// and each silent one is closed after its deadline.
TEST_F(TransportTest, SilentPeersDelayNoClient) {
  StartDaemon();
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_raw(path_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  Client a;
  ASSERT_EQ(a.connect(path_), 0);
  EXPECT_EQ(a.setOption(kOptionLevel, KCTL_ENABLE_INTERCEPT, nullptr, 0), 0);
  EXPECT_TRUE(wait_all_hung_up(silent, std::chrono::seconds(30)));
  for (int fd : silent) ::close(fd);
  EXPECT_NE(admin(run_, "stats").find("\"attached\":1"), std::string::npos);
}

// An empty message on the option channel is a bad request like any other: answered EPROTO,
// the session and its rules stay. Only the channel's hang-up ends the session.
TEST_F(TransportTest, EmptyOptionMessageKeepsSession) {
  StartDaemon();
  int fd = connect_raw(path_);
  ASSERT_GE(fd, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  wire::Hello h = good_hello();
  ASSERT_EQ(send_hello(fd, &h, sizeof h, &pair[1], 1), static_cast<ssize_t>(sizeof h));
  ::close(pair[1]);
  timeval tv{10, 0};
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  wire::HelloReply hr{};
  ASSERT_EQ(::recv(pair[0], &hr, sizeof hr, 0), static_cast<ssize_t>(sizeof hr));
  ASSERT_EQ(hr.result, 0);

  auto call = [&](const void* req, size_t len) {
    wire::OptionReply r{-1, 0};
    EXPECT_EQ(::send(pair[0], req, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
    EXPECT_EQ(::recv(pair[0], &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    return r.err;
  };
  auto white = tamsel::testing::white(0, 0);
  std::vector<uint8_t> add(sizeof(wire::OptionRequest) + white.size());
  wire::OptionRequest req{wire::kOpSet, kOptionLevel, KCTL_ADD_WHITE_RULE,
                          static_cast<uint32_t>(white.size())};
  std::memcpy(add.data(), &req, sizeof req);
  std::memcpy(add.data() + sizeof req, white.data(), white.size());
  EXPECT_EQ(call(add.data(), add.size()), 0);
  EXPECT_EQ(call("", 0), EPROTO);
  EXPECT_EQ(call("", 0), EPROTO);
  wire::OptionRequest on{wire::kOpSet, kOptionLevel, KCTL_ENABLE_INTERCEPT, 0};
  EXPECT_EQ(call(&on, sizeof on), 0);
  std::string stats = admin(run_, "stats");
  EXPECT_NE(stats.find("\"attached\":1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"white_rule\":1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"intercept\":1"), std::string::npos) << stats;

  // Hanging up the option channel alone ends it.
  ::close(pair[0]);
  EXPECT_TRUE(wait_all_hung_up({fd}, std::chrono::seconds(30)));
  ::close(fd);
  for (int i = 0; i < 500 && admin(run_, "stats").find("\"attached\":0") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stats = admin(run_, "stats");
  EXPECT_NE(stats.find("\"attached\":0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"white_rule\":0"), std::string::npos) << stats;
}

// Refused hellos leave nothing open in the daemon: 100 empty hellos carrying one or two
// descriptors, and the other refused kinds, each have their connection and every descriptor
// closed; a real client still attaches afterwards.
TEST_F(TransportTest, RefusedHellosCloseEveryDescriptor) {
  StartDaemon();
  // One client attached and gone first, so that the daemon's lasting descriptors all exist.
  {
    Client warm;
    ASSERT_EQ(warm.connect(path_), 0);
  }
  for (int i = 0; i < 500 && admin(run_, "stats").find("\"attached\":0") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The admin connection just used closes on the daemon's side a moment later: take the count
  // once it holds still.
  size_t before = open_fds(pid_);
  for (int same = 0, i = 0; same < 5 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t now = open_fds(pid_);
    same = now == before ? same + 1 : 0;
    before = now;
  }

  std::vector<int> ours;  // our ends: each hangs up once the daemon closed its copy
  std::vector<int> keep;
  wire::Hello h = good_hello();
  wire::Hello probe = good_hello();
  probe.flags = wire::kHelloProbe;
  for (int i = 0; i < 112; ++i) {
    int fd = connect_raw(path_);
    ASSERT_GE(fd, 0) << i;
    int p1[2], p2[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p1), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p2), 0);
    int pass[2] = {p1[1], p2[1]};
    ssize_t sent;
    if (i < 100)  // empty, with one or two descriptors
      sent = send_hello(fd, "", 0, pass, 1 + i % 2);
    else if (i < 104)  // a good hello with two descriptors
      sent = send_hello(fd, &h, sizeof h, pass, 2);
    else if (i < 108)  // a short one
      sent = send_hello(fd, &h, sizeof h - 1, pass, 2);
    else  // a probe: answered, then closed
      sent = send_hello(fd, &probe, sizeof probe, pass, 1);
    ASSERT_GE(sent, 0) << i;
    ::close(p1[1]);
    ::close(p2[1]);
    ours.push_back(fd);
    ours.push_back(p1[0]);
    if (i >= 100 || i % 2)
      ours.push_back(p2[0]);
    else
      keep.push_back(p2[0]);  // never sent
  }
  EXPECT_TRUE(wait_all_hung_up(ours, std::chrono::seconds(30)));
  for (int f : ours) ::close(f);
  for (int f : keep) ::close(f);
  size_t after = open_fds(pid_);
  for (int i = 0; i < 500 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = open_fds(pid_);
  }
  EXPECT_EQ(after, before);
  Client a;
  EXPECT_EQ(a.connect(path_), 0);
}

}  // namespace
}  // namespace tamsel::testing
