// Test client: connects to the filter's control and holds it until killed or until the filter ends
// its session. Prints "attached" or "error <errno>" (and exits 1 then), and "ended" when the
// session ends (exit 0), as the app's reader sees the filter's end.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/kctl/Client.h"
#include "tamsel/kctl_abi.h"

int main() {
  std::string path;
  int e = platform::kctl::resolve(tamsel::abi::kControlName, &path);
  platform::kctl::Client c;
  if (e == 0) e = c.connect(path);
  if (e != 0) {
    std::printf("error %d\n", e);
    return 1;
  }
  std::printf("attached\n");
  std::fflush(stdout);
  char buf[4096];
  long n;
  while ((n = c.readRecord(buf, sizeof buf)) > 0 || n == -EINTR) {
  }
  std::printf("ended\n");
  return 0;
}
