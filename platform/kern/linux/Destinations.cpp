// Deciding by destination before the queue: the output chain queues a flow only when its
// destination is one a white rule could admit (or a resolver's port 53), so that traffic to every
// other address and port never waits for the filter, nor has its socket looked up. The
// destinations live in sets of the filter's table, filled from the rule list as rules come (a
// rule learnt from a DNS answer takes effect before the answer travels on) and emptied when the
// lists are cleared: the rules' addresses alone (one cheap lookup sends traffic to every other
// address on), the rules' ports per protocol, and boxes of addresses, protocol and ports. The
// kernel refuses boxes that overlap in part, so a box that would is merged with what it meets
// into one that holds them all: the set may hold more than the rules select (those flows are
// queued and decided once), never less.
//
// A change costs its caller the same whatever the sets hold: our own bookkeeping merges ranges
// and boxes (nft, asked to, listed the whole set back for every command), and the kernel is told
// with one set-element message per element, off the rule list's lock, by one writer at a time
// that sends everything waiting as one transaction (a transaction on the kernel's interval sets
// costs more the more they hold, so batches pay that once). Until the sets hold every change, the
// chain queues every flow (kDestinationsChanging, one small transaction): a control option answers,
// and an answer that taught a rule travels on, once that is so, while the writer thread sends
// the changes; the queue thread goes on with every other packet meanwhile.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Backend.h"
#include "SetElements.h"
#include "platform/kern/kern.h"

