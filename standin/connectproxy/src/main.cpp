// standin-connectproxy [--listen ADDR:PORT] [--log FILE] [--host NAME=IPV4]... [--refuse|--garbage]
#include <signal.h>
#include <unistd.h>
#include <usage/Usage.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "standin/MaskedConnectProxy.h"

// Parses the options into a proxy, starts it listening, prints the address and port it got, and
// then blocks until SIGINT or SIGTERM arrives before stopping it.
int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: standin-connectproxy [--listen ADDR:PORT] [--log FILE] [--host NAME=IPV4]...\n"
      "       [--refuse|--garbage]\n";
  // A non-negative result from the check is the exit code to end with; a negative one means
  // parsing goes on.
  if (int rc = cli::check(
          argc, argv, kUsage,
          {{"--listen", true}, {"--log", true}, {"--host", true}, {"--refuse"}, {"--garbage"}});
      rc >= 0)
    return rc;
  std::string address = "127.0.0.1";
  int port = 3128;
  standin::MaskedConnectProxy proxy;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      std::string value = argv[++i];
      // The last colon splits off the port, so an address that itself contains colons keeps them.
      auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--listen takes ADDR:PORT\n");
        return 2;
      }
      address = value.substr(0, colon);
      // atoi gives 0 for text that is no number; the range is checked only when starting.
      port = std::atoi(value.c_str() + colon + 1);
    } else if (arg == "--log" && i + 1 < argc) {
      proxy.setLogFile(argv[++i]);
    } else if (arg == "--host" && i + 1 < argc) {
      std::string value = argv[++i];
      auto eq = value.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--host takes NAME=IPV4\n");
        return 2;
      }
      proxy.setHostAddress(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--refuse") {
      proxy.setMode(standin::MaskedConnectProxy::Mode::Refuse);
    } else if (arg == "--garbage") {
      proxy.setMode(standin::MaskedConnectProxy::Mode::Garbage);
    } else {
      // Any other argument, including a value flag given as the last argument with no value after
      // it, prints the usage text.
      return cli::print(kUsage, false);
    }
  }
  if (port < 0 || port > 65535 || proxy.start(address, static_cast<uint16_t>(port)) != 0) {
    std::fprintf(stderr, "cannot listen on %s:%d\n", address.c_str(), port);
    return 1;
  }
  // The port comes from the proxy, not from the parsed value.
  std::printf("listening on %s:%u\n", address.c_str(), proxy.port());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals are blocked first so that sigwait receives them instead of their default action
  // ending the process.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  proxy.stop();
  return 0;
}
