// The process that started the loader: a load is for it, and one it no longer waits for must
// leave nothing behind (no app would ever unload that filter).
#pragma once

namespace zandrel {

// Names the parent, first thing after the standard descriptors: by a pidfd, read by the loader
// itself (nothing the caller passes is trusted), or by its pid on a kernel without pidfd_open.
// Init of the initial pid namespace is not named: it is our parent only when the caller ended
// before it could be named, or when init itself started us (a service). The init of any other
// pid namespace (a container's, `unshare --pid --fork`'s) is a caller like any other.
void name_parent();

// False when the parent could not be named (see name_parent). Root's load goes ahead then; a
// user's does not.
bool parent_named();

// The parent's pidfd (the loader's to keep), or -1 without one.
int parent_pidfd();

// True once the named parent has ended.
bool parent_ended();

// Waits up to `ms` for the named parent's end, woken by it at once where a pidfd names it;
// true once it has ended.
bool wait_parent_end(int ms);

// The refusal of a load whose caller has ended before it began, or could not be named: 1 after
// the message, which says which.
int refuse_ended_parent();

}  // namespace zandrel
