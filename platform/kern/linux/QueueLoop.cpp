#include "QueueLoop.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Backend.h"
#include "BusyPoll.h"
#include "Flows.h"
#include "PingTable.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace platform::kern::linux_backend {

namespace {
thread_local bool t_leave_out = false;
thread_local bool t_note_asker = false;
thread_local PacketSocket t_socket;
std::atomic<uint64_t> g_dropped_waiting{0};
constexpr uint32_t kCopyRange = 0xffff;
constexpr uint32_t kQueueLength = 4096;
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
constexpr size_t kReadBatch = 32;
constexpr int kReadRounds = 4;

void log_text(const char* text, int value) {
  char line[160];
  std::snprintf(line, sizeof line, "tamseld %s %d\n", text, value);
  kern_log_line(line);
}
}  // namespace

PendingSet::Added PendingSet::add(const FlowKey& key, Packet packet) {
  auto t = tuple(key);
  auto it = flows_.find(t);
  size_t held = it == flows_.end() ? 0 : it->second.size();
  if (total_ >= kTotal || held >= kPerFlow) return Added::kFull;
  if (it == flows_.end()) it = flows_.emplace(t, std::vector<Packet>{}).first;
  it->second.push_back(std::move(packet));
  ++total_;
  return held == 0 ? Added::kFirst : Added::kBehind;
}

std::vector<PendingSet::Packet> PendingSet::release(const FlowKey& key) {
  auto it = flows_.find(tuple(key));
  if (it == flows_.end()) return {};
  std::vector<Packet> out = std::move(it->second);
  flows_.erase(it);
  total_ -= out.size();
  return out;
}

std::vector<PendingSet::Packet> PendingSet::release_all() {
  std::vector<Packet> out;
  for (auto& [key, packets] : flows_)
    for (auto& p : packets) out.push_back(std::move(p));
  flows_.clear();
  total_ = 0;
  return out;
}

QueueLoop::QueueLoop(uint16_t number, Side side, const ipf_filter* filter, OwnerLookup lookup)
    : number_(number), side_(side), filter_(*filter), lookup_(lookup) {}

QueueLoop::~QueueLoop() { stop(); }

void QueueLoop::leave_flow_out() { t_leave_out = true; }

void QueueLoop::note_asker() { t_note_asker = true; }

PacketSocket current_packet_socket() { return t_socket; }

uint64_t QueueLoop::dropped_waiting() { return g_dropped_waiting.load(); }

uint64_t nfqueue_drops(const std::string& table, uint16_t first, uint16_t last) {
  uint64_t total = 0;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    unsigned long long queue, peer, waiting, mode, range, dropped, user_dropped;
    if (!(f >> queue >> peer >> waiting >> mode >> range >> dropped >> user_dropped)) continue;
    if (queue < first || queue > last) continue;
    total += dropped + user_dropped;
  }
  return total;
}

QueueDrops queue_drops() {
  QueueDrops d;
  d.waiting = QueueLoop::dropped_waiting();
  std::ifstream f("/proc/net/netfilter/nfnetlink_queue");
  std::stringstream text;
  text << f.rdbuf();
  d.queue_full = nfqueue_drops(text.str(), std::min(kOutputQueue, kInputQueue),
                               std::max(kOutputQueue, kInputQueue));
  return d;
}

