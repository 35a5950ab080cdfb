// The run folder and the lock that lets one load or unload run at a time.
#pragma once

#include <string>

namespace zandrel {

// Makes the run folder when missing, checks it and takes the lock (30 s at most); 0, or 1 after a
// message. While it is held the terminal's interrupts wait, so no stop or cleanup ends half way,
// and messages wait too (see hold_messages). With `for_parent` the wait gives up as soon as the
// parent ends (1 after refuse_ended_parent()'s message).
int take_run_folder(std::string* lock_path, int* lock_fd, bool for_parent = false);
void release_run_folder(const std::string& lock_path, int lock_fd);

}  // namespace zandrel
