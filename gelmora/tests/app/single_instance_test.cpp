// One copy per user: pairs started together leave one running copy, which hears the other;
// a copy killed outright leaves its lock to the next; a copy started while the first is ending
// waits for its end and runs within a fraction of a second of it, also when the first closed its
// connection without a word; the whole hand-over keeps one deadline; bad socket messages are
// dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Copy {
  pid_t pid = -1;
  int out = -1;
  int in = -1;       // the copy's standard input: its commands
  std::string text;  // all it printed, its log lines ("log: ...") included
  int status = -1;   // wait status once ended

  Copy() = default;
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  // A failed assertion leaves no copy running.
  ~Copy() { kill(); }

  void start(const std::string& folder, const std::string& handOverMs = {}) {
    int p[2], q[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(p[1], STDOUT_FILENO);
      ::dup2(q[0], STDIN_FILENO);
      if (handOverMs.empty())
        ::execl(SINGLE_INSTANCE_PROBE, "single_instance_probe", folder.c_str(), nullptr);
      else
        ::execl(SINGLE_INSTANCE_PROBE, "single_instance_probe", folder.c_str(), handOverMs.c_str(),
                nullptr);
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

// Stands in for the running copy's socket (that copy keeps the lock): it takes over the socket's
// path, so a later copy's connection comes here.
struct PeerSocket {
  int listening = -1;
  int connection = -1;

  explicit PeerSocket(const std::string& path) {
    ::unlink(path.c_str());
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listening, 4), 0);
  }
  ~PeerSocket() {
    if (connection >= 0) ::close(connection);
    ::close(listening);
  }
  bool accept(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{listening, POLLIN, 0};
    if (::poll(&pfd, 1, std::max<int>(0, static_cast<int>(left.count()))) != 1) return false;
    connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    return connection >= 0;
  }
  // The later copy's message, up to its end of line.
  std::string readLine(Clock::time_point deadline) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd pfd{connection, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
      char buf[64];
      ssize_t n = ::read(connection, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line;
  }
  void close() {
    ::close(connection);
    connection = -1;
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
    EXPECT_TRUE(second.waitFor("asked to come to the front", deadline, true)) << second.text;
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

// The later copy tries the lock often, not with a growing back-off: once the first copy has
// ended, the later one runs within a fraction of a second. The first ends 3.3 s into the wait,
// just after a back-off doubling from 0.1 s tried (at 3.1 s) and 3 s before its next try.
TEST_F(SingleInstanceTest, AWaitingCopyRunsSoonAfterTheFirstHasEnded) {
  Copy first, later;
  first.start(dir_);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(first.waitFor("first\n", deadline));
  first.command("end");
  ASSERT_TRUE(first.waitFor("ending\n", deadline));
  later.start(dir_);
  ASSERT_TRUE(later.waitFor("the running copy is ending; waiting for its end", deadline, true))
      << later.text;
  const auto waiting = Clock::now();
  // No event to wait for: the first copy's end is placed at this point of the wait.
  std::this_thread::sleep_until(waiting + std::chrono::milliseconds(3300));
  first.command("quit");
  ::close(first.in);
  first.in = -1;
  ASSERT_TRUE(first.ended(deadline));
  const auto ended = Clock::now();
  ASSERT_TRUE(later.waitFor("first\n", deadline)) << later.text;
  // Half a second is the aim; the bound leaves room for a loaded machine.
  EXPECT_LT(seconds(Clock::now() - ended), 1.5)
      << "ended " << seconds(ended - waiting) << " s into the wait";
  later.kill();
  first.kill();
}

// A running copy that takes the connection and closes it without a word (an older release, or a
// copy past its loop) is ending: the later copy waits for its end at once and runs then.
TEST_F(SingleInstanceTest, AConnectionClosedWithoutAWordCountsAsEnding) {
  for (bool heard : {false, true}) {
    SCOPED_TRACE(heard ? "closed once the message was read" : "closed at once");
    Copy first, later;
    first.start(dir_);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(first.waitFor("first\n", deadline));
    PeerSocket peer(dir_ + "/cn.gelmoras.Gelmoras2.socket");
    later.start(dir_);
    ASSERT_TRUE(peer.accept(deadline));
    if (heard) EXPECT_EQ(peer.readLine(deadline), "activate\n");
    peer.close();
    const auto closed = Clock::now();
    ASSERT_TRUE(later.waitFor("the running copy is ending; waiting for its end", deadline, true))
        << later.text;
    // Not a silence waited out: well before the hand-over's bound.
    EXPECT_LT(seconds(Clock::now() - closed), 10.0) << later.text;
    EXPECT_EQ(::waitpid(later.pid, nullptr, WNOHANG), 0) << "the later copy ended: " << later.text;
    first.command("end");
    first.command("quit");
    ::close(first.in);
    first.in = -1;
    ASSERT_TRUE(first.ended(deadline));
    ASSERT_TRUE(later.waitFor("first\n", deadline)) << later.text;
    EXPECT_EQ(later.plain(), "first\n");
    later.kill();
    first.kill();
  }
}

// One deadline for the whole hand-over: the time the running copy takes to answer comes out of the
// wait for its end, and a copy that never answers is given up at the same bound. The later copy
// then ends as a second copy does.
TEST_F(SingleInstanceTest, TheHandOverKeepsOneDeadline) {
  constexpr int kLimitMs = 6000;
  constexpr auto kAnswerAfter = std::chrono::milliseconds(4500);
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers \"ending\" late and never ends" : "never answers");
    Copy first, later;
    first.start(dir_);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(first.waitFor("first\n", deadline));
    PeerSocket peer(dir_ + "/cn.gelmoras.Gelmoras2.socket");
    later.start(dir_, std::to_string(kLimitMs));
    ASSERT_TRUE(peer.accept(deadline));
    const auto connected = Clock::now();
    EXPECT_EQ(peer.readLine(deadline), "activate\n");
    if (answers) {
      // The first copy keeps its lock.
      std::this_thread::sleep_until(connected + kAnswerAfter);
      ASSERT_EQ(::send(peer.connection, "ending\n", 7, MSG_NOSIGNAL), 7);
    }
    ASSERT_TRUE(later.ended(deadline)) << later.text;
    const double took = seconds(Clock::now() - connected);
    EXPECT_TRUE(WIFEXITED(later.status) && WEXITSTATUS(later.status) == 0);
    EXPECT_TRUE(later.waitFor("second\n", deadline));  // what it printed before its end
    EXPECT_EQ(later.plain(), "second\n");
    EXPECT_NE(later.text.find(answers ? "did not end within" : "did not answer within"),
              std::string::npos)
        << later.text;
    EXPECT_NE(later.text.find("gave up"), std::string::npos) << later.text;
    EXPECT_EQ(later.text.find("come to the front"), std::string::npos) << later.text;
    // Separate waits would take 4.5 s + 6 s for the first row; the bound leaves room for a loaded
    // machine.
    EXPECT_LT(took, kLimitMs / 1000.0 + 2.5) << later.text;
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
