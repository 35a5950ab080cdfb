// Every program a user may start, from the table the build writes (name, path, privileged): --help
// prints its usage on stdout and exits 0, an option it does not know prints the usage on stderr
// and exits 2, each at once and starting nothing (no process of it outlives it). A privileged
// program's --help also works for an ordinary user. No display is offered: the app's --help must
// not need one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  std::string name, path;
  bool privileged = false;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

std::vector<Program> loadTable() {
  std::vector<Program> table;
  const char* file = std::getenv("PROGRAMS_TABLE");
  if (!file) return table;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Program p;
    std::string privileged;
    if (std::getline(fields, p.name, '\t') && std::getline(fields, p.path, '\t') &&
        std::getline(fields, privileged))
      table.push_back({p.name, p.path, privileged == "1"});
  }
  return table;
}

struct Outcome {
  bool exited = false;  // on its own, within the deadline
  int status = -1;
  std::string out, err;
  double seconds = 0;
  bool leftSomething = false;  // a process it started was still there, or had been started
};

// A safety net only: each answer takes milliseconds, but a loaded machine (the CI stages run
// beside a build) can hold a start up for seconds; the deadline only tells a program that went on
// to measure or serve from one that answered.
constexpr auto kDeadline = std::chrono::seconds(30);

Outcome run(const Program& p, const char* arg, bool asOrdinaryUser) {
  Outcome o;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return o;
  // Without a display, whatever the test's own environment holds.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("XAUTHORITY=", 0) == 0)
      continue;
    env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (asOrdinaryUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(125);
    char* argv[] = {const_cast<char*>(p.path.c_str()), const_cast<char*>(arg), nullptr};
    ::execve(p.path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) return o;
  const auto deadline = start + kDeadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  int openPipes = 2;
  while (openPipes > 0 && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, 2, static_cast<int>(std::max<long long>(left, 1))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  int status = 0;
  while (!o.exited && Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      o.exited = true;
      break;
    }
    // Its pipes are closed but it has not ended yet: poll its end briefly, up to the deadline.
    ::poll(nullptr, 0, 5);
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!o.exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // This process is the subreaper: whatever the program started and left is ours to find.
  for (;;) {
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r == 0) {
      o.leftSomething = true;
      ::kill(-pid, SIGKILL);
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (r < 0) break;  // no child left
    o.leftSomething = true;
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  return o;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A usage names its program (one program may run under several names) or says it is one.
bool looksLikeUsage(const std::string& text, const std::string& name) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(name) != std::string::npos || lower.find("usage:") != std::string::npos;
}

class ProgramUsage : public ::testing::TestWithParam<Program> {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
};

TEST_P(ProgramUsage, HelpAndUnknownOption) {
  const Program& p = GetParam();
  ASSERT_EQ(::access(p.path.c_str(), X_OK), 0) << p.path;
  const std::string name = baseName(p.path);

  const Outcome help = run(p, "--help", false);
  ASSERT_TRUE(help.exited) << p.name << " --help still ran after " << help.seconds << " s\n"
                           << help.out << help.err;
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(looksLikeUsage(help.out, name)) << "no usage on stdout:\n" << help.out;
  EXPECT_FALSE(help.leftSomething) << p.name << " --help started a process";
  std::printf("%-28s --help %.3f s\n", p.name.c_str(), help.seconds);
  const std::string firstLine = help.out.substr(0, help.out.find('\n'));

  const Outcome bad = run(p, "--no-such-option", false);
  ASSERT_TRUE(bad.exited) << p.name << " --no-such-option still ran after " << bad.seconds << " s\n"
                          << bad.out << bad.err;
  EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
  EXPECT_NE(bad.err.find(firstLine), std::string::npos)
      << "the usage (\"" << firstLine << "\") is not on stderr:\n"
      << bad.err;
  EXPECT_FALSE(bad.leftSomething) << p.name << " --no-such-option started a process";

  if (p.privileged) {
    if (::geteuid() != 0) {
      std::printf("%s: not root, so --help as another user is not tried\n", p.name.c_str());
      return;
    }
    const Outcome user = run(p, "--help", true);
    ASSERT_TRUE(user.exited) << p.name << " --help as an ordinary user still ran";
    EXPECT_EQ(user.status, 0) << "as an ordinary user: " << user.err;
    EXPECT_TRUE(looksLikeUsage(user.out, name)) << user.out;
  }
}

std::string testName(const ::testing::TestParamInfo<Program>& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramUsage, ::testing::ValuesIn(loadTable()), testName);

TEST(ProgramTable, IsThere) { EXPECT_GE(loadTable().size(), 6u) << "PROGRAMS_TABLE not read"; }

}  // namespace
