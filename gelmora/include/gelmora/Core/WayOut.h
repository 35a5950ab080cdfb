#pragma once
// The program's end: the process's last exit. (What a way out waits for is bounded with
// platform::dispatch::runOnceWithin.)

namespace gelmora {

// Ends the process with `status` once its loop and its last steps are over. While a thread the end
// gave up on may still run (`threadsLeft`: a loader call held on the loader's lock, a launch, a
// request), the statics it uses (the log, the filter's helpers, the queues) must not be destroyed
// under it: the log is flushed and the process ends at once, without static destructors.
[[noreturn]] void endProcess(int status, bool threadsLeft);

}  // namespace gelmora
