// gelmora-auth-runner: started through the elevator by the application, it answers on stdout
// each request read on stdin until its input ends. It accepts exactly the application's
// requests and acts on the tools of its own installation only (Runner.h); everything else is
// refused, logged and answered with the reason.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/auth/Authorization.h"
#include "platform/auth/Runner.h"

using namespace platform::auth;

namespace {

void logRefusal(uid_t caller, const std::string& why) {
  std::fprintf(stderr, "gelmora-auth-runner: uid %u: %s\n", caller, why.c_str());
  ::syslog(LOG_AUTHPRIV | LOG_WARNING, "uid %u: %s", caller, why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The elevator starts it without arguments; anything else is a person at a terminal.
  static constexpr std::string_view kUsage =
      "usage: gelmora-auth-runner\n"
      "Started by the application through the elevator: answers on stdout each request read on\n"
      "stdin, for the tools of its own installation only. Takes no options.\n";
  if (int rc = cli::check(argc, argv, kUsage, {}); rc >= 0) return rc;
  ::signal(SIGPIPE, SIG_IGN);
  ::openlog("gelmora-auth-runner", LOG_PID, LOG_AUTHPRIV);
  // The user the elevator asked for; nothing else is read from the environment.
  const uid_t caller = callerUid(::getenv("PKEXEC_UID"));
  ::clearenv();
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const auto install =
      n > 0 ? installOfRunner(std::string(self, static_cast<size_t>(n))) : std::nullopt;
  if (!install) {
    logRefusal(caller, "not inside an installation (libexec/gelmora)");
    return 1;
  }
  // The app that asks, read from the channel before anything else: a tunnel it starts ends with
  // it.
  const int app = channelPeerPidfd(STDIN_FILENO);
  // Answers go on a private descriptor so that nothing a tool prints can reach the channel.
  int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (reply_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  if (!wire::writeFrame(reply_fd, "ready")) return 1;
  std::string frame;
  while (wire::readFrame(STDIN_FILENO, &frame, Authorization::kMaxMessage)) {
    wire::Request request;
    RunResult r;
    if (!wire::decodeRequest(frame, &request)) {
      r.err = EPROTO;
      r.output = "refused: not a request of the application";
    } else {
      r = serve(request, *install, caller, app);
    }
    if (r.output.rfind("refused: ", 0) == 0) logRefusal(caller, r.output.substr(9));
    if (!wire::writeFrame(reply_fd, wire::encodeReply(r))) return 1;
  }
  return 0;
}
