// The two commands that hold the run folder's lock: load and unload.
#pragma once

#include <sys/types.h>

namespace zandrel {

// Starts the tamseld beside this tool for `caller` unless a filter answers; 0 once one answers
// that the caller may use.
int load(const char* arg, uid_t caller);
// Stops the caller's filter (1 while a client holds it); with none answering, has the sibling
// tamseld clean up what a killed one left. With `only_mine`, root's too stops only a filter that
// serves root (1 otherwise, the filter left running).
int unload(uid_t caller, bool only_mine);

}  // namespace zandrel
