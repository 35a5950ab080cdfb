// Deciding by destination before the queue: the output chain queues a flow only when its
// destination is one a white rule could admit (or a resolver's port 53), so that traffic to every
// other address and port never waits for the filter, nor has its socket looked up. The
// destinations live in sets of the filter's table, filled from the rule list as rules come (a
// rule learnt from a DNS answer is in its set before the answer travels on) and emptied when the
// lists are cleared: the rules' addresses alone (one cheap lookup sends traffic to every other
// address on), the rules' ports per protocol, and boxes of addresses, protocol and ports. The
// kernel refuses boxes that overlap in part, so a box that would is merged with what it meets
// into one that holds them all: the set may hold more than the rules select (those flows are
// queued and decided once), never less.
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Backend.h"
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

DestinationBoxes::Change DestinationBoxes::add(const DestinationBox& box) {
  Change change;
  if (box.first > box.last || box.port_from > box.port_to) return change;
  for (const DestinationBox& b : boxes_)
    if (holds(b, box)) return change;
  DestinationBox merged = box;
  // Every box the merged one meets goes into it; growing, it may meet more.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < boxes_.size();) {
      const DestinationBox b = boxes_[i];
      if (!overlap(b, merged)) {
        ++i;
        continue;
      }
      if (!holds(merged, b)) {
        merged.first = std::min(merged.first, b.first);
        merged.last = std::max(merged.last, b.last);
        merged.port_from = std::min(merged.port_from, b.port_from);
        merged.port_to = std::max(merged.port_to, b.port_to);
        grew = true;
      }
      change.removed.push_back(b);
      boxes_.erase(boxes_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  boxes_.push_back(merged);
  change.added = merged;
  return change;
}

namespace {

std::string address(uint32_t host_order) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xff,
                (host_order >> 8) & 0xff, host_order & 0xff);
  return b;
}

std::string range(uint32_t first, uint32_t last) {
  return first == last ? address(first) : address(first) + "-" + address(last);
}

std::string ports(const DestinationBox& b) {
  return b.port_from == b.port_to ? std::to_string(b.port_from)
                                  : std::to_string(b.port_from) + "-" + std::to_string(b.port_to);
}

std::string element(const DestinationBox& b) {
  const char* protocol = b.protocol == IPPROTO_TCP   ? "tcp"
                         : b.protocol == IPPROTO_UDP ? "udp"
                                                     : "icmp";
  return range(b.first, b.last) + " . " + protocol + " . " + ports(b);
}

}  // namespace

std::string destination_change_text(const std::vector<DestinationBoxes::Change>& changes) {
  const std::string t = nft_table_ref() + " ";
  // The addresses first, each once: a destination is never in the boxes and missing from them
  // (its traffic would then leave before the box lookup), and one transaction may not add an
  // address twice to a set that merges what it holds.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::string boxes;
  for (const DestinationBoxes::Change& change : changes) {
    if (!change.added) continue;
    std::pair<uint32_t, uint32_t> r{change.added->first, change.added->last};
    if (std::find(ranges.begin(), ranges.end(), r) == ranges.end()) ranges.push_back(r);
    for (const DestinationBox& b : change.removed)
      boxes += "delete element " + t + kDestinationBoxes + " { " + element(b) + " }\n";
    boxes += "add element " + t + kDestinationBoxes + " { " + element(*change.added) + " }\n";
  }
  if (ranges.empty()) return "";
  std::string text = "add element " + t + kDestinationAddresses + " { ";
  for (size_t i = 0; i < ranges.size(); ++i)
    text += (i ? ", " : "") + range(ranges[i].first, ranges[i].second);
  text += " }\n";
  // The boxes' ports, per protocol (echo requests have none).
  for (uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    std::vector<std::string> spans;
    for (const DestinationBoxes::Change& change : changes) {
      if (!change.added || change.added->protocol != protocol) continue;
      const std::string p = ports(*change.added);
      if (std::find(spans.begin(), spans.end(), p) == spans.end()) spans.push_back(p);
    }
    if (spans.empty()) continue;
    text += "add element " + t +
            (protocol == IPPROTO_TCP ? kDestinationTcpPorts : kDestinationUdpPorts) + " { ";
    for (size_t i = 0; i < spans.size(); ++i) text += (i ? ", " : "") + spans[i];
    text += " }\n";
  }
  return text + boxes;
}

namespace {

std::atomic<bool> g_wanted{false};
std::atomic<bool> g_active{false};
std::mutex g_m;  // the sets' contents
DestinationBoxes g_boxes;
bool g_everything = false;  // under g_m: every flow is queued

void log_line(const std::string& text) { kern_log_line(("tamseld " + text + "\n").c_str()); }

// g_m held. What the sets could not take is queued all the same: every address, every port.
// Only once the sets say so: until then each rule is still added on its own.
void queue_everything() {
  if (g_everything) return;
  const std::string t = nft_table_ref() + " ";
  DestinationBoxes everything;
  std::vector<DestinationBoxes::Change> changes;
  for (uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP})
    changes.push_back(everything.add({0, 0xffffffffu, protocol, 0, 65535}));
  const std::string text =
      "flush set " + t + kDestinationBoxes + "\n" + destination_change_text(changes);
  if (nft_run(text) != 0) {
    log_line("queueing every flow failed: some listed traffic may pass");
    return;
  }
  g_boxes = everything;
  g_everything = true;
}

}  // namespace

void set_queue_by_destination(bool on) { g_wanted.store(on); }

bool queue_by_destination() { return g_active.load(); }

void destination_sets_make() {
  std::lock_guard g(g_m);
  g_boxes.clear();
  g_everything = false;
  g_active.store(g_wanted.load());
}

void destination_sets_remove() {
  std::lock_guard g(g_m);
  g_active.store(false);
  g_boxes.clear();
}

void destinations_add(const DestinationRule& rule) {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  if (g_everything) return;
  // One transaction for the rule: its boxes all come at once.
  DestinationBoxes before = g_boxes;
  std::vector<DestinationBoxes::Change> changes;
  for (const DestinationBox& b : destination_boxes(rule)) changes.push_back(g_boxes.add(b));
  const std::string text = destination_change_text(changes);
  if (text.empty()) return;
  std::string error;
  if (nft_run(text, nullptr, &error) == 0) return;
  g_boxes = before;
  log_line("adding a rule's destinations failed: " + error);
  queue_everything();
}

void destinations_clear() {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  const std::string t = nft_table_ref() + " ";
  std::string text;
  for (const char* set :
       {kDestinationAddresses, kDestinationTcpPorts, kDestinationUdpPorts, kDestinationBoxes})
    text += "flush set " + t + set + "\n";
  if (nft_run(text) != 0) log_line("emptying the destination sets failed");
  g_boxes.clear();
  g_everything = false;
}

}  // namespace platform::kern::linux_backend
