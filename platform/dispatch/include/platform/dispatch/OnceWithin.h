#pragma once
// A block that runs once on the main queue: when what it waits for reports its end, or when a
// time limit has passed, whichever comes first.
#include <functional>

#include "platform/dispatch/Clock.h"

namespace platform::dispatch {

// `block`, run once on the main queue: when the returned function is called (from any thread:
// what the caller waits for has ended) or once `limit` has passed on the main queue's timer, after
// `gaveUp`, whichever comes first (an empty block only marks which came first). Calls of the
// returned function after the first, or after the limit, do nothing.
std::function<void()> runOnceWithin(Duration limit, std::function<void()> block,
                                    std::function<void()> gaveUp);

}  // namespace platform::dispatch
