// galvent-tunnel: runs one packet tunnel on a TUN device for the app that launched it.
//   --control PATH  --owner-uid UID  [--container-root DIR] [--resources DIR] [--mark M]
//   [--table T] [--dns-config resolved|resolv.conf|none] [--log-host HOST]
//   [--tcp-idle-limit SECONDS] [--launch-window SECONDS] (tests) [--app-pidfd FD]
#include <signal.h>
#include <usage/Usage.h>

#include <cstdio>

#include "TunnelDaemon.h"

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: galvent-tunnel --control PATH --owner-uid UID [--container-root DIR]\n"
      "       [--resources DIR] [--mark M] [--table T] [--dns-config resolved|resolv.conf|none]\n"
      "       [--log-host HOST] [--tcp-idle-limit SECONDS] [--launch-window SECONDS]\n"
      "       [--app-pidfd FD]\n"
      "Runs one packet tunnel on a TUN device for the app that launched it (root); with\n"
      "--app-pidfd (the app's process descriptor) it stops once that app has ended.\n";
  if (int rc = cli::check(argc, argv, kUsage,
                          {{"--control", true},
                           {"--owner-uid", true},
                           {"--container-root", true},
                           {"--resources", true},
                           {"--mark", true},
                           {"--table", true},
                           {"--dns-config", true},
                           {"--log-host", true},
                           {"--tcp-idle-limit", true},
                           {"--launch-window", true},
                           {"--app-pidfd", true}});
      rc >= 0)
    return rc;
  std::string error;
  auto config = TunnelDaemonConfig::fromArguments(argc, argv, error);
  if (!config) {
    std::fprintf(stderr, "galvent-tunnel: %s\n", error.c_str());
    return cli::print(kUsage, false);
  }
  // A peer that goes away must not kill the tunnel with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  TunnelDaemon daemon(std::move(*config));
  return daemon.run();
}
