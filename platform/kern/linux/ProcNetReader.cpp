#include "ProcNetReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::kern::linux_backend {

namespace {

struct Token {
  const char* p = nullptr;
  size_t n = 0;
};

// Splits the line at spaces into at most `max` tokens; the count found.
size_t tokens(const char* line, size_t len, Token* out, size_t max) {
  size_t count = 0, i = 0;
  while (i < len && count < max) {
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= len) break;
    const size_t start = i;
    while (i < len && line[i] != ' ' && line[i] != '\t') ++i;
    out[count++] = {line + start, i - start};
  }
  return count;
}

// `t` whole as a number of at most `max_digits` digits in `base` (10 or 16).
bool number(Token t, unsigned base, size_t max_digits, uint64_t* out) {
  if (t.n == 0 || t.n > max_digits) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < t.n; ++i) {
    const char c = t.p[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v * base + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool parse_proc_net_row(const char* line, size_t len, ProcNetRow* out) {
  // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  Token f[10];
  if (tokens(line, len, f, 10) != 10) return false;
  const Token sl = f[0], local = f[1], uid = f[7], inode = f[9];
  if (sl.n < 2 || sl.p[sl.n - 1] != ':') return false;
  const char* colon = static_cast<const char*>(std::memchr(local.p, ':', local.n));
  if (!colon) return false;
  const Token addr{local.p, static_cast<size_t>(colon - local.p)};
  const Token port{colon + 1, local.n - addr.n - 1};
  uint64_t bucket, a, p, u, i;
  if (!number({sl.p, sl.n - 1}, 10, 9, &bucket) || !number(addr, 16, 8, &a) ||
      !number(port, 16, 4, &p) || !number(uid, 10, 10, &u) || u > 0xffffffffull ||
      !number(inode, 10, 19, &i))
    return false;
  out->bucket = static_cast<uint32_t>(bucket);
  out->local_addr = static_cast<uint32_t>(a);  // printed as the value held: network order
  out->port = static_cast<uint16_t>(p);
  out->uid = static_cast<uid_t>(u);
  out->inode = i;
  return true;
}

ProcNetReader::ProcNetReader(int fd) : fd_(fd), failed_(fd < 0) {}

ProcNetReader::~ProcNetReader() {
  if (fd_ >= 0) ::close(fd_);
}

int ProcNetReader::open_table(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

bool ProcNetReader::rewind(size_t row) {
  if (failed_) return false;
  const off_t at = row == 0 ? 0 : static_cast<off_t>((row + 1) * kLine);
  if (::lseek(fd_, at, SEEK_SET) != at) {
    failed_ = true;
    return false;
  }
  begin_ = end_ = 0;
  eof_ = false;
  header_ = true;  // the header, or a line that may be cut: passed over either way
  return true;
}

bool ProcNetReader::fill() {
  if (failed_ || eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kBuffer) {
    failed_ = true;  // a line longer than the buffer: no table the kernel writes
    return false;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_ + end_, kBuffer - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool ProcNetReader::next(ProcNetRow* row) {
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_ + begin_, '\n', end_ - begin_));
    if (!nl) {
      if (fill()) continue;
      if (failed_ || begin_ == end_) return false;
      nl = buf_ + end_;  // the last line, without its newline
    }
    const char* start = buf_ + begin_;
    const size_t len = static_cast<size_t>(nl - start);
    begin_ = std::min(end_, begin_ + len + 1);
    const bool header = header_;
    header_ = false;
    if (!header && parse_proc_net_row(start, len, row)) return true;
  }
}

}  // namespace platform::kern::linux_backend
