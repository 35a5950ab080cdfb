// Helpers every step of the loader shares.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zandrel {

using Clock = std::chrono::steady_clock;

// Writes "zandrel: <fmt with arg>" to stderr; answers 1, the exit status of a refusal.
int fail(const char* fmt, const char* arg = "");

// Owned by root and writable by nobody else.
bool root_safe(const struct stat& st);

// Milliseconds left until `deadline` for poll(), at least 0.
int ms_until(Clock::time_point deadline);

// Reads exactly `len` bytes; false at an error or end of file before.
bool read_all(int fd, void* buf, size_t len);

}  // namespace zandrel
