// Ping sockets, as /proc/net/icmp lists them (sock_diag has no word on them). Any user can hold
// thousands, and the kernel writes the table a page at a time, walking it from its start at each
// page: a table of n sockets costs about n*n/64 steps to read whole, and the rows of one echo id
// cost the walk up to its bucket (the table is in the order of the kernel's 64 buckets, and an
// id's rows share one). A lookup reads no further than its id's bucket, through a fixed buffer,
// and begins a little before where that bucket began in an earlier reading (the kernel then walks
// to that place once per page, not the pages before it); the packets read together (a queue's
// read, an entrance socket's read) share one reading.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "Owners.h"
#include "ProcNetReader.h"

namespace platform::kern::linux_backend {

class PingTable {
 public:
  PingTable();
  // The ping sockets on `echo_id` that delivery of an echo answer to `local_addr` could choose:
  // those bound to no address or to that one (one bound to another address is passed over). One
  // bound to a device is passed over too where the answer comes in on another, and the table
  // shows no device: every one counts. kFound: they are all one user's (the first in *out);
  // kNone: there is none; kUnsure: they are more than one user's, or the table could not be read.
  Receiver find(uint16_t echo_id, uint32_t local_addr, SocketIdentity* out);
  // Rows read so far (tests, and the note on a large table).
  size_t rows() const { return rows_.size(); }
  // Whether `find` for the id would answer from the rows read so far, reading no more.
  bool holds(uint16_t echo_id) const;
  // When the reading began (it reads on, lazily, as lookups need).
  std::chrono::steady_clock::time_point began() const { return began_; }

 private:
  // Whether every row of the id's bucket has been read.
  bool complete_for(uint16_t echo_id) const;
  void read_through(uint16_t echo_id);
  void take(const ProcNetRow& row);
  // Where an earlier reading found the id's bucket beginning, far enough in: the reading starts a
  // little before it, once its first row is found to sit in an earlier bucket (else at the start).
  void seek_before(uint16_t echo_id);
  // From the table's start again, what was read forgotten.
  void restart();

  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  ProcNetReader reader_;
  std::vector<ProcNetRow> rows_;
  bool done_ = false;
  bool failed_ = false;
  // The kernel puts id n in bucket (n + a mix of the namespace) % 64: the mix is learnt from the
  // first row, and checked on every row after it; a row elsewhere (another kernel's hash) makes
  // every lookup read the table to its end.
  int mix_ = -1;
  bool hashed_ = true;
  uint32_t last_bucket_ = 0;
  size_t row_ = 0;  // the place of the next row taken, counted from the table's first
  bool seek_tried_ = false;
  int seeked_from_ = -1;  // after a seek: the bucket of the first row read, whose rows were not
};

// The lookup above, on the calling thread's batch reading when one is open, else on a reading
// of its own.
Receiver find_ping_socket(uint16_t echo_id, uint32_t local_addr, SocketIdentity* out);
// The socket of an echo request the served user's program sends (`served`, not root): as above,
// but a reading of the calling thread's at most kRecentPingReading old answers when it shows the
// id's rows all `served`'s, and the reading made otherwise is kept for the next request. An id
// another user took since is found up to that much later: the request is then carried, and its
// answers meet the kernel's check at delivery (the ingress gate), or the full lookup without it.
Receiver find_served_ping_socket(uint16_t echo_id, uint32_t local_addr, uid_t served,
                                 SocketIdentity* out);
inline constexpr std::chrono::milliseconds kRecentPingReading{1000};
// Marks the packets a thread reads together: between begin and end its ping lookups share one
// reading of the table (begun at the first of them); outside them each reads afresh.
void ping_table_batch_begin();
void ping_table_batch_end();
// The inodes of every ping socket and raw ICMP socket now open; false (and nothing) when a table
// could not be read whole.
bool icmp_socket_inodes(std::vector<uint64_t>* out);
// The ping tables' rows a lookup reads before the log notes (once) that the table is large.
inline constexpr size_t kLargePingTable = 4096;

}  // namespace platform::kern::linux_backend
