#include "PingTable.h"

#include <netinet/in.h>

#include <atomic>
#include <string>

#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

namespace {

constexpr uint32_t kBuckets = 64;

thread_local bool t_batch_open = false;
thread_local std::unique_ptr<PingTable> t_batch;

std::atomic<bool> g_large_noted{false};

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
  last_bucket_ = row.bucket;
  rows_.push_back(row);
  if (rows_.size() == kLargePingTable) note_large(kLargePingTable);
}

void PingTable::read_through(uint16_t echo_id) {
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
  t_batch.reset();
}

}  // namespace platform::kern::linux_backend
