// What the caller hands a set-user-id program and must not reach the root side: standard
// descriptors, environment, limits, priorities, signal handling and its terminal's signals.
#pragma once

#include <sys/types.h>

namespace zandrel {

// The caller may start us with its standard descriptors closed: they are filled with /dev/null,
// so that nothing we open later takes their numbers. False when /dev/null cannot be opened.
bool keep_standard_descriptors();

// A fixed PATH, and the run folder's override only from root; nothing else of the caller's.
void leave_caller_environment(uid_t caller);

// Once root: the daemon's own limits, priorities, CPUs, groups and signal handling, the terminal's
// stops ignored. 0, or 1 after a message when they cannot be left behind. A limit the caller's
// hard limit keeps below the daemon's need (no CAP_SYS_RESOURCE) is only noted: see below.
int leave_caller_state();

// 0 when every limit the daemon needs was had; else 1 after a message naming the caller's hard
// limit that keeps it. Asked before anything runs as root under our limits (the daemon, the
// cleanup run); an unload's stop, which the daemon does under its own, goes ahead without.
int check_daemon_limits();

// The terminal's interrupts (SIGINT, SIGQUIT, SIGHUP) wait while a step that must not stop half
// way runs, and take effect after it.
void hold_interrupts();
void release_interrupts();

// In a child before its exec: default handling of every signal we changed and an empty mask, and
// no interrupt of the terminal's pending (one that came while they were held was ours too).
// Async-signal-safe.
void signals_to_defaults();

}  // namespace zandrel
