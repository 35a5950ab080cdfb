// Which daemon the loader runs: only the tamseld beside it, reached by descriptor through
// root-owned folders.
#pragma once

#include <string>

namespace zandrel {

// Opens `path` as O_PATH after checking every folder from "/" down and the file itself on their
// descriptors; 0 and `*out_fd`, or 1 after a message.
int open_checked_chain(const std::string& path, int* out_fd);

// The caller's argument must name the tamseld beside this tool, as text (no ".."; "//" and "."
// allowed); 0 and its O_PATH descriptor.
int check_daemon_path(const char* arg, int* daemon_fd);

// Path of the tamseld beside this tool, or empty.
std::string sibling_daemon();

}  // namespace zandrel
