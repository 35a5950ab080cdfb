// zandrel: set-user-id root loader of the traffic filter daemon.
//   zandrel load <path of tamseld>   starts the sibling tamseld, 0 once its control answers
//                                    (the daemon reports that on a pipe: no polling) and the
//                                    caller may use the filter that answers
//                                    (another user's is replaced once no client has used it
//                                    for 3 s); the filter lives no longer than the callers it
//                                    was loaded for (it stops once they have ended and no
//                                    client is attached)
//   zandrel load --keep <path>       root only: loaded by hand, it runs until unloaded
//   zandrel unload                   stops it; 1 while a client holds the control (root's stops
//                                    any filter, its clients' sessions ended first, from whatever
//                                    cgroup it is run in); when none
//                                    answers, has the sibling tamseld clean up what a killed one
//                                    left (1 only when that fails)
//   zandrel unload --if-mine         the same, but 1 and the filter left running unless it serves
//                                    the caller (root included): the app's way out, which must
//                                    not stop a filter another user's load has since replaced
//   zandrel flushdns1 | flushdns2    flushes the system's DNS caches
// Loads and unloads run one at a time; none signals a process it did not start.
// Each step has a file: paths (which daemon), caller (what of the caller's stays behind), cgroup
// (where the root side runs), lock (one at a time), daemon (start and stop), load (the commands).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "caller.h"
#include "cgroup.h"
#include "common.h"
#include "daemon.h"
#include "load.h"
#include "parent.h"

namespace {

using zandrel::fail;

int run_tool(const char* path, const char* arg) {
  if (::access(path, X_OK) != 0) return fail("%s not available", path);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // As root with nothing of the caller's: no descriptor (a caller's pipe or file it could read
    // or hold the tool on), no terminal, "/" as its folder.
    ::setsid();
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0 || ::chdir("/") != 0 || ::dup2(nul, 0) < 0 || ::dup2(nul, 1) < 0 ||
        ::dup2(nul, 2) < 0)
      ::_exit(127);
    ::close_range(3, ~0U, 0);
    zandrel::signals_to_defaults();
    ::execl(path, path, arg, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A wait cut short (EINTR) is no exit status: 0 read from it would report a success.
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything else, as the caller, touching nothing.
  static constexpr std::string_view kUsage =
      "usage: zandrel load [--keep] <tamseld path> | unload [--if-mine] | flushdns1 | flushdns2\n"
      "Loads or unloads the traffic filter daemon (set-user-id root), or flushes DNS caches.\n"
      "The filter lives no longer than the program that loaded it.\n"
      "--keep: (root) a filter loaded by hand, kept until it is unloaded.\n"
      "--if-mine: unload only a filter that serves the caller.\n";
  if (int rc = cli::check(argc, argv, kUsage, {{"--if-mine"}, {"--keep"}}, true); rc >= 0)
    return rc;
  // What we open must not take the numbers of standard descriptors the caller closed, or the
  // daemon's /dev/null would later replace it.
  if (!zandrel::keep_standard_descriptors()) return 1;
  // Before anything that takes time: the longer we run, the likelier the caller ends unnamed.
  zandrel::name_parent();
  const uid_t caller = ::getuid();
  zandrel::leave_caller_environment(caller);

  std::string cmd = argc > 1 ? argv[1] : "";
  const bool only_mine = cmd == "unload" && argc == 3 && std::string_view(argv[2]) == "--if-mine";
  const bool keep = cmd == "load" && argc == 4 && std::string_view(argv[2]) == "--keep";
  const char* daemon_arg = keep ? argv[3] : argc > 2 ? argv[2] : "";
  bool ok = (cmd == "load" && (argc == 3 || keep) && daemon_arg[0] != '-') || only_mine ||
            ((cmd == "unload" || cmd == "flushdns1" || cmd == "flushdns2") && argc == 2);
  if (!ok) return cli::print(kUsage, false);
  // A user's filter always goes with its caller: kept, it could keep running with no app of its
  // user's left (another user's load still replaces one unused for 3 s).
  if (keep && caller != 0) return fail("only root keeps a filter loaded by hand (--keep)");
  zandrel::keep_loaded(keep);
  // Fully root from here on (the tool is set-user-id root).
  if (::setgid(0) != 0 || ::setuid(0) != 0) return fail("needs to run as root (set-user-id)");
  if (zandrel::leave_caller_state() != 0) return 1;
  // Refused before anything else: the daemon would run under the caller's limit.
  if (cmd == "load" && zandrel::check_daemon_limits() != 0) return 1;
  if (cmd == "load" || cmd == "unload") {
    // Before anything is forked: out of the caller's cgroup, which it may freeze or kill. Root's
    // unload is never refused here (the administrator's last word): it starts no daemon, and the
    // one it stops has its own group. A user's still is: its zandrel holds the one load lock, and
    // frozen in a group the user may write it would keep every load, and root's unload, waiting.
    if (zandrel::leave_caller_cgroup(caller, cmd == "unload") != 0) return 1;
    return cmd == "load" ? zandrel::load(daemon_arg, caller) : zandrel::unload(caller, only_mine);
  }
  if (cmd == "flushdns1") return run_tool("/usr/bin/resolvectl", "flush-caches");
  return run_tool("/usr/sbin/nscd", "--invalidate=hosts");
}
