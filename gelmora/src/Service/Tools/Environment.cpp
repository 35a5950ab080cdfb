/*
 * Copies the process environment into entries, and looks a variable up by exact name, returning
 * the text after "=" in the first matching entry.
 */
#include "gelmora/Service/Tools/Environment.h"

extern char** environ;

namespace gelmora::child {

Environment Environment::current() {
  Environment e;
  for (char** p = environ; p && *p; ++p) e.entries.emplace_back(*p);
  return e;
}

std::optional<std::string> Environment::value(std::string_view name) const {
  for (const std::string& entry : entries) {
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        std::string_view(entry).substr(0, name.size()) == name)
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace gelmora::child
