/*
 * Implements the system-test helpers. Namespace work goes through `ip netns` run by popen, and
 * long-lived children are started with fork and execve. A Netns keeps an open fd on
 * /run/netns/<name>, which Enter and spawn hand to setns, while its sh goes through `ip netns
 * exec`. A Process keeps the decoded exit status in exit_ once waitpid has reaped the child, so
 * running, wait, signal and reset never reap or signal a finished pid again. Cleanup is left to
 * destructors: Netns kills what remains inside and deletes the namespace, Process kills and reaps,
 * and TempDir removes its tree.
 */
#include "systest/Systest.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace systest {

namespace {

// Follows the shell convention: exit 3 stays 3, death by SIGKILL (9) gives 137, and any other
// status gives -1, the same value as "could not run".
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Single-quotes s for /bin/sh and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string skipReason() {
  if (::geteuid() != 0) return "needs root: it makes network namespaces, links and routes";
  // The static runs the namespace probe once per process and caches its answer; the root check
  // above is repeated on every call.
  static const std::string reason = [] {
    const std::string probe = uniqueName("systest-probe");
    auto made = sh("ip netns add " + probe);
    if (!made.ok()) return "network namespaces unavailable: " + made.output;
    sh("ip netns del " + probe);
    return std::string();
  }();
  return reason;
}

Result sh(const std::string& command) {
  Result r;
  // The parentheses make 2>&1 apply to the whole command, pipes and lists included, so stderr
  // lands in output.
  const std::string full = "( " + command + " ) 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  // When popen fails, status stays -1 and output stays empty.
  if (!p) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) r.output.append(buffer, n);
  r.status = decodeStatus(::pclose(p));
  return r;
}

std::string uniqueName(const std::string& prefix) {
  return prefix + "-" + std::to_string(::getpid());
}

void removeStaleNamespaces(const std::string& prefix) {
  std::error_code ec;
  // With the error_code overload, a missing /run/netns gives an empty loop instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size() + 1, prefix + "-") != 0) continue;
    const std::string rest = name.substr(prefix.size() + 1);
    const size_t digits = rest.find_first_not_of("0123456789");
    // Keeps only 1 to 9 digits, either alone or followed by '-'. For prefix "tsl", "tsl-1234-cli"
    // gives rest "1234-cli" and digits 4 with '-' after it, so pid 1234. "tsl-x" (digits 0) and
    // "tsl-" (rest empty) are skipped.
    if (digits == 0 || rest.empty() || (digits != std::string::npos && rest[digits] != '-') ||
        std::min(digits, rest.size()) > 9)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, digits)));
    // Signal 0 only probes: success or EPERM means the pid exists, so only ESRCH marks the run as
    // gone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its run goes on
    sh("ip netns pids " + name + " 2>/dev/null | xargs -r kill -9; ip netns del " + name +
       " 2>/dev/null");
  }
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Uses the steady clock so wall-clock changes do not stretch the wait; with a zero timeout the
  // condition runs exactly once.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Netns::Netns(std::string name) : name_(std::move(name)) {
  // Clears a leftover namespace of the same name: its processes are killed first, and all output
  // is discarded.
  systest::sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9; ip netns del " + name_ +
              " 2>/dev/null");
  if (!systest::sh("ip netns add " + name_).ok()) return;
  // fd_ stays -1 when add or open fails, which is what valid() reports.
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) systest::sh("ip -n " + name_ + " link set lo up");
}

Netns::~Netns() {
  if (fd_ >= 0) ::close(fd_);
  // Processes still inside would keep the namespace (and its links) alive.
  for (int i = 0; i < 50; ++i) {
    auto pids = systest::sh("ip netns pids " + name_ + " 2>/dev/null");
    if (pids.output.find_first_of("0123456789") == std::string::npos) break;
    systest::sh("ip netns pids " + name_ + " | xargs -r kill -9");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The namespace is deleted even if processes survived all rounds.
  systest::sh("ip netns del " + name_ + " 2>/dev/null");
}

Result Netns::sh(const std::string& command) const {
  // quote keeps the whole command as the single argument of sh -c.
  return systest::sh("ip netns exec " + name_ + " /bin/sh -c " + quote(command));
}

Netns::Enter::Enter(const Netns& ns) {
  // setns acts on the calling thread, so this thread's own namespace is saved through
  // /proc/thread-self.
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0 || ns.fd() < 0) return;
  // entered_ is set only when setns succeeds, and the destructor switches back only in that case.
  entered_ = ::setns(ns.fd(), CLONE_NEWNET) == 0;
}

