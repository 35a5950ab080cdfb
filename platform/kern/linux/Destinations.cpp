// Deciding by destination before the queue: the output chain queues a flow only when its
// destination is one a white rule could admit (or a resolver's port 53), so that traffic to every
// other address never waits for the filter, nor has its socket looked up. The destinations live
// in the sets of the filter's table, filled from the rule list as rules come (a rule learnt from a
// DNS answer is in its set before the answer travels on) and emptied when the lists are cleared.
// Each rule's entries go in one transaction, the union set's first.
#include <netinet/in.h>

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

std::vector<DestinationEntry> destination_entries(const DestinationRule& r) {
  std::vector<DestinationEntry> out;
  const bool any = r.protocol != IPPROTO_TCP && r.protocol != IPPROTO_UDP &&
                   r.protocol != IPPROTO_ICMP;  // every protocol (or one we don't tell apart)
  auto with_ports = [&](uint8_t protocol, DestinationSet wide) {
    if (!any && r.protocol != protocol) return;
    if (r.port_from > r.port_to) return;  // no port matches
    DestinationEntry e{wide, protocol, r.first, r.last, 0, 0};
    if (static_cast<uint32_t>(r.port_to - r.port_from) < kDestinationPortSpan) {
      e.set = DestinationSet::kPort;
      e.port_from = r.port_from;
      e.port_to = r.port_to;
    }
    out.push_back(e);
  };
  with_ports(IPPROTO_TCP, DestinationSet::kTcp);
  with_ports(IPPROTO_UDP, DestinationSet::kUdp);
  // Echo requests match a rule whatever its ports.
  if (any || r.protocol == IPPROTO_ICMP)
    out.push_back({DestinationSet::kIcmp, IPPROTO_ICMP, r.first, r.last, 0, 0});
  return out;
}

const char* destination_set_name(DestinationSet set) {
  switch (set) {
    case DestinationSet::kTcp:
      return "tamsel_dst_tcp";
    case DestinationSet::kUdp:
      return "tamsel_dst_udp";
    case DestinationSet::kIcmp:
      return "tamsel_dst_icmp";
    case DestinationSet::kPort:
      return "tamsel_dst_port";
    case DestinationSet::kAny:
      return "tamsel_dst_any";
  }
  return "";
}

namespace {

constexpr DestinationSet kSets[] = {DestinationSet::kTcp, DestinationSet::kUdp,
                                    DestinationSet::kIcmp, DestinationSet::kPort,
                                    DestinationSet::kAny};

std::atomic<bool> g_wanted{false};
std::atomic<bool> g_active{false};
std::mutex g_m;  // the sets' contents
bool g_add_failed_logged = false;
bool g_any_everything = false;  // under g_m: the union set holds every address

void log_line(const std::string& text) { kern_log_line(("tamseld " + text + "\n").c_str()); }

std::string address(uint32_t host_order) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xff,
                (host_order >> 8) & 0xff, host_order & 0xff);
  return b;
}

std::string range(uint32_t first, uint32_t last) {
  return first == last ? address(first) : address(first) + "-" + address(last);
}

}  // namespace

std::string destination_element_text(const DestinationEntry& e) {
  std::string text = "add element ip " + std::string(nft_table()) + " " +
                     destination_set_name(e.set) + " { " + range(e.first, e.last);
  if (e.set == DestinationSet::kPort) {
    text += std::string(" . ") + (e.protocol == IPPROTO_TCP ? "tcp" : "udp") + " . " +
            std::to_string(e.port_from);
    if (e.port_to != e.port_from) text += "-" + std::to_string(e.port_to);
  }
  return text + " }\n";
}

namespace {

// g_m held.
int add_entry(const DestinationEntry& e) { return nft_run(destination_element_text(e)); }

// g_m held. The union holds every address: used when adding to it failed or a protocol is
// queued whatever its destination.
void any_everything() {
  if (g_any_everything) return;
  DestinationEntry all{DestinationSet::kAny, 0, 0, 0xffffffffu, 0, 0};
  if (add_entry(all) != 0) log_line("filling tamsel_dst_any failed: some listed traffic may pass");
  g_any_everything = true;
}

}  // namespace

void set_queue_by_destination(bool on) { g_wanted.store(on); }

bool queue_by_destination() { return g_active.load(); }

int destination_sets_make() {
  std::lock_guard g(g_m);
  g_add_failed_logged = false;
  g_any_everything = false;
  g_active.store(g_wanted.load());
  return 0;
}

void destination_sets_remove() {
  std::lock_guard g(g_m);
  g_active.store(false);
}

void destinations_add(const DestinationRule& rule) {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  const std::vector<DestinationEntry> entries = destination_entries(rule);
  // The common case in one transaction, the union first: a destination is never in a queueing
  // set and missing from it (its traffic would then leave before the queueing rules).
  std::string text;
  for (const DestinationEntry& e : entries) {
    if (g_any_everything) break;
    DestinationEntry any = e;
    any.set = DestinationSet::kAny;
    text += destination_element_text(any);
  }
  for (const DestinationEntry& e : entries) text += destination_element_text(e);
  if (text.empty() || nft_run(text) == 0) return;
  // One entry at a time, each failure widened. A port entry that overlaps one there falls back to
  // its protocol's address set; what still fails makes the rule's protocol queued whatever the
  // destination, as it would be without sets.
  for (const DestinationEntry& e : entries) {
    if (!g_any_everything) {
      DestinationEntry any = e;
      any.set = DestinationSet::kAny;
      if (add_entry(any) != 0) any_everything();
    }
    int err = add_entry(e);
    if (err == 0) continue;
    DestinationEntry all = e;
    if (e.set == DestinationSet::kPort) {
      all.set = e.protocol == IPPROTO_TCP ? DestinationSet::kTcp : DestinationSet::kUdp;
      all.port_from = all.port_to = 0;
      if (add_entry(all) == 0) continue;
    }
    all.first = 0;
    all.last = 0xffffffffu;
    int again = add_entry(all);
    any_everything();
    if (!g_add_failed_logged) {
      g_add_failed_logged = true;
      log_line("adding to " + std::string(destination_set_name(e.set)) + " failed (" +
               std::to_string(err) + "): " +
               (again == 0 ? "every destination of the protocol is queued" : "rule left out"));
    }
  }
}

void destinations_clear() {
  if (!g_active.load()) return;
  std::lock_guard g(g_m);
  std::string text;
  for (DestinationSet s : kSets)
    text += "flush set ip " + std::string(nft_table()) + " " + destination_set_name(s) + "\n";
  if (nft_run(text) != 0) log_line("emptying the destination sets failed");
  g_any_everything = false;
}

}  // namespace platform::kern::linux_backend
