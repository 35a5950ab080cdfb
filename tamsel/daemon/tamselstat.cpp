// tamselstat -l -b cn.pelmoor.tamsel: prints the filter's line when its control answers a probe.
#include <usage/Usage.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kctl/Client.h"
#include "tamsel/kctl_abi.h"

// Prints the filter's line only when the bundle named is the filter's control, its path resolves
// and a probe connects. Any other bundle, a failed resolve or a failed connect exits 0 and prints
// nothing.
int main(int argc, char** argv) {
  const std::string text = std::string("usage: tamselstat -l -b ") + tamsel::abi::kControlName +
                           "\nPrints the filter's line when its control answers.\n";
  // A non-negative result from cli::check is the exit status, and the program ends there.
  if (int rc = cli::check(argc, argv, text, {{"-l"}, {"-b", true}}); rc >= 0) return rc;
  bool list = false;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-l") == 0) {
      list = true;
    } else if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
      bundle = argv[++i];
    } else {
      return cli::print(text, false);
    }
  }
  // Both -l and a non-empty bundle are needed; lacking either answers with the usage.
  if (!list || bundle.empty()) {
    return cli::print(text, false);
  }
  if (bundle != tamsel::abi::kControlName) return 0;  // nothing else is ever listed
  std::string path;
  if (platform::kctl::resolve(bundle, &path) != 0) return 0;
  platform::kctl::Client probe;
  if (probe.connect(path, true) != 0) return 0;
  std::printf("%s (%s)\n", tamsel::abi::kControlName, tamsel::abi::kVersion);
  return 0;
}
