#pragma once
// Every program a user may start answers --help (its usage on stdout, exit 0) and an option it
// does not know (its usage on stderr, exit 2) before it does anything else: nothing is read,
// opened, bound or started for either.
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace cli {

struct Option {
  std::string_view name;
  int values = 0;  // words that follow it ("--name VALUE": 1); true stands for 1
};

// Prints the usage and answers the exit status: 0 for --help on stdout, 2 on stderr.
inline int print(std::string_view text, bool help) {
  std::FILE* to = help ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), to);
  if (text.empty() || text.back() != '\n') std::fputc('\n', to);
  std::fflush(to);
  return help ? 0 : 2;
}

inline bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// -1 when the program may go on; otherwise the exit status, the usage printed. A value given to a
// known option is never taken for an option; words not starting with '-' pass when the program
// takes positional arguments.
inline int check(int argc, char** argv, std::string_view text,
                 std::initializer_list<Option> options, bool positional = false) {
  if (wantsHelp(argc, argv)) return print(text, true);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const Option* known = nullptr;
    for (const Option& o : options)
      if (o.name == arg) known = &o;
    if (known) {
      i += known->values;
    } else if (arg.empty() || arg[0] == '-' || !positional) {
      return print(text, false);
    }
  }
  return -1;
}

}  // namespace cli