Netns::Enter::~Enter() {
  if (entered_) (void)::setns(previous_, CLONE_NEWNET);
  if (previous_ >= 0) ::close(previous_);
}

bool veth(const Netns& a, const std::string& ifA, const std::string& cidrA, const Netns& b,
          const std::string& ifB, const std::string& cidrB) {
  // The && chain stops at the first failing command. What it already made is not undone here and
  // goes when its namespace is deleted.
  return sh("ip -n " + a.name() + " link add " + ifA + " type veth peer name " + ifB + " netns " +
            b.name())
             .ok() &&
         sh("ip -n " + a.name() + " addr add " + cidrA + " dev " + ifA).ok() &&
         sh("ip -n " + b.name() + " addr add " + cidrB + " dev " + ifB).ok() &&
         sh("ip -n " + a.name() + " link set " + ifA + " up").ok() &&
         sh("ip -n " + b.name() + " link set " + ifB + " up").ok();
}

Process Process::spawn(std::vector<std::string> argv, SpawnOptions options) {
  Process p;
  if (argv.empty()) return p;
  if (options.logFile.empty()) {
    // mkstemp creates the file and the fd is closed at once. The child reopens the file by path,
    // and ownLog_ makes reset unlink it.
    char path[] = "/tmp/systest-log-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    options.logFile = path;
    p.ownLog_ = true;
  }
  p.logPath_ = options.logFile;

  // Everything the child needs is prepared before fork: only async-signal-safe calls after.
  std::vector<std::string> envStore;
  if (options.inheritEnv)
    for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  for (auto& e : options.env) envStore.push_back(e);
  std::vector<char*> envp;
  // The pointers refer into envStore and argv, which live until spawn returns; the child gets its
  // own copies through fork.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // O_CLOEXEC drops this fd at execve; the dup2 copies on 1 and 2 do not carry the flag, so only
  // they reach the program.
  const int logFd =
      ::open(options.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int nsFd = options.netns ? options.netns->fd() : -1;

  // When fork fails, pid_ is -1, and every member then treats the object as having no child.
  p.pid_ = ::fork();
  if (p.pid_ == 0) {
    ::setpgid(0, 0);
    // Setup failures (setns, chdir, setuid) exit with 126 and an execve failure with 127. execve
    // does no PATH search, so argv[0] must be a path.
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
    if (logFd >= 0) {
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0) ::_exit(126);
    // setuid comes last because setns and writing the log may need root.
    if (options.uid != static_cast<uid_t>(-1) && ::setuid(options.uid) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  return p;
}

Process::~Process() { reset(); }

void Process::reset() {
  // Kills and reaps only a child not yet reaped, and retries waitpid when a signal interrupts it.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (ownLog_ && !logPath_.empty()) ::unlink(logPath_.c_str());
  pid_ = -1;
  exit_.reset();
  logPath_.clear();
  ownLog_ = false;
}

// Starts from the default members, so the reset inside the assignment has nothing to kill.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // This object's own child and temporary log are released before it takes over other's.
    reset();
    pid_ = other.pid_;
    exit_ = other.exit_;
    logPath_ = std::move(other.logPath_);
    ownLog_ = other.ownLog_;
    // Leaves other empty, so its destructor neither kills the moved child nor unlinks the log.
    other.pid_ = -1;
    other.exit_.reset();
    other.logPath_.clear();
    other.ownLog_ = false;
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs and its pid once it is reaped; an error (-1) is also
  // reported as running.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_ = decodeStatus(status);
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  // The result of waitFor is not needed: exit_ is filled only if running saw the end.
  waitFor([&] { return !running(); }, timeout);
  return exit_;
}

void Process::signal(int sig) {
  // A reaped pid is never signalled.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::string Process::log() const {
  // A missing or unreadable file gives an empty string.
  std::ifstream in(logPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TempDir::TempDir(const std::string& prefix)
    : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
  // With parent /run and prefix "tamsel-sys", the pattern is /run/tamsel-sys-XXXXXX, and mkdtemp
  // replaces the Xs. On failure path_ stays empty and the destructor removes nothing.
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace systest
