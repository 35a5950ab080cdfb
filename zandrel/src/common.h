// Helpers every step of the loader shares.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zandrel {

using Clock = std::chrono::steady_clock;

// Writes "zandrel: <fmt with arg>" to stderr (see hold_messages); answers 1, the exit status of a
// refusal.
int fail(const char* fmt, const char* arg = "");
// The same for a note: what goes on despite it, or what was passed over.
void note(const std::string& text);

// While the run folder's lock is held nothing is written to the caller's stderr: a caller that
// stops reading it (a full pipe, a terminal stopped by ^S) would otherwise keep us, and the lock,
// waiting. Messages wait in memory until release_messages() writes them.
void hold_messages();
void release_messages();
// `text` as it is, to stderr or to the messages held.
void write_message(const std::string& text);

// Owned by root and writable by nobody else.
bool root_safe(const struct stat& st);

// Milliseconds left until `deadline` for poll(), at least 0.
int ms_until(Clock::time_point deadline);

// Reads exactly `len` bytes; false at an error or end of file before.
bool read_all(int fd, void* buf, size_t len);

// Reads fd to its end (a child's pipe, so that the child never waits on a full pipe), keeping at
// most `max` bytes.
std::string read_to_end(int fd, size_t max = std::string::npos);

}  // namespace zandrel
