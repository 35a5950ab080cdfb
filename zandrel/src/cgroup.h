// Where the root side runs: a cgroup of its own that only root can write, out of the caller's.
#pragma once

#include <sys/types.h>

namespace zandrel {

// Moves this process (and so the daemon and the cleanup run it starts) into the root-owned cgroup
// "tamseld" at the root of the cgroup v2 hierarchy and of each v1 hierarchy it is in. Where it
// cannot (a hierarchy read-only or not writable here, or visible only through a mount of one of
// its groups), it stays in the caller's group there only when the caller cannot write that group
// (nor one above it, as far as visible) either, with a note on stderr; 1 after a message
// otherwise, and 0 once every hierarchy is passed. A hierarchy seen from a cgroup namespace other
// than the initial one counts as seen in part: its visible top is whatever group the namespace was
// made in, one the caller may own.
// A hierarchy /proc/self/cgroup names that no mount here shows (or every one, when the mount
// table cannot be read) is mounted by a child in a private mount namespace of its own and joined
// there the same way; one that cannot be mounted so (or every one, when /proc/self/cgroup cannot
// be read) is not visible: nothing tells who may write the caller's group there, so a user's load
// or unload is refused. Only the root group of a hierarchy, in the initial cgroup namespace,
// passes unseen.
// Root's unload (which starts no daemon: the one it stops is in its own group already) is never
// refused: what would refuse is noted, this process stays where it is there, 0, and
// in_callers_reach() answers true from then on. Root's load goes on past a hierarchy not visible,
// noted (root chose where to run it); what else refuses refuses it too.
int leave_caller_cgroup(uid_t caller, bool unload);

// This process stayed in a group the caller may write (or one not visible): nothing it would start
// is out of the caller's reach, so it starts nothing (no cleanup run).
bool in_callers_reach();

}  // namespace zandrel
