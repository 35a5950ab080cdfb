#include "platform/dispatch/OnceWithin.h"

#include <memory>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"

namespace platform::dispatch {

std::function<void()> runOnceWithin(Duration limit, std::function<void()> block,
                                    std::function<void()> gaveUp) {
  if (!block) block = [] {};
  // Main queue only: the timer and the posted answer both run there, so the first one takes it.
  auto pending = std::make_shared<std::function<void()>>(std::move(block));
  Timer bound = after(limit, mainQueue(), [pending, gaveUp = std::move(gaveUp)] {
    auto run = std::exchange(*pending, nullptr);
    if (!run) return;
    if (gaveUp) gaveUp();
    run();
  });
  return [pending, bound] {
    postToMain([pending, bound]() mutable {
      bound.cancel();
      if (auto run = std::exchange(*pending, nullptr)) run();
    });
  };
}

}  // namespace platform::dispatch