namespace platform::kern::linux_backend {

std::vector<DestinationBox> destination_boxes(const DestinationRule& r) {
  std::vector<DestinationBox> out;
  const bool any = r.protocol != IPPROTO_TCP && r.protocol != IPPROTO_UDP &&
                   r.protocol != IPPROTO_ICMP;  // every protocol (or one we don't tell apart)
  for (uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    if (!any && r.protocol != protocol) continue;
    if (r.port_from > r.port_to) continue;  // no port matches
    out.push_back({r.first, r.last, protocol, r.port_from, r.port_to});
  }
  // Echo requests match a rule whatever its ports.
  if (any || r.protocol == IPPROTO_ICMP) out.push_back({r.first, r.last, IPPROTO_ICMP, 0, 65535});
  return out;
}

namespace {

bool overlap(const DestinationBox& a, const DestinationBox& b) {
  return a.protocol == b.protocol && a.first <= b.last && b.first <= a.last &&
         a.port_from <= b.port_to && b.port_from <= a.port_to;
}

bool holds(const DestinationBox& outer, const DestinationBox& inner) {
  return outer.protocol == inner.protocol && outer.first <= inner.first &&
         inner.last <= outer.last && outer.port_from <= inner.port_from &&
         inner.port_to <= outer.port_to;
}

}  // namespace

// The boxes that may overlap `box`: of its protocol, starting at most the widest box's width
// before it and not after its end (a lookup and a short walk, whatever the set holds, while no
// box is wide).
template <typename Each>
void DestinationBoxes::each_near(const DestinationBox& box, Each&& each) {
  const uint32_t reach = box.first - std::min(box.first, widest_[box.protocol]);
  auto it = boxes_.lower_bound({box.protocol, reach});
  const auto end = boxes_.upper_bound({box.protocol, box.last});
  while (it != end) it = each(it);
}

DestinationBoxes::Change DestinationBoxes::add(const DestinationBox& box) {
  Change change;
  if (box.first > box.last || box.port_from > box.port_to) return change;
  bool held = false;
  each_near(box, [&](Map::iterator it) {
    held = held || holds(it->second, box);
    return std::next(it);
  });
  if (held) return change;
  DestinationBox merged = box;
  // Every box the merged one meets goes into it; growing, it may meet more.
  for (bool grew = true; grew;) {
    grew = false;
    each_near(merged, [&](Map::iterator it) {
      const DestinationBox b = it->second;
      if (!overlap(b, merged)) return std::next(it);
      if (!holds(merged, b)) {
        merged.first = std::min(merged.first, b.first);
        merged.last = std::max(merged.last, b.last);
        merged.port_from = std::min(merged.port_from, b.port_from);
        merged.port_to = std::max(merged.port_to, b.port_to);
        grew = true;
      }
      change.removed.push_back(b);
      return boxes_.erase(it);
    });
  }
  boxes_.emplace(std::make_pair(merged.protocol, merged.first), merged);
  widest_[merged.protocol] = std::max(widest_[merged.protocol], merged.last - merged.first);
  change.added = merged;
  return change;
}

std::vector<DestinationBox> DestinationBoxes::boxes() const {
  std::vector<DestinationBox> out;
  out.reserve(boxes_.size());
  for (const auto& [key, b] : boxes_) out.push_back(b);
  return out;
}

DestinationRanges::Change DestinationRanges::add(uint32_t first, uint32_t last) {
  Change change;
  if (first > last) return change;
  // The first range that may meet or touch [first, last]: the one that starts at or before it.
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= last && before->first <= first) return change;  // held already
    if (uint64_t{before->second} + 1 >= first) it = before;
  }
  uint32_t merged_first = first, merged_last = last;
  while (it != ranges_.end() && it->first <= uint64_t{merged_last} + 1) {
    merged_first = std::min(merged_first, it->first);
    merged_last = std::max(merged_last, it->second);
    change.removed.emplace_back(it->first, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(merged_first, merged_last);
  change.added = std::make_pair(merged_first, merged_last);
  return change;
}

namespace {

// A box as the set keys it: address, protocol and port, each padded to 4 bytes, in network order.
void box_key(uint32_t address, uint8_t protocol, uint16_t port, uint8_t out[12]) {
  std::memset(out, 0, 12);
  const uint32_t a = htonl(address);
  const uint16_t p = htons(port);
  std::memcpy(out, &a, 4);
  out[4] = protocol;
  std::memcpy(out + 8, &p, 2);
}

void queue_box(SetElements& els, const DestinationBox& b, bool add) {
  uint8_t key[12], end[12];
  box_key(b.first, b.protocol, b.port_from, key);
  box_key(b.last, b.protocol, b.port_to, end);
  if (add)
    els.add(kDestinationBoxes, key, sizeof key, end);
  else
    els.remove(kDestinationBoxes, key, sizeof key, end);
}

void queue_range(SetElements& els, const char* set, const DestinationRanges::Change& change,
                 size_t width) {
  for (const auto& [first, last] : change.removed) els.remove_range(set, first, last, width);
  if (change.added) els.add_range(set, change.added->first, change.added->second, width);
}

}  // namespace

bool queue_destination_changes(const std::vector<DestinationBoxes::Change>& changes,
                               DestinationRanges& addresses, DestinationRanges& tcp_ports,
                               DestinationRanges& udp_ports, SetElements& els) {
  const size_t before = els.pending();
  // The addresses and ports first: a destination is never in the boxes and missing from them
  // (in one transaction this is only the order the kernel is told in).
  for (const DestinationBoxes::Change& change : changes) {
    if (!change.added) continue;
    const DestinationBox& b = *change.added;
    queue_range(els, kDestinationAddresses, addresses.add(b.first, b.last), 4);
    // The boxes' ports, per protocol (echo requests have none).
    if (b.protocol == IPPROTO_TCP)
      queue_range(els, kDestinationTcpPorts, tcp_ports.add(b.port_from, b.port_to), 2);
    if (b.protocol == IPPROTO_UDP)
      queue_range(els, kDestinationUdpPorts, udp_ports.add(b.port_from, b.port_to), 2);
  }
  for (const DestinationBoxes::Change& change : changes) {
    if (!change.added) continue;
    for (const DestinationBox& b : change.removed) queue_box(els, b, false);
    queue_box(els, *change.added, true);
  }
  return els.pending() != before;
}

namespace {

void log_line(const std::string& text) { kern_log_line(("tamseld " + text + "\n").c_str()); }

// The sets as we asked for them, and the changes not yet sent, under g_m. The kernel is changed
// by one writer at a time (g_commit_m): a control thread for the changes its option made, or
// the writer thread for those a packet thread handed over. Either sends everything that waits,
// in order, as one transaction.
std::atomic<bool> g_wanted{false};
std::atomic<bool> g_active{false};
std::mutex g_m;
DestinationBoxes g_boxes;
DestinationRanges g_addresses, g_tcp_ports, g_udp_ports;
bool g_everything = false;  // every flow is queued
SetElements& queued() {
  static SetElements* q = new SetElements(nft_table(), NFPROTO_IPV4);
  return *q;
}
uint64_t g_queued = 0;   // the ticket of the last change queued
uint64_t g_in_sets = 0;  // changes up to this ticket are in the kernel's sets
// Changes up to this ticket take effect: in the sets, or queued while the chain queues every flow.
std::atomic<uint64_t> g_applied{0};
std::vector<std::pair<uint64_t, int>> g_handed;  // tickets handed over, the descriptor to tell
// Whether the chain queues every flow while the sets are behind (kDestinationsChanging).
enum class Changing { kOff, kOn, kTurningOff };
Changing g_changing = Changing::kOff;
bool g_kick = false;
bool g_stop = false;
std::condition_variable g_kick_cv;

// g_m held: the writer thread is to look at what waits (woken once, however many changes come
// before it does).
void kick_locked() {
  if (g_kick) return;
  g_kick = true;
  g_kick_cv.notify_one();
}
std::thread* g_writer = nullptr;  // never destroyed while it runs

std::mutex g_commit_m;
SetElements& writer() {  // under g_commit_m
  static SetElements* w = new SetElements(nft_table(), NFPROTO_IPV4);
  return *w;
}

thread_local uint64_t t_owed = 0;  // the ticket of this thread's last change

// g_m held: tells the threads whose changes now take effect.
void tell_locked() {
  const uint64_t applied = g_applied.load();
  auto told = std::remove_if(g_handed.begin(), g_handed.end(), [&](const auto& h) {
    if (h.first > applied) return false;
    uint64_t one = 1;
    if (::write(h.second, &one, sizeof one) < 0) {
    }
    return true;
  });
  g_handed.erase(told, g_handed.end());
}

// g_m held.
void reset_locked() {
  g_boxes.clear();
  g_addresses.clear();
  g_tcp_ports.clear();
  g_udp_ports.clear();
  g_everything = false;
  g_changing = Changing::kOff;
  queued().clear();
  g_in_sets = g_queued;
  g_applied.store(g_queued);
  tell_locked();
}

// g_m held. What the sets could not take is queued all the same: every address, every port.
void queue_everything_locked() {
  reset_locked();
  g_everything = true;
  SetElements& q = queued();
  for (const char* set :
       {kDestinationAddresses, kDestinationTcpPorts, kDestinationUdpPorts, kDestinationBoxes})
    q.flush(set);
  std::vector<DestinationBoxes::Change> changes;
  for (uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP})
    changes.push_back(g_boxes.add({0, 0xffffffffu, protocol, 0, 65535}));
  queue_destination_changes(changes, g_addresses, g_tcp_ports, g_udp_ports, q);
  ++g_queued;
}

// g_commit_m held: sends what waits, and tells who waits for it.
void commit_queued() {
  uint64_t ticket;
  {
    std::lock_guard g(g_m);
    writer().take(queued());
    ticket = g_queued;
  }
  std::string error;
  if (writer().commit(&error) != 0) {
    log_line("changing the destination sets failed (" + error + "): every flow is queued");
    {
      // Changes queued since are dropped with the bookkeeping: the sets are refilled whole.
      std::lock_guard g(g_m);
      queue_everything_locked();
      writer().take(queued());
      ticket = g_queued;
    }
    if (writer().commit(&error) != 0) {
      log_line("queueing every flow failed (" + error + "): some listed traffic may pass");
      // Not queued after all: the rules that come are put in the sets again, each as it comes.
      std::lock_guard g(g_m);
      reset_locked();
    }
  }
  std::lock_guard g(g_m);
  g_in_sets = std::max(g_in_sets, ticket);
  if (ticket > g_applied.load()) g_applied.store(ticket);
  tell_locked();
}

// g_commit_m held. The chain queues every flow (or decides by the sets again).
int set_changing(bool on) {
  for (uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP}) {
    if (on)
      writer().add(kDestinationsChanging, &protocol, 1);
    else
      writer().remove(kDestinationsChanging, &protocol, 1);
  }
  std::string error;
  const int e = writer().commit(&error);
  if (e != 0)
    log_line(std::string(on ? "queueing every flow while the sets change failed: "
                            : "deciding by the sets again failed: ") +
             error);
  return e;
}

