// The jitter library preloaded into this program (the test's environment): every call it wraps
// waits once, within the bound, and then behaves exactly as without it, failures and errno
// included.
#include "jitter.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using Count = unsigned long (*)(int);
using Largest = long (*)();

// Finds the jitter library's counters by name at run time, as this program does not link it; each
// test then checks only the counts its own calls add.
class JitterPreload : public ::testing::Test {
 protected:
  void SetUp() override {
    count_ = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "gelmora_jitter_count"));
    largest_ = reinterpret_cast<Largest>(dlsym(RTLD_DEFAULT, "gelmora_jitter_largest_us"));
    ASSERT_TRUE(count_ && largest_) << "libgelmora_jitter.so is not preloaded (LD_PRELOAD)";
    // Counts are per process and keep growing across tests, so each test's starting values are
    // taken here for added() to subtract.
    for (int k = 0; k < kJitterKinds; ++k) before_[k] = count_(k);
  }
  unsigned long added(JitterKind kind) const { return count_(kind) - before_[kind]; }

  // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  Count count_ = nullptr;
  Largest largest_ = nullptr;
  unsigned long before_[kJitterKinds] = {};
};

TEST_F(JitterPreload, EachWrappedCallWaitsOnceAndStillWorks) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof a;
  // Fills `a` with the port the kernel chose, so the connects below reach this listener.
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The connect above already queued a connection (the backlog is 4), so this accept returns it at
  // once.
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::write(client, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(accepted, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(accepted);
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept4 counts under kJitterAccept like accept, which is why two accepts are expected below.
  int second = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(second, 0);
  ::close(second);
  ::close(other);
  ::close(client);
  ::close(server);

  auto dir = std::filesystem::temp_directory_path() / ("jitter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a") << "text";
  // Goes through the preloaded rename, so it counts once under kJitterRename.
  ASSERT_EQ(std::rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "b"));
  std::filesystem::remove_all(dir);

  bool ran = false;
  // std::thread starts through pthread_create, so the new thread waits once before it runs.
  std::thread([&] { ran = true; }).join();
  EXPECT_TRUE(ran);

  EXPECT_EQ(added(kJitterBind), 1u);
  EXPECT_EQ(added(kJitterListen), 1u);
  // One connect for `client` and one for `other`.
  EXPECT_EQ(added(kJitterConnect), 2u);
  EXPECT_EQ(added(kJitterAccept), 2u);
  EXPECT_EQ(added(kJitterRename), 1u);
  EXPECT_EQ(added(kJitterThread), 1u);
  // Drawn within 0..20 ms (the default bound), and not all nothing.
  EXPECT_LE(largest_(), 20000);
  // The largest delay is over the whole process, every wrapped call of every test so far.
  EXPECT_GT(largest_(), 0);
}

// The wrapped call runs after the delay, so its failure and errno must reach the caller unchanged.
TEST_F(JitterPreload, FailuresKeepTheirErrno) {
  // A port nobody listens on: bound, then closed again.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  // Bound but never listening: the next bind to its port fails, and once it is closed nothing
  // answers there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  errno = 0;
  EXPECT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(taken);
  ::close(probe);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  errno = 0;
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  errno = 0;
  // `client` never listened, so accept fails with EINVAL.
  EXPECT_EQ(::accept(client, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(client);

  errno = 0;
  EXPECT_EQ(std::rename("/nonexistent-jitter-a", "/nonexistent-jitter-b"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Failed calls wait too: `probe` and `taken` make two binds, and the failed rename counts once.
  EXPECT_EQ(added(kJitterBind), 2u);
  EXPECT_EQ(added(kJitterConnect), 1u);
  EXPECT_EQ(added(kJitterRename), 1u);
}

}  // namespace
