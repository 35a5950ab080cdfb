#pragma once
// A copy of the process's environment. A thread that reads variables or starts children while
// another thread may change the environment (the GUI toolkit does as it starts) works from a copy
// taken before it began: glibc does not synchronise getenv or a spawn's read of environ with
// setenv, so the live one could be seen half-changed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gelmora::child {

struct Environment {
  std::vector<std::string> entries;  // "NAME=value", in the process's order

  // The process's environment now.
  static Environment current();
  // What getenv would answer in this environment: the first entry named `name`.
  std::optional<std::string> value(std::string_view name) const;
};

}  // namespace gelmora::child
