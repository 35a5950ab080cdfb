// gelmora-update-helper <archive> <signature>: replaces the installation it belongs to with a
// signed update archive, as root. No shell, no inherited environment or descriptors, no fixed
// temporary names. The two files are read with the rights of the user who asked: PKEXEC_UID as
// the privileged runner passes it, else the real uid.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "gelmora/Application/ProgramEntry.h"
#include "gelmora/Legacy/Update/UpdateHelper.h"

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: gelmora-update-helper ARCHIVE SIGNATURE\n"
      "Replaces the installation it belongs to with a signed update archive (root); both paths\n"
      "absolute.\n";
  if (int rc = cli::check(argc, argv, kUsage, {}, true); rc >= 0) return rc;
  const uid_t caller = gelmora::update::UpdateHelper::callerOf(::getenv("PKEXEC_UID"));
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  // Nothing is read from standard input, and nothing of the starter's lives on here.
  if (const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    if (null != STDIN_FILENO) ::close(null);
  }
  (void)::close_range(3, ~0U, 0);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  gelmora::update::UpdateInstaller::Seams seams;
  seams.log = [](const std::string& line) { std::cerr << line << "\n"; };
  std::string out;
  const int status = gelmora::update::UpdateHelper::run(args, gelmora::entry::executablePath(), out,
                                                        seams, caller);
  std::fputs(out.c_str(), stdout);
  return status;
}
