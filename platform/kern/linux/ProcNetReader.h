// The kernel's /proc/net tables of sockets (ping and raw ones here), read as a stream through a
// fixed buffer: a table holds a line for every such socket of the namespace, which any user can
// make by the thousand, so it is never held whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::kern::linux_backend {

// One entry: its hash bucket ("sl"), its local address (network order) and port (a ping socket's
// echo id, a raw socket's protocol), its user and inode.
struct ProcNetRow {
  uint32_t bucket = 0;
  uint32_t local_addr = 0;
  uint16_t port = 0;
  uid_t uid = 0;
  uint64_t inode = 0;
};
// One line, without its newline: false for the header and for any line that is not an entry
// (a field missing, too long or not a number).
bool parse_proc_net_row(const char* line, size_t len, ProcNetRow* out);

class ProcNetReader {
 public:
  // Takes the descriptor (-1: a table that could not be opened, which reads as failed).
  explicit ProcNetReader(int fd);
  ~ProcNetReader();
  ProcNetReader(const ProcNetReader&) = delete;
  ProcNetReader& operator=(const ProcNetReader&) = delete;
  static int open_table(const char* path);

  // The next entry (lines that are not entries are passed over); false at the end of the table
  // or when it could not be read whole: a read that failed, a line longer than the buffer.
  bool next(ProcNetRow* row);
  bool failed() const { return failed_; }
  // Reads on from the line after row `row`'s start (0: the table's start, after its header). The
  // kernel writes every line of these tables 128 bytes long; the line met first is passed over
  // whole, as it may be cut where one was not. false (and failed) when the descriptor cannot be
  // positioned.
  bool rewind(size_t row);
  static constexpr size_t kLine = 128;

 private:
  // Moves what is left of the buffer to its front and reads more; false at the end or a failure.
  bool fill();

  static constexpr size_t kBuffer = 16384;
  int fd_;
  bool failed_;
  bool eof_ = false;
  bool header_ = true;  // the first line is the table's header
  size_t begin_ = 0, end_ = 0;
  char buf_[kBuffer];
};

}  // namespace platform::kern::linux_backend
