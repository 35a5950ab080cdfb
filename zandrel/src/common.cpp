/*
 * Formats the loader's messages and sends them to stderr, or keeps them in memory while held; it
 * also has small helpers for root ownership, poll time-outs and reading descriptors. Messages stay
 * held from hold_messages() until release_messages() writes them out in order.
 */
#include "common.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zandrel {

namespace {
bool g_holding = false;
std::string g_held;
}  // namespace

int fail(const char* fmt, const char* arg) {
  // Asks only for the length; a format error gives a negative n and so an empty text.
  int n = std::snprintf(nullptr, 0, fmt, arg);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, fmt, arg);
  write_message("zandrel: " + text + "\n");
  return 1;
}

void note(const std::string& text) { write_message("zandrel: " + text + "\n"); }

void hold_messages() { g_holding = true; }

void release_messages() {
  g_holding = false;
  std::fputs(g_held.c_str(), stderr);
  g_held.clear();
}

void write_message(const std::string& text) {
  if (g_holding)
    g_held += text;
  else
    std::fputs(text.c_str(), stderr);
}

bool root_safe(const struct stat& st) {
  return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline gives 0, so poll() returns at once rather than waiting forever on -1.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool read_all(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) before `len` bytes counts as failure, like an error.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string read_to_end(int fd, size_t max) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past `max` so the writer never blocks; a chunk is kept whole while under
    // `max` (max 5000: 4096, then 8192 kept).
    if (text.size() < max) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace zandrel
