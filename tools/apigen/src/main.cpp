// apigen: schema files in, C++ models, calls and call registry out (see FORMAT.md).
//
//   apigen --check schema...
//   apigen --out DIR --name NAME --include-dir SUBDIR schema...

#include <usage/Usage.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Emitter.h"
#include "Schema.h"

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: apigen --check schema...\n"
      "       apigen --out DIR --name NAME [--include-dir SUBDIR] [--base-include-dir DIR]"
      " schema...\n";
  // The option table is handed to cli::check first; a non-negative return is the exit code it
  // chose, and only a negative one lets parsing go on.
  if (int rc = cli::check(argc, argv, kUsage,
                          {{"--check"},
                           {"--out", true},
                           {"--name", true},
                           {"--include-dir", true},
                           {"--base-include-dir", true}},
                          true);
      rc >= 0)
    return rc;
  bool check = false;
  apigen::EmitOptions opts;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // next takes the following argument as this option's value and advances i past it; with
    // nothing left it prints an error and exits with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "apigen: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--check")
      check = true;
    else if (a == "--out")
      opts.outDir = next();
    else if (a == "--name")
      opts.name = next();
    else if (a == "--include-dir")
      opts.includeDir = next();
    else if (a == "--base-include-dir")
      opts.baseIncludeDir = next();
    else
      files.push_back(a);
  }
  // --check needs only schema files, while emitting also needs --out and --name.
  if (files.empty() || (!check && (opts.outDir.empty() || opts.name.empty()))) {
    return cli::print(kUsage, false);
  }
  apigen::Parser parser;
  for (const auto& f : files) parser.addFile(f);
  // Errors are printed only after every file was added, then the exit code is 1.
  if (!parser.finish()) {
    for (const auto& e : parser.errors()) std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  // A successful --check writes nothing.
  if (check) return 0;
  std::string err;
  if (!apigen::emit(parser.schema(), opts, &err)) {
    std::fprintf(stderr, "apigen: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