// g_commit_m held: sends what waits until nothing does, then lets the chain decide by the sets
// again. A change queued meanwhile turns the chain back (destinations_sync).
void drain() {
  for (;;) {
    commit_queued();
    std::unique_lock g(g_m);
    if (queued().pending() != 0) continue;
    if (g_changing != Changing::kOn) return;
    g_changing = Changing::kTurningOff;
    g.unlock();
    set_changing(false);
    g.lock();
    g_changing = Changing::kOff;
    return;
  }
}

// g_commit_m held, the chain off: it queues every flow from now on, so every change queued so far
// takes effect. False when the kernel refused.
bool changing_on() {
  if (set_changing(true) != 0) return false;
  std::lock_guard g(g_m);
  g_changing = Changing::kOn;
  g_applied.store(std::max(g_applied.load(), g_queued));
  tell_locked();
  return true;
}

void writer_loop() {
  std::unique_lock g(g_m);
  for (;;) {
    g_kick_cv.wait(g, [] { return g_stop || g_kick; });
    if (g_stop) return;
    g_kick = false;
    g.unlock();
    {
      std::lock_guard c(g_commit_m);
      // A packet waits for its change (an answer that taught a rule): the chain is turned first,
      // at the cost of one small transaction, rather than after the sets' larger one.
      bool waiting;
      {
        std::lock_guard w(g_m);
        waiting = !g_handed.empty() && g_changing == Changing::kOff;
      }
      if (waiting) changing_on();
      drain();
    }
    g.lock();
  }
}

