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

RunResult runTarget(const ExecTarget& target, const std::vector<std::string>& args,
                    const std::string& cwd);
RunResult launchTarget(const ExecTarget& target, const std::vector<std::string>& args,
                       const std::string& cwd);

}  // namespace platform::auth::detail
