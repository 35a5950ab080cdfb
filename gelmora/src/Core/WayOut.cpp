#include "gelmora/Core/WayOut.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "gelmora/Core/Log.h"
#include "gelmora/Service/Tools/LOG.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"

namespace gelmora {

std::function<void()> runOnceWithin(std::chrono::milliseconds limit, std::function<void()> block,
                                    std::function<void()> gaveUp) {
  if (!block) block = [] {};
  // Main queue only: the timer and the posted answer both run there, so the first one takes it.
  auto pending = std::make_shared<std::function<void()>>(std::move(block));
  platform::dispatch::Timer bound = platform::dispatch::after(
      limit, platform::dispatch::mainQueue(), [pending, gaveUp = std::move(gaveUp)] {
        auto run = std::exchange(*pending, nullptr);
        if (!run) return;
        if (gaveUp) gaveUp();
        run();
      });
  return [pending, bound] {
    platform::dispatch::postToMain([pending, bound]() mutable {
      bound.cancel();
      if (auto run = std::exchange(*pending, nullptr)) run();
    });
  };
}

void endProcess(int status, bool threadsLeft) {
  if (!threadsLeft) std::exit(status);
  logLine("a thread given up on still runs: the program ends without tearing down what it uses");
  LOG::flushConsole();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace gelmora
