#pragma once
// The program's end: the bound on what a way out waits for, and the process's last exit.
#include <chrono>
#include <functional>

namespace gelmora {

// `block`, run once on the main queue: when the returned function is called (from any thread:
// what the way out waits for has ended) or once `limit` has passed on the main queue's timer, after
// `gaveUp`, whichever comes first (an empty block only marks which came first).
std::function<void()> runOnceWithin(std::chrono::milliseconds limit, std::function<void()> block,
                                    std::function<void()> gaveUp);

// Ends the process with `status` once its loop and its last steps are over. While a thread the end
// gave up on may still run (`threadsLeft`: a loader call held on the loader's lock, a launch, a
// request), the statics it uses (the log, the filter's helpers, the queues) must not be destroyed
// under it: the log is flushed and the process ends at once, without static destructors.
[[noreturn]] void endProcess(int status, bool threadsLeft);

}  // namespace gelmora
