/*
 * Runs a tool through posix_spawn with the argument words exactly as given, optionally capturing
 * its output through a pipe, and waits for it to end. A thread-local pointer set by
 * ThreadEnvironment replaces the process environment for the children spawned on that thread.
 * ThreadEnvironment objects nest, because each saves the pointers it replaces and restores them
 * when destroyed. They must therefore end in reverse order on the thread that made them.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace gelmora::child {

namespace {
// The environment children of this thread get; none: the process's own.
thread_local char** threadEnvironment = nullptr;
// Kept beside the pointer array so active() can hand out the entries themselves.
thread_local const Environment* threadEnvironmentCopy = nullptr;
}  // namespace

ThreadEnvironment::ThreadEnvironment(Environment env)
    : env_(std::move(env)), before_(threadEnvironment), beforeEnv_(threadEnvironmentCopy) {
  // envp_ points into env_'s strings, which stay unchanged while this object lives.
  for (std::string& entry : env_.entries) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
  threadEnvironment = envp_.data();
  threadEnvironmentCopy = &env_;
}

ThreadEnvironment::~ThreadEnvironment() {
  threadEnvironment = before_;
  threadEnvironmentCopy = beforeEnv_;
}

const Environment* ThreadEnvironment::active() { return threadEnvironmentCopy; }

Outcome run(const std::string& tool, const std::vector<std::string>& args, std::string* output,
            std::size_t cap, bool errorsToo) {
  Outcome o;
  // A word with a NUL byte cannot reach the child as it is: refuse rather than cut it short.
  if (tool.empty() || tool.find('\0') != std::string::npos) return o.err = ENOENT, o;
  // posix_spawn takes non-const pointers but does not write through them.
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return o.err = EINVAL, o;
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps the originals out of the child. Only the dup2 copies survive the exec
  // there.
  if (output && ::pipe2(pipefd, O_CLOEXEC) != 0) return o.err = errno, o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  if (output && errorsToo) posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(),
                          threadEnvironment ? threadEnvironment : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) {
    ::close(pipefd[1]);
    if (err == 0) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t take =
            std::min(static_cast<std::size_t>(n), cap - std::min(cap, output->size()));
        output->append(buf, take);
      }
    }
    ::close(pipefd[0]);
  }
  if (err != 0) return o.err = err, o;
  o.started = true;
  // Retried only on EINTR; any other waitpid error leaves status at 0.
  while (::waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  return o;
}

// Example: a child killed by signal 9 gives 137; a status that is neither exit nor signal gives
// -1.
int exitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace gelmora::child