QueueLoop::Verdict QueueLoop::decide(Side side, const ipf_filter& filter, const uint8_t* packet,
                                     size_t len, mbuf_t* holder, PacketSocket socket) {
  *holder = nullptr;
  Verdict accept{NF_ACCEPT, nullptr, 0};
  // Fail open: a packet the filter can't be given goes on unchanged.
  mbuf_t m = nullptr;
  if (len == 0 || mbuf_allocpacket(len, &m) != 0) return accept;
  std::memcpy(mbuf_data(m), packet, len);
  errno_t r;
  t_leave_out = false;
  t_note_asker = false;
  t_socket = socket;
  if (side == Side::kOutput) {
    r = filter.ipf_output ? filter.ipf_output(filter.cookie, &m) : 0;
  } else {
    // The filter reads the transport header at `offset`; a packet too short for an IP header
    // still gets a verdict, with an offset that points past its end.
    int offset = len >= 20 ? (packet[0] & 0x0f) * 4 : static_cast<int>(len);
    uint8_t protocol = len >= 20 ? packet[9] : 0;
    r = filter.ipf_input ? filter.ipf_input(filter.cookie, &m, offset, protocol) : 0;
  }
  t_socket = {};
  if (r == EJUSTRETURN) {
    // Taken over by the filter: the original must not travel on (answers are never taken).
    return side == Side::kOutput ? Verdict{NF_DROP, nullptr, 0} : accept;
  }
  if (r != 0 && side == Side::kOutput) {
    mbuf_freem(m);
    return Verdict{NF_DROP, nullptr, 0};
  }
  // A query let on: through the chain once more (as it now is), which notes where it went.
  const bool asker = side == Side::kOutput && t_note_asker;
  if (mbuf_modified(m)) {
    *holder = m;
    return Verdict{asker ? static_cast<uint32_t>(NF_REPEAT) : static_cast<uint32_t>(NF_ACCEPT),
                   mbuf_data(m), static_cast<uint32_t>(mbuf_len(m)), asker ? kAskedMark : 0};
  }
  mbuf_freem(m);
  if (asker) return Verdict{NF_REPEAT, nullptr, 0, kAskedMark};
  // Unchanged and never the filter's: through the chain once more, which marks its connection.
  if (side == Side::kOutput && r == 0 && t_leave_out)
    return Verdict{NF_REPEAT, nullptr, 0, kLeftOutMark};
  return accept;
}

void QueueLoop::put_verdict(uint32_t id, uint32_t verdict, bool with_mark, uint32_t mark) {
  // nlmsghdr, nfgenmsg, the verdict header attribute and, with a mark, the mark attribute: every
  // part a multiple of 4 bytes, so none needs padding.
  struct Attr {
    uint16_t len;
    uint16_t type;
  };
  constexpr size_t kHead = sizeof(nlmsghdr) + sizeof(nfgenmsg);
  constexpr size_t kVerdict = sizeof(Attr) + sizeof(nfqnl_msg_verdict_hdr);
  constexpr size_t kMark = sizeof(Attr) + sizeof(uint32_t);
  static_assert(kHead % 4 == 0 && kVerdict % 4 == 0 && kMark % 4 == 0);
  const size_t len = kHead + kVerdict + (with_mark ? kMark : 0);
  const size_t at = verdicts_.size();
  verdicts_.resize(at + len);
  uint8_t* p = verdicts_.data() + at;
  nlmsghdr nh{};
  nh.nlmsg_len = static_cast<uint32_t>(len);
  nh.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
  nh.nlmsg_flags = NLM_F_REQUEST;
  std::memcpy(p, &nh, sizeof nh);
  nfgenmsg g{};
  g.nfgen_family = AF_UNSPEC;
  g.version = NFNETLINK_V0;
  g.res_id = htons(number_);
  std::memcpy(p + sizeof nh, &g, sizeof g);
  Attr a{static_cast<uint16_t>(kVerdict), NFQA_VERDICT_HDR};
  nfqnl_msg_verdict_hdr vh{htonl(verdict), htonl(id)};
  std::memcpy(p + kHead, &a, sizeof a);
  std::memcpy(p + kHead + sizeof a, &vh, sizeof vh);
  if (with_mark) {
    Attr m{static_cast<uint16_t>(kMark), NFQA_MARK};
    uint32_t value = htonl(mark);
    std::memcpy(p + kHead + kVerdict, &m, sizeof m);
    std::memcpy(p + kHead + kVerdict + sizeof m, &value, sizeof value);
  }
  if (verdicts_.size() >= kVerdictBytes) flush_verdicts();
}

