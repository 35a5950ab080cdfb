#include "PingTable.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <string>

#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

constexpr uint32_t kBuckets = 64;

thread_local bool t_batch_open = false;
thread_local std::unique_ptr<PingTable> t_batch;
// The thread's latest reading, for the served user's echo requests (find_served_ping_socket).
thread_local std::unique_ptr<PingTable> t_recent;

std::atomic<bool> g_large_noted{false};

// Hints from the readings so far: the namespace's place in the hash (-1: unknown), and where each
// bucket's rows began (counted in rows from the table's first).
std::atomic<int> g_mix{-1};
std::array<std::atomic<uint32_t>, kBuckets> g_bucket_row{};
// Below this many rows before the bucket, a reading from the start costs little.
constexpr uint32_t kSeekFrom = 1024;

void note_large(size_t rows) {
  if (g_large_noted.exchange(true)) return;
  const std::string line =
      "tamseld: /proc/net/icmp holds more than " + std::to_string(rows) +
      " ping sockets: each echo request and answer reads it up to its id's bucket, which "
      "costs more as it grows\n";
  kern_log_line(line.c_str());
}

}  // namespace

PingTable::PingTable() : reader_(ProcNetReader::open_table("/proc/net/icmp")) {}

bool PingTable::complete_for(uint16_t echo_id) const {
  if (done_) return true;
  if (!hashed_ || mix_ < 0) return false;
  return last_bucket_ > ((echo_id + static_cast<uint32_t>(mix_)) % kBuckets);
}

void PingTable::take(const ProcNetRow& row) {
  if (mix_ < 0) mix_ = static_cast<int>((row.bucket + kBuckets - row.port % kBuckets) % kBuckets);
  if (row.bucket >= kBuckets || row.bucket < last_bucket_ ||
      row.bucket != (row.port + static_cast<uint32_t>(mix_)) % kBuckets)
    hashed_ = false;
  // A bucket begins here: at the table's first row, or after a row of another bucket.
  if (hashed_ && (row_ == 0 || (!rows_.empty() && row.bucket != last_bucket_))) {
    g_bucket_row[row.bucket].store(static_cast<uint32_t>(row_), std::memory_order_relaxed);
    g_mix.store(mix_, std::memory_order_relaxed);
  }
  last_bucket_ = row.bucket;
  rows_.push_back(row);
  ++row_;
  if (rows_.size() == kLargePingTable) note_large(kLargePingTable);
}

void PingTable::seek_before(uint16_t echo_id) {
  const int mix = g_mix.load(std::memory_order_relaxed);
  if (mix < 0) return;
  const uint32_t bucket = (echo_id + static_cast<uint32_t>(mix)) % kBuckets;
  const uint32_t began = g_bucket_row[bucket].load(std::memory_order_relaxed);
  if (began < kSeekFrom) return;
  // Some slack for the sockets closed before it since.
  const size_t from = began - began / 8 - 64;
  if (!reader_.rewind(from)) return;
  ProcNetRow first;
  if (reader_.next(&first) && first.bucket < bucket &&
      first.bucket == (first.port + static_cast<uint32_t>(mix)) % kBuckets) {
    mix_ = mix;
    seeked_from_ = static_cast<int>(first.bucket);
    row_ = from + 1;
    take(first);
    return;
  }
  // Not before the bucket's rows (the table changed since), or nothing there.
  restart();
}

void PingTable::restart() {
  reader_.rewind(0);
  rows_.clear();
  done_ = failed_ = false;
  hashed_ = true;
  last_bucket_ = 0;
  row_ = 0;
  seeked_from_ = -1;
}

void PingTable::read_through(uint16_t echo_id) {
  if (!seek_tried_) {
    seek_tried_ = true;
    seek_before(echo_id);
  } else if (seeked_from_ >= 0 && (echo_id + static_cast<uint32_t>(mix_)) % kBuckets <=
                                      static_cast<uint32_t>(seeked_from_)) {
    restart();  // an id before where the reading began
  }
  ProcNetRow row;
  while (!complete_for(echo_id)) {
    if (!reader_.next(&row)) {
      done_ = true;
      failed_ = reader_.failed();
      return;
    }
    take(row);
  }
}

bool PingTable::holds(uint16_t echo_id) const {
  if (failed_) return false;
  if (seeked_from_ >= 0 &&
      (echo_id + static_cast<uint32_t>(mix_)) % kBuckets <= static_cast<uint32_t>(seeked_from_))
    return false;  // its rows may lie before where the reading began
  return complete_for(echo_id);
}

Receiver PingTable::find(uint16_t echo_id, uint32_t local_addr, SocketIdentity* out) {
  read_through(echo_id);
  if (failed_) return Receiver::kUnsure;
  const ProcNetRow* first = nullptr;
  for (const ProcNetRow& r : rows_) {
    if (r.port != echo_id || r.inode == 0) continue;
    if (r.local_addr != INADDR_ANY && r.local_addr != local_addr) continue;
    if (!first) {
      first = &r;
    } else if (r.uid != first->uid) {
      return Receiver::kUnsure;
    }
  }
  if (!first) return Receiver::kNone;
  out->inode = first->inode;
  out->uid = first->uid;
  out->cookie = icmp_cookie(first->inode);
  out->connected = false;
  return Receiver::kFound;
}

Receiver find_ping_socket(uint16_t echo_id, uint32_t local_addr, SocketIdentity* out) {
  if (!t_batch_open) return PingTable().find(echo_id, local_addr, out);
  if (!t_batch) t_batch = std::make_unique<PingTable>();
  return t_batch->find(echo_id, local_addr, out);
}

Receiver find_served_ping_socket(uint16_t echo_id, uint32_t local_addr, uid_t served,
                                 SocketIdentity* out) {
  if (t_recent && std::chrono::steady_clock::now() - t_recent->began() < kRecentPingReading &&
      t_recent->holds(echo_id)) {
    SocketIdentity id;
    if (t_recent->find(echo_id, local_addr, &id) == Receiver::kFound && id.uid == served) {
      *out = id;
      return Receiver::kFound;
    }
  }
  // Anything else is asked afresh: a socket the reading predates, an id shared or not shown.
  if (t_batch_open) return find_ping_socket(echo_id, local_addr, out);  // kept at the batch's end
  auto table = std::make_unique<PingTable>();
  const Receiver r = table->find(echo_id, local_addr, out);
  t_recent = std::move(table);
  return r;
}

bool icmp_socket_inodes(std::vector<uint64_t>* out) {
  out->clear();
  ProcNetRow row;
  ProcNetReader ping(ProcNetReader::open_table("/proc/net/icmp"));
  while (ping.next(&row))
    if (row.inode) out->push_back(row.inode);
  if (out->size() >= kLargePingTable) note_large(kLargePingTable);
  // A raw socket's "port" in the table is its protocol.
  ProcNetReader raw(ProcNetReader::open_table("/proc/net/raw"));
  while (raw.next(&row))
    if (row.port == IPPROTO_ICMP && row.inode) out->push_back(row.inode);
  if (ping.failed() || raw.failed()) {
    out->clear();
    return false;
  }
  return true;
}

void ping_table_batch_begin() {
  t_batch_open = true;
  t_batch.reset();
}

void ping_table_batch_end() {
  t_batch_open = false;
  if (t_batch) t_recent = std::move(t_batch);
}

}  // namespace platform::kern::linux_backend