void stop_writer() {
  if (!g_writer) return;
  {
    std::lock_guard g(g_m);
    g_stop = true;
    g_kick_cv.notify_all();
  }
  g_writer->join();
  delete g_writer;
  g_writer = nullptr;
}

}  // namespace

void set_queue_by_destination(bool on) { g_wanted.store(on); }

bool queue_by_destination() { return g_active.load(); }

void destination_sets_make() {
  stop_writer();
  std::lock_guard c(g_commit_m);
  writer().clear();
  std::lock_guard g(g_m);
  reset_locked();
  g_active.store(g_wanted.load());
  if (g_active.load()) {
    g_stop = false;
    g_kick = false;
    g_writer = new std::thread(writer_loop);
  }
}

void destination_sets_remove() {
  stop_writer();
  std::lock_guard c(g_commit_m);
  writer().clear();
  std::lock_guard g(g_m);
  g_active.store(false);
  reset_locked();
}

void destinations_add(const DestinationRule& rule) {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  if (g_everything) return;
  // The rule's boxes all go in one transaction.
  std::vector<DestinationBoxes::Change> changes;
  for (const DestinationBox& b : destination_boxes(rule)) changes.push_back(g_boxes.add(b));
  if (!queue_destination_changes(changes, g_addresses, g_tcp_ports, g_udp_ports, queued())) return;
  t_owed = ++g_queued;
}

void destinations_clear() {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  g_boxes.clear();
  g_addresses.clear();
  g_tcp_ports.clear();
  g_udp_ports.clear();
  g_everything = false;
  // What waits to be added would be flushed at once: it is dropped, the flushes stay in order.
  SetElements& q = queued();
  q.clear();
  for (const char* set :
       {kDestinationAddresses, kDestinationTcpPorts, kDestinationUdpPorts, kDestinationBoxes})
    q.flush(set);
  t_owed = ++g_queued;
}

void destinations_sync() {
  const uint64_t owed = t_owed;
  t_owed = 0;
  if (!owed) return;
  {
    std::lock_guard g(g_m);
    if (g_applied.load() >= owed) return;
    // The chain queues every flow already; the writer sends the change.
    if (g_changing == Changing::kOn) {
      kick_locked();
      return;
    }
  }
  // The chain is told to queue every flow first (a transaction of its own, whatever the sets
  // hold), then the writer thread sends the change with whatever more comes meanwhile.
  std::lock_guard c(g_commit_m);
  {
    std::lock_guard g(g_m);
    if (g_applied.load() >= owed) return;
    if (g_changing == Changing::kOn) {
      kick_locked();
      return;
    }
  }
  // Off here: only a writer turns it off, and that under g_commit_m.
  if (!changing_on()) {
    commit_queued();  // not even that: the change goes the slow way, before the answer
    return;
  }
  std::lock_guard g(g_m);
  kick_locked();
}

void destinations_settle() {
  t_owed = 0;
  std::lock_guard c(g_commit_m);
  drain();
}

bool destinations_settled() {
  std::lock_guard g(g_m);
  return g_in_sets >= g_queued && queued().pending() == 0 && g_changing == Changing::kOff;
}

uint64_t destinations_hand_over(int fd) {
  const uint64_t owed = t_owed;
  if (!owed) return 0;
  t_owed = 0;
  std::lock_guard g(g_m);
  // Taken effect: in the sets, or the chain queues every flow (the writer turns it off only once
  // the sets hold every change queued, this one included).
  if (g_applied.load() >= owed || g_changing == Changing::kOn) return 0;
  g_handed.emplace_back(owed, fd);
  kick_locked();
  return owed;
}

uint64_t destinations_applied() { return g_applied.load(); }

void destinations_forget(int fd) {
  std::lock_guard g(g_m);
  g_handed.erase(std::remove_if(g_handed.begin(), g_handed.end(),
                                [&](const auto& h) { return h.second == fd; }),
                 g_handed.end());
}

}  // namespace platform::kern::linux_backend
