// Running a tool as root, shared by the application's root path and the runner.
#pragma once

#include <string>
#include <vector>

#include "platform/auth/Authorization.h"

namespace platform::auth::detail {

// What to execute: `path` itself (dirFd < 0), or `name` opened in the folder `dirFd` without
// following a link and checked on its descriptor (root-owned regular file, not writable by
// group or others) before it runs by that descriptor. `path` is the argument vector's first word.
struct ExecTarget {
  int dirFd = -1;
  std::string path;
  std::string name;
};

// Runs the tool to its end with /dev/null as its input and `env` beside PATH as its environment;
// its output is the result's.
RunResult runTarget(const ExecTarget& target, const std::vector<std::string>& args,
                    const std::string& cwd, const std::vector<std::string>& env = {});
// Starts the tool detached. With `appPidfd` (a pidfd of the app it runs for) the tool gets a copy
// of it and `--app-pidfd N` after `args`: it ends with that app.
RunResult launchTarget(const ExecTarget& target, const std::vector<std::string>& args,
                       const std::string& cwd, int appPidfd = -1);

}  // namespace platform::auth::detail
