// One copy per user: pairs started together leave one running copy, which hears the other;
// a copy killed outright leaves its lock to the next; a copy started while the first is ending
// waits for its end and runs then; bad socket messages are dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Copy {
  pid_t pid = -1;
  int out = -1;
  int in = -1;       // the copy's standard input: its commands
  std::string text;  // all it printed, its log lines ("log: ...") included
  int status = -1;   // wait status once ended

  void start(const std::string& folder) {
    int p[2], q[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(q[0], STDIN_FILENO);
      ::execl(SINGLE_INSTANCE_PROBE, "single_instance_probe", folder.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    ::close(q[0]);
    out = p[0];
    in = q[1];
  }
  void command(const std::string& line) {
    ASSERT_EQ(::write(in, (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
  }
  // What it printed but its log lines.
  std::string plain() const {
    std::string kept;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(at, 5, "log: ") != 0) kept += text.substr(at, end - at);
      at = end;
    }
    return kept;
  }
  // Reads what the copy printed until `want` appears, outside its log lines unless `inLog`
  // (true), or the deadline passes.
  bool waitFor(const std::string& want, Clock::time_point deadline, bool inLog = false) {
    auto seen = [&] { return (inLog ? text : plain()).find(want) != std::string::npos; };
    while (!seen()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || out < 0) return false;
      pollfd pfd{out, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) {
        ::close(out);
        out = -1;
        return seen();
      }
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool ended(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);  // the other process's exit, not a timer of ours
    }
    return false;
  }
  void kill() {
    if (pid > 0 && status == -1) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    out = in = -1;
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SingleInstanceTest, PairsLeaveOneCopyAndAKilledCopyIsReplaced) {
  for (int round = 0; round < 20; ++round) {
    Copy a, b;
    a.start(dir_);
    b.start(dir_);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Exactly one says "first"; the other says "second" and ends with 0.
    ASSERT_TRUE(a.waitFor("\n", deadline) && b.waitFor("\n", deadline)) << "round " << round;
    Copy& first = a.plain().rfind("first", 0) == 0 ? a : b;
    Copy& second = &first == &a ? b : a;
    EXPECT_EQ(first.plain().substr(0, 6), "first\n") << "round " << round;
    EXPECT_EQ(second.plain(), "second\n") << "round " << round;
    ASSERT_TRUE(second.ended(deadline));
    EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0);
    EXPECT_TRUE(first.waitFor("activated\n", deadline)) << "round " << round;
    EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0) << "the first copy ended";
    // Killed outright: its lock and socket stay behind for the next round to take over.
    first.kill();
    second.kill();
  }
}

// A copy started once the first copy's way out has begun, while its loop still runs (it answers
// "ending") or after it (it answers nothing until its end): the first is not brought to the
// front, and the later copy waits for its end and then runs as the one copy.
TEST_F(SingleInstanceTest, ACopyStartedWhileTheFirstIsEndingRunsOnceItHasEnded) {
  for (bool loopEnded : {false, true}) {
    SCOPED_TRACE(loopEnded ? "after its loop" : "while its loop runs");
    Copy first, later, third;
    first.start(dir_);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(first.waitFor("first\n", deadline));
    first.command("end");
    ASSERT_TRUE(first.waitFor("ending\n", deadline));
    if (loopEnded) {
      first.command("quit");
      ASSERT_TRUE(first.waitFor("loop ended\n", deadline));
    }
    later.start(dir_);
    // It reached the first copy and waits for its answer (after the loop: for its end).
    ASSERT_TRUE(later.waitFor(loopEnded ? "another copy runs; waiting for its answer"
                                        : "the running copy is ending; waiting for its end",
                              deadline, true))
        << later.text;
    if (!loopEnded) {
      first.command("quit");
      ASSERT_TRUE(first.waitFor("loop ended\n", deadline));
    }
    EXPECT_EQ(::waitpid(later.pid, nullptr, WNOHANG), 0) << "the later copy ended: " << later.text;
    // The first copy's last steps are done: it ends.
    ::close(first.in);
    first.in = -1;
    ASSERT_TRUE(first.ended(deadline));
    EXPECT_EQ(first.plain(), "first\nending\nloop ended\n");
    ASSERT_TRUE(later.waitFor("first\n", deadline)) << later.text;
    EXPECT_EQ(later.plain(), "first\n");
    // It is the one copy now: the next one hands over to it.
    third.start(dir_);
    ASSERT_TRUE(third.waitFor("second\n", deadline));
    EXPECT_TRUE(later.waitFor("activated\n", deadline));
    third.kill();
    later.kill();
    first.kill();
  }
}

TEST_F(SingleInstanceTest, OverlongAndUnknownMessagesAreDropped) {
  Copy first;
  first.start(dir_);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  ASSERT_TRUE(first.waitFor("first\n", deadline));
  const std::string socket = dir_ + "/cn.gelmoras.Gelmoras2.socket";
  auto send = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // The copy closes the connection once it has judged the message.
    char c;
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 5000);
    (void)::recv(fd, &c, 1, 0);
    ::close(fd);
  };
  send("hello\n");
  send(std::string(100, 'a') + "activate\n");
  send("activate" + std::string(70, ' ') + "\n");
  send("activ");
  send("activate\n");  // the one good message
  ASSERT_TRUE(first.waitFor("activated\n", deadline));
  // Only the good one was heard.
  Copy second;
  second.start(dir_);
  ASSERT_TRUE(second.waitFor("second\n", deadline));
  ASSERT_TRUE(first.waitFor("activated\nactivated\n", deadline));
  EXPECT_EQ(first.plain(), "first\nactivated\nactivated\n");
  // The socket is the user's alone.
  EXPECT_EQ(std::filesystem::status(socket).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  second.kill();
  first.kill();
}

}  // namespace
