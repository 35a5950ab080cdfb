// Where the root side runs: a cgroup of its own that only root can write, out of the caller's.
#pragma once

namespace zandrel {

// Moves this process (and so the daemon and the cleanup run it starts) into the root-owned cgroup
// "tamseld" at the root of the cgroup v2 hierarchy. 0 once there, or when there is no writable
// cgroup v2 hierarchy (then a note on stderr: there the caller cannot write its cgroup either,
// unless root delegated it); 1 after a message when the move fails.
int leave_caller_cgroup();

}  // namespace zandrel