void QueueLoop::flush_verdicts() {
  if (verdicts_.empty()) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The kernel handles the messages of one write in turn. A failed write is logged once; its
  // packets wait as after a lost single verdict.
  if (::sendto(nfq_fd(h_), verdicts_.data(), verdicts_.size(), 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0 &&
      !verdict_error_logged_) {
    verdict_error_logged_ = true;
    log_text("sending verdicts failed on queue", number_);
  }
  verdicts_.clear();
  // Every left-out verdict is sent once none waits on the destination sets.
  if (deferred_.empty()) flows_left_out_sent();
}

int QueueLoop::verdict(uint32_t id, uint32_t mark, PacketSocket socket, const uint8_t* packet,
                       size_t len) {
  mbuf_t holder = nullptr;
  Verdict v = decide(side_, filter_, packet, len, &holder, socket);
  int rc = 0;
  if (uint64_t ticket = destinations_hand_over(applied_fd_)) {
    // The packet taught the filter a destination: it goes on once the kernel's sets hold it (a
    // program that connects as soon as it has the answer is queued), the others meanwhile.
    Deferred d{ticket, id, mark, v.verdict, v.repeat_mark, v.payload != nullptr, {}};
    if (v.payload) d.payload.assign(v.payload, v.payload + v.length);
    deferred_.push_back(std::move(d));
  } else {
    rc = send_verdict(id, mark, v);
  }
  if (holder) mbuf_freem(holder);
  return rc;
}

int QueueLoop::send_verdict(uint32_t id, uint32_t mark, const Verdict& v) {
  if (v.verdict == NF_REPEAT) {
    // Once more through the chain, with the mark: the chain's first rules take every packet so
    // marked out of the chain (noting its flow, or where a query went), so no packet comes back
    // after this verdict. One that comes back with the mark still on it met a chain without
    // those rules: it goes on.
    const bool again = (mark & v.repeat_mark) != 0;
    const uint32_t verdict = again ? NF_ACCEPT : NF_REPEAT;
    if (v.payload) {
      flush_verdicts();  // in order
      return again ? nfq_set_verdict(qh_, id, verdict, v.length, v.payload)
                   : nfq_set_verdict2(qh_, id, verdict, mark | v.repeat_mark, v.length, v.payload);
    }
    put_verdict(id, verdict, !again, mark | v.repeat_mark);
    return 0;
  }
  if (v.payload) {
    flush_verdicts();  // in order
    return nfq_set_verdict(qh_, id, v.verdict, v.length, v.payload);
  }
  put_verdict(id, v.verdict, false, 0);
  return 0;
}

void QueueLoop::release_applied() {
  uint64_t count;
  if (::read(applied_fd_, &count, sizeof count) != sizeof count) return;
  const uint64_t applied = destinations_applied();
  while (!deferred_.empty() && deferred_.front().ticket <= applied) {
    const Deferred& d = deferred_.front();
    send_verdict(d.id, d.mark,
                 {d.verdict, d.with_payload ? d.payload.data() : nullptr,
                  static_cast<uint32_t>(d.payload.size()), d.repeat_mark});
    deferred_.pop_front();
  }
}

int QueueLoop::on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* self = static_cast<QueueLoop*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  uint32_t id = ntohl(ph->packet_id);
  unsigned char* payload = nullptr;
  int len = nfq_get_payload(nfa, &payload);
  if (len <= 0 || !payload) {
    self->put_verdict(id, NF_ACCEPT, false, 0);
    return 0;
  }
  const size_t n = static_cast<size_t>(len);
  uint32_t mark = nfq_get_nfmark(nfa);
  // The user of the socket's file, when the packet has one (the queue is asked for it).
  PacketSocket socket;
  uint32_t uid = 0;
  if (self->uid_told_) {
    socket.kind =
        nfq_get_uid(nfa, &uid) == 1 ? PacketSocket::Kind::kUser : PacketSocket::Kind::kNone;
    socket.uid = static_cast<uid_t>(uid);
  }
  socket.device = self->side_ == Side::kInput ? nfq_get_indev(nfa) : nfq_get_outdev(nfa);
  FlowKey key{};
  if (self->lookup_.key && self->lookup_.key(payload, n, &key)) {
    // Behind a held packet of its flow, or the first of a flow whose socket is unknown: held,
    // so that looking for an owner never delays another flow's verdicts.
    bool hold = self->pending_.holds(key) || !self->lookup_.known(key);
    if (hold) {
      PendingSet::Added added =
          self->pending_.add(key, {id, mark, socket, std::vector<uint8_t>(payload, payload + n)});
      if (added == PendingSet::Added::kFull) {
        // Never passed: the flow may be a listed one, whose packets must not leave outside the
        // tunnel. Its sender sees a loss, as on a congested path.
        g_dropped_waiting.fetch_add(1);
        if (!self->full_logged_) {
          self->full_logged_ = true;
          log_text("packets waiting for an owner lookup at their bound; dropped, queue",
                   self->number_);
        }
        self->put_verdict(id, NF_DROP, false, 0);
        return 0;
      }
      if (added == PendingSet::Added::kFirst) {
        std::lock_guard g(self->jobs_m_);
        self->jobs_.emplace_back(key, std::vector<uint8_t>(payload, payload + n));
        self->jobs_cv_.notify_one();
      }
      return 0;
    }
  }
  return self->verdict(id, mark, socket, payload, n);
}

