#pragma once
// One child process run to its end: argument words passed as they are (no shell, no search
// along PATH), standard streams inherited unless the output is captured.
#include <cstddef>
#include <string>
#include <vector>

#include "gelmora/Service/Tools/Environment.h"

namespace gelmora::child {

struct Outcome {
  bool started = false;  // false: nothing ran (err says why)
  int err = 0;
  int status = 0;  // wait status when started
};

// Runs `tool` with `args` and waits. With `output`, its standard output is read to the end and
// kept up to `cap` bytes (the rest is read and dropped, so the child never blocks on a full pipe);
// with `errorsToo` its standard error goes there as well, in the order written.
Outcome run(const std::string& tool, const std::vector<std::string>& args,
            std::string* output = nullptr, std::size_t cap = 65536, bool errorsToo = false);

// While it lives, children that run() starts on the thread that made it get `env` in place of
// the process's environment: another thread may change that one meanwhile (the GUI toolkit
// does as it starts), and a spawn reading it then could pass on a half-changed array.
class ThreadEnvironment {
 public:
  explicit ThreadEnvironment(Environment env);
  ~ThreadEnvironment();
  // The environment of the innermost one alive on this thread; none: the process's own. For
  // children started elsewhere than run() (the elevator of a privileged task).
  static const Environment* active();
  ThreadEnvironment(const ThreadEnvironment&) = delete;
  ThreadEnvironment& operator=(const ThreadEnvironment&) = delete;

 private:
  Environment env_;
  std::vector<char*> envp_;
  char** before_;
  const Environment* beforeEnv_;
};

// Exit status of a wait status: the code, or 128 + the signal that ended it.
int exitCode(int waitStatus);

}  // namespace gelmora::child
