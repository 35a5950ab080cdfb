// Where the root side runs: a cgroup of its own that only root can write, out of the caller's.
#pragma once

namespace zandrel {

// Moves this process (and so the daemon and the cleanup run it starts) into the root-owned cgroup
// "tamseld" at the root of the cgroup v2 hierarchy and of each mounted v1 hierarchy. Where it
// cannot (a hierarchy read-only or not writable here, or visible only through a mount of one of
// its groups), it stays in the caller's group there only when the caller cannot write that group
// (nor one above it, as far as visible) either, with a note on stderr; 1 after a message
// otherwise, and 0 once every hierarchy is passed.
int leave_caller_cgroup();

}  // namespace zandrel