void QueueLoop::lookup_worker() {
  diag_keep_socket_open();
  for (;;) {
    std::pair<FlowKey, std::vector<uint8_t>> job;
    {
      std::unique_lock g(jobs_m_);
      jobs_cv_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    lookup_.resolve(job.second.data(), job.second.size());
    {
      std::lock_guard g(jobs_m_);
      done_.push_back(job.first);
    }
    uint64_t one = 1;
    if (::write(done_fd_, &one, sizeof one) < 0) {
    }
  }
}

void QueueLoop::release_resolved() {
  uint64_t count;
  if (::read(done_fd_, &count, sizeof count) != sizeof count) return;
  std::vector<FlowKey> done;
  {
    std::lock_guard g(jobs_m_);
    done.swap(done_);
  }
  for (const FlowKey& key : done)
    for (auto& p : pending_.release(key))
      verdict(p.id, p.mark, p.socket, p.bytes.data(), p.bytes.size());
}

int QueueLoop::start() {
  h_ = nfq_open();
  if (!h_) return errno ? errno : EIO;
  qh_ = nfq_create_queue(h_, number_, &QueueLoop::on_packet, this);
  if (!qh_) {
    int e = errno ? errno : EBUSY;
    nfq_close(h_);
    h_ = nullptr;
    return e;
  }
  // Whole packets; no GSO flag, so every packet arrives segmented with its checksums complete.
  // A full queue (or a full socket buffer) drops what comes, and the kernel counts it: only
  // traffic to the rules' destinations is queued, and a listed packet let through unfiltered
  // would reach its server from the wrong address. With no program bound at all (the daemon
  // gone) the chain's --queue-bypass lets everything through.
  if (nfq_set_mode(qh_, NFQNL_COPY_PACKET, kCopyRange) < 0 ||
      nfq_set_queue_maxlen(qh_, kQueueLength) < 0) {
    int e = errno ? errno : EIO;
    nfq_destroy_queue(qh_);
    nfq_close(h_);
    qh_ = nullptr;
    h_ = nullptr;
    return e;
  }
  // Each packet with the user of its socket's file, where it has one: a packet without is told
  // apart from one whose user is another (a kernel too old for it tells neither).
  uid_told_ = nfq_set_queue_flags(qh_, NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID) == 0;
  nfnl_rcvbufsiz(nfq_nfnlh(h_), kReceiveBuffer);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  applied_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup_.key) {
    done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopping_ = false;
    worker_ = std::thread([this] { lookup_worker(); });
  }
  thread_ = std::thread([this] { loop(); });
  return 0;
}

