// Where the root side runs: a cgroup of its own that only root can write, out of the caller's.
#pragma once

namespace zandrel {

// Moves this process (and so the daemon and the cleanup run it starts) into the root-owned cgroup
// "tamseld" at the root of the cgroup v2 hierarchy and of each mounted v1 hierarchy. 0 once
// there, or where a hierarchy is read-only, or cannot be written while the caller cannot write
// the group it is in either (a note on stderr: it stays there); 1 after a message otherwise.
int leave_caller_cgroup();

}  // namespace zandrel
