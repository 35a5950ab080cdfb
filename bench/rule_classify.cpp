// Per-packet classification cost: session extraction plus black/white matching of a mixed
// packet set, with 100 and with 10,000 white rules, through the rule index and through the
// plain in-order walk. Prints the cost ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchmarkUsage.h"
#include "Brevant/Brevant.h"
#include "Brevant/Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an IPv4 packet with a 20-byte header and no options. 0x45 gives version 4 and a 5-word
// header, and the total length at byte 2 counts header plus payload. TTL goes at byte 8, the
// protocol at byte 9, and the addresses at bytes 12 and 16.
Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload) {
  Bytes p(20 + payload.size(), 0);
  p[0] = 0x45;
  brevant::write_be16(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  brevant::write_be32(p.data() + 12, src);
  brevant::write_be32(p.data() + 16, dst);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  // Runs after the payload copy so the checksums are computed over the final bytes.
  brevant::update_checksums(p);
  return p;
}

// Wraps data in an 8-byte UDP header with source port 40000 and length 8 + data size; for example,
// 64 bytes of data give 72.
Bytes udp(uint32_t dst, uint16_t port, Bytes data) {
  Bytes u(8, 0);
  brevant::write_be16(u.data(), 40000);
  brevant::write_be16(u.data() + 2, port);
  brevant::write_be16(u.data() + 4, static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  return ipv4(0x0A000002, dst, 17, u);
}

// Builds a DNS query: a 12-byte header, then the name as length-prefixed labels. For
// login.game.example the loop emits 5 login, 4 game, 7 example.
Bytes dns_query(const std::string& name) {
  Bytes m = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The leading zero ends the label sequence; the four bytes after it are the question's type and
  // class fields.
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

// Returns 35 packets in all: one UDP and one TCP packet for each i in 0..15, then two DNS queries
// and one packet of protocol 1.
std::vector<Bytes> packet_mix() {
  std::vector<Bytes> mix;
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t dst = 0xCB007100 + i;  // 203.0.113.x, some of them learned
    // Destination ports 27000 + i run from 27000 to 27015, exactly the game rule's port range, so
    // any of these 16 packets can match that rule.
    mix.push_back(udp(dst, static_cast<uint16_t>(27000 + i), Bytes(64, 1)));
    Bytes tcp(20, 0);
    brevant::write_be16(tcp.data(), 40001);
    brevant::write_be16(tcp.data() + 2, 443);
    // Sets the TCP data offset to 5 words, the 20 bytes of this option-less header.
    tcp[12] = 0x50;
    mix.push_back(ipv4(0x0A000002, 0xC6336400 + i, 6, tcp));
  }
  mix.push_back(udp(0xC6120001, 53, dns_query("login.game.example")));
  mix.push_back(udp(0xC6120001, 53, dns_query("www.other.example")));
  mix.push_back(ipv4(0x0A000002, 0x08080808, 1, Bytes{8, 0, 0, 0, 0, 1, 0, 1}));
  return mix;
}

// Rules that mostly miss the mix, so matching walks far down the list; the last-tried
// rule matches the game's UDP port range.
brevant::RuleSet rules_of(size_t count) {
  brevant::RuleSet rules;
  auto game = brevant::init_all_matched_traffic_rule();
  game.protocol = brevant::kProtoUDP;
  game.port_low = 27000;
  game.port_high = 27015;
  brevant::add_white_rule(rules, game);
  // Adds count - 1 filler rules after the game rule, so count is the total number of white rules;
  // for example, 100 gives 1 + 99.
  for (size_t i = 1; i < count; ++i) {
    auto r = brevant::init_all_matched_traffic_rule();
    // Rotates three rule shapes: a domain when i % 3 is 0, a 256-address range when it is 1, and
    // one TCP port with one area when it is 2. For example, i = 4 gives the range 0x64000400 to
    // 0x640004FF, and i = 5 gives TCP port 1005 in area 5.
    switch (i % 3) {
      case 0:
        r.domain = "svc" + std::to_string(i) + ".example";
        break;
      case 1:
        r.range = {0x64000000u + static_cast<uint32_t>(i) * 256,
                   0x64000000u + static_cast<uint32_t>(i) * 256 + 255};
        break;
      default:
        r.protocol = brevant::kProtoTCP;
        // i % 60000 keeps 1000 + i within uint16_t; at 10,000 rules the highest port is 10999.
        r.port_low = r.port_high = static_cast<uint16_t>(1000 + i % 60000);
        r.areas = {static_cast<uint16_t>(i % 500)};
    }
    brevant::add_white_rule(rules, r);
  }
  // Adds one black rule on a name that neither the DNS queries nor the domain table uses.
  auto black = brevant::init_all_matched_traffic_rule();
  black.domain = "blocked.example";
  brevant::add_black_rule(rules, black);
  return rules;
}

// kIndexed picks at compile time between the rule set's own match calls and first_match_walk over
// its black and white lists. Both variants share the same rules, packets and domain table.
template <bool kIndexed>
void classify(benchmark::State& state) {
  const auto rules = rules_of(static_cast<size_t>(state.range(0)));
  const auto mix = packet_mix();
  brevant::DomainTable domains;
  // Records a name for the even offsets 0, 2, ..., 14, so 8 of the 16 UDP destinations get a
  // learned domain.
  for (uint32_t i = 0; i < 16; i += 2) domains.record(0xCB007100 + i, "eu.game.example");
  size_t white = 0;
  for (auto _ : state) {
    for (const Bytes& p : mix) {
      brevant::ip_session_info s;
      // Session extraction is inside the timed loop, so its cost is part of each packet's figure.
      brevant::get_ip_session_info(&domains, s, p, brevant::kDirectionOutgoing);
      brevant::traffic_rule matched;
      if constexpr (kIndexed) {
        // Black is checked first; a packet counts as white only when no black rule matches and a
        // white rule does.
        if (!brevant::is_session_match_black_rule(rules, s, &matched) &&
            brevant::is_session_match_white_rule(rules, s, &matched))
          ++white;
      } else {
        if (!brevant::first_match_walk(rules.black_rules(), s, &matched) &&
            brevant::first_match_walk(rules.white_rules(), s, &matched))
          ++white;
      }
    }
  }
  // Passing the count to DoNotOptimize keeps the matching calls from being removed as unused.
  benchmark::DoNotOptimize(white);
  // Items are packets: iterations times the 35 packets of the mix.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}
void BM_Classify(benchmark::State& state) { classify<true>(state); }
// The in-order walk over every rule, which the index replaces.
void BM_ClassifyWalk(benchmark::State& state) { classify<false>(state); }
// main looks results up by the names these produce, such as BM_Classify/100, so the argument
// values and those strings must change together.
BENCHMARK(BM_Classify)->Arg(100)->Arg(10000);
BENCHMARK(BM_ClassifyWalk)->Arg(100)->Arg(10000);

// Keeps the time per iteration of each run so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by run name; a later run with the same name replaces the earlier value.
  std::map<std::string, double> per_iteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Runs with no iterations are skipped, so no zero reaches the ratios.
    for (const Run& r : runs)
      if (r.iterations > 0) per_iteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    // Forwarding to the base class keeps the usual console output.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: rule_classify [--benchmark_...]\n"
      "Per-packet rule matching with 100 and 10,000 rules; prints the cost ratios.\n";
  if (int rc = cli::initBenchmark(&argc, argv, kUsage); rc >= 0) return rc;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints the 10,000-to-100 rule cost for one benchmark. Every iteration covers the same 35
  // packets, so the per-iteration ratio equals the per-packet one; for example, 2.0 us at 100
  // rules and 3.0 us at 10,000 print 1.5x. Nothing is printed if either run is absent or the small
  // time is zero.
  auto ratio = [&](const char* name, const char* what) {
    auto small = reporter.per_iteration.find(std::string(name) + "/100");
    auto large = reporter.per_iteration.find(std::string(name) + "/10000");
    if (small != reporter.per_iteration.end() && large != reporter.per_iteration.end() &&
        small->second > 0)
      std::printf("rule_classify: %s: 10000 rules cost %.1fx of 100 rules per packet\n", what,
                  large->second / small->second);
  };
  ratio("BM_Classify", "index");
  ratio("BM_ClassifyWalk", "plain walk");
  // Prints walk time over index time at 10,000 rules; for example, 90 us against 3 us prints
  // 30.0x.
  auto indexed = reporter.per_iteration.find("BM_Classify/10000");
  auto walked = reporter.per_iteration.find("BM_ClassifyWalk/10000");
  if (indexed != reporter.per_iteration.end() && walked != reporter.per_iteration.end() &&
      indexed->second > 0)
    std::printf("rule_classify: at 10000 rules the index is %.1fx faster than the walk\n",
                walked->second / indexed->second);
  // Shutdown comes only after the reporter's figures have been read.
  benchmark::Shutdown();
  return 0;
}