void QueueLoop::loop() {
  // Several messages per read: each holds one packet, at most kCopyRange bytes of it.
  constexpr size_t kSlot = kCopyRange + 4096;
  std::vector<char> buf(kReadBatch * kSlot);
  mmsghdr msgs[kReadBatch];
  iovec iov[kReadBatch];
  int fd = nfq_fd(h_);
  diag_keep_socket_open();
  BusyPoll spin;
  BusyPoll::Clock::time_point idle_since = BusyPoll::Clock::now();
  for (;;) {
    // Without lookups the third descriptor is -1, which poll skips.
    pollfd p[4] = {
        {fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {done_fd_, POLLIN, 0}, {applied_fd_, POLLIN, 0}};
    int ready = spin.poll(idle_since, [&] { return ::poll(p, 4, 0) > 0; })
                    ? 1
                    : ::poll(p, 4, record_batch_wait_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      record_batch_flush();
      return;
    }
    if (ready > 0) spin.worked(idle_since, BusyPoll::Clock::now());
    if (p[1].revents & POLLIN) {
      record_batch_flush();
      return;
    }
    // Records of these packets are written after their verdicts.
    RecordBatchScope batch;
    // The packets decided now share one reading of the ping table.
    ping_table_batch_begin();
    if (p[2].revents & POLLIN) release_resolved();
    if (p[3].revents & POLLIN) release_applied();
    // A few full reads at most, then the other descriptors get their turn.
    for (int round = 0; (p[0].revents & POLLIN) && round < kReadRounds; ++round) {
      for (size_t i = 0; i < kReadBatch; ++i) {
        iov[i] = {buf.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, msgs, kReadBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        // The kernel could not hand us packets while we were slow: it dropped and counted them.
        if (errno == ENOBUFS) {
          if (!enobufs_logged_) {
            enobufs_logged_ = true;
            log_text("queue overrun (packets dropped) on queue", number_);
          }
          continue;
        }
        break;
      }
      for (int i = 0; i < n; ++i)
        nfq_handle_packet(h_, buf.data() + static_cast<size_t>(i) * kSlot,
                          static_cast<int>(msgs[i].msg_len));
      if (static_cast<size_t>(n) < kReadBatch) break;
    }
    ping_table_batch_end();
    flush_verdicts();
    if (ready > 0) idle_since = BusyPoll::Clock::now();
  }
}

void QueueLoop::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
    }
    thread_.join();
  }
  if (worker_.joinable()) {
    {
      std::lock_guard g(jobs_m_);
      stopping_ = true;
      jobs_cv_.notify_all();
    }
    worker_.join();
  }
  // What still waited goes on unfiltered: the filter is leaving. Decided packets go on as
  // decided.
  for (auto& p : pending_.release_all())
    if (qh_) nfq_set_verdict(qh_, p.id, NF_ACCEPT, 0, nullptr);
  if (applied_fd_ >= 0) destinations_forget(applied_fd_);
  for (const Deferred& d : deferred_)
    if (qh_)
      nfq_set_verdict(qh_, d.id, d.verdict == NF_REPEAT ? NF_ACCEPT : d.verdict,
                      d.with_payload ? static_cast<uint32_t>(d.payload.size()) : 0,
                      d.with_payload ? d.payload.data() : nullptr);
  deferred_.clear();
  if (applied_fd_ >= 0) ::close(applied_fd_);
  applied_fd_ = -1;
  jobs_.clear();
  done_.clear();
  if (done_fd_ >= 0) ::close(done_fd_);
  done_fd_ = -1;
  if (qh_) nfq_destroy_queue(qh_);
  if (h_) nfq_close(h_);
  qh_ = nullptr;
  h_ = nullptr;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

}  // namespace platform::kern::linux_backend
