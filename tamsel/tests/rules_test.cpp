// Rule language, list orders, matchers and DNS rules.
#include "../src/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tamsel/tamsel.h"

namespace tamsel::testing {
namespace {

// Attaches the simulated filter after the base fixture's setup, so every test starts with the
// lists in place.
class RulesTest : public SimFilter {
 protected:
  void SetUp() override {
    SimFilter::SetUp();
    Attach();
  }
  // Passes the rule text without its terminating NUL.
  int Black(const std::string& text) {
    return SetOpt(abi::KCTL_ADD_BLACK_RULE, text.data(), text.size());
  }
};

// Returns the address in network byte order. Text that inet_pton cannot parse leaves the zeroed
// address, so the result is 0.
uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Ports are stored in network byte order, and the local port is always 40000. A null proc leaves
// procname zeroed.
abi::ippacket_desc_s desc(const char* proc, const char* addr, uint16_t port, uint16_t proto) {
  abi::ippacket_desc_s d{};
  if (proc) std::strcpy(d.procname, proc);
  d.ip = ip(addr);
  d.remote_port = htons(port);
  d.local_port = htons(40000);
  d.protocol = proto;
  return d;
}

// One row of the parse table. A proto of 65535 stands for any protocol, as the "*|*|*|*" row
// shows.
struct ParseCase {
  const char* text;
  int result;
  // Expected entry when result is 0 and an address rule comes out.
  const char* proc;
  uint8_t from[4], to[4];
  uint8_t octets;
  uint16_t pfrom, pto, proto;
};

// Parsing rules shown by the rows: "010" is read as octal 8, leading empty fields are skipped, a
// fifth field is ignored, and empty address parts are skipped. A wildcard start makes the text
// after '-' unused. "08" and a one-sided range are rejected. A procname of 24 characters gives
// E2BIG, while 23 characters is accepted.
TEST_F(RulesTest, ParseTable) {
  const ParseCase cases[] = {
      {"*|*|*|*", 0, "*", {0, 0, 0, 0}, {255, 255, 255, 255}, 4, 0, 65535, 65535},
      {"game|10.1.*|*|udp", 0, "game", {10, 1, 0, 0}, {10, 1, 0, 0}, 2, 0, 65535, 17},
      {"game|10.0.0.1-10.0.0.9|8000-8010|TCP",
       0,
       "game",
       {10, 0, 0, 1},
       {10, 0, 0, 9},
       4,
       8000,
       8010,
       6},
      {"game|010.1.2.3|80|tcp", 0, "game", {8, 1, 2, 3}, {8, 1, 2, 3}, 4, 80, 80, 6},
      {"||game|1.2.3.4|80|tcp", 0, "game", {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 80, 80, 6},
      {"game|1.2.3.5|80|tcp|fifth", 0, "game", {1, 2, 3, 5}, {1, 2, 3, 5}, 4, 80, 80, 6},
      {"game|*.7|53|Udp", 0, "game", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 53, 53, 17},
      {"game|1..2.3.4|1|IcMp", 0, "game", {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 1, 1, 1},
      {"game|1.2.3.4-9|80|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.*-1.2.3.4|80|tcp", 0, "game", {1, 2, 0, 0}, {1, 2, 0, 0}, 2, 80, 80, 6},
      {"game|10.1|80|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4|90-80|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4|80|sctp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4|8x|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4|70000|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4|80-|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4|80", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.4", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1.2.3.08|80|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"game|1234567890123456|80|tcp", EINVAL, nullptr, {}, {}, 0, 0, 0, 0},
      {"abcdefghijklmnopqrstuvwx|1.2.3.4|80|tcp", E2BIG, nullptr, {}, {}, 0, 0, 0, 0},
      {"|||", E2BIG, nullptr, {}, {}, 0, 0, 0, 0},
      {"abcdefghijklmnopqrstuvw|1.2.3.4|80|tcp",
       0,
       "abcdefghijklmnopqrstuvw",
       {1, 2, 3, 4},
       {1, 2, 3, 4},
       4,
       80,
       80,
       6},
  };
  // A refused rule must leave the list size unchanged. An accepted rule is read from front(),
  // where the newest black entry appears. Black entries always carry offset 0 and level 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto before = black_rules_snapshot().size();
    ASSERT_EQ(Black(c.text), c.result);
    auto rules = black_rules_snapshot();
    if (c.result != 0) {
      EXPECT_EQ(rules.size(), before);
      continue;
    }
    ASSERT_EQ(rules.size(), before + 1);
    const rule_entry& r = rules.front();
    EXPECT_STREQ(r.procname, c.proc);
    EXPECT_EQ(0, std::memcmp(r.from, c.from, 4));
    EXPECT_EQ(0, std::memcmp(r.to, c.to, 4));
    EXPECT_EQ(r.octets, c.octets);
    EXPECT_EQ(r.port_from, c.pfrom);
    EXPECT_EQ(r.port_to, c.pto);
    EXPECT_EQ(r.protocol, c.proto);
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.level, 0);
  }
  // The too-long procname in the table is also reported in the log.
  EXPECT_TRUE(HasLog("+ Procname (abcdefghijklmnopqrstuvwx) too long"));
}

// The snapshot is sorted by ascending offset, and among equal offsets the later-added rule comes
// first (c before a). Only the same text with the same offset and level counts as a duplicate.
// Level 300 is stored as 300&0xff=44, which makes a new entry. Enabled names also come newest
// first.
TEST_F(RulesTest, WhiteOrderDuplicatesAndLog) {
  ASSERT_EQ(AddWhite("a|1.1.1.1|1|tcp", 3, 0), 0);
  ASSERT_EQ(AddWhite("b|1.1.1.1|1|tcp", 1, 0), 0);
  ASSERT_EQ(AddWhite("c|1.1.1.1|1|tcp", 3, 0), 0);
  sim::clear_log();
  ASSERT_EQ(AddWhite("c|1.1.1.1|1|tcp", 3, 0), 0);  // duplicate: nothing, no line
  EXPECT_TRUE(sim::log_lines().empty());
  ASSERT_EQ(AddWhite("c|1.1.1.1|1|tcp", 3, 300), 0);  // another level: a new entry, level 44
  auto w = white_rules_snapshot();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_STREQ(w[0].procname, "b");
  EXPECT_STREQ(w[1].procname, "c");
  EXPECT_EQ(w[1].level, 300 & 0xff);
  EXPECT_STREQ(w[2].procname, "c");
  EXPECT_STREQ(w[3].procname, "a");
  EXPECT_TRUE(
      HasLog("cn.pelmoor.tamsel W+ [3/44] [c] [1.1.1.1-1.1.1.1 4] [1-1] TCP {c|1.1.1.1|1|tcp}"));
  ASSERT_EQ(Black("x|2.0.0.0-2.0.0.9|*|*"), 0);
  ASSERT_EQ(Black("x|2.0.0.0-2.0.0.9|*|*"), 0);
  ASSERT_EQ(Black("y|3.*|*|*"), 0);
  EXPECT_EQ(black_rules_snapshot().size(), 2u);
  // The duplicate black rule adds nothing, so y becomes the second entry with index=1.
  EXPECT_TRUE(HasLog("B+ [y] [3.0.0.0 - 3.0.0.0  1] [0 - 65535] ALL {y|3.*|*|*}  index=1"));
  auto names = enabled_procnames_snapshot();
  EXPECT_EQ(names, (std::vector<std::string>{"c", "b", "a"}));
}

// Rows show that procnames match regardless of case. A two-octet rule covers 10.1.x.x. A range is
// compared on the whole address, not octet by octet. A port just past the range fails, and a null
// process only meets "*" rules.
TEST_F(RulesTest, WhiteMatching) {
  ASSERT_EQ(AddWhite("game|10.1.*|*|udp", 2, 5), 0);
  ASSERT_EQ(AddWhite("game|10.0.5.0-10.1.0.255|1000-2000|tcp", 4, 1), 0);
  ASSERT_EQ(AddWhite("*|9.9.9.9|53|udp", 6, 0), 0);
  struct Case {
    const char* proc;
    const char* addr;
    uint16_t port, proto;
    int match;
    uint8_t offset;
  } cases[] = {
      {"game", "10.1.7.9", 9, 17, 1, 2},
      {"GAME", "10.1.7.9", 9, 17, 1, 2},
      {"game", "10.2.0.1", 9, 17, 0, 0},
      {"game", "10.1.7.9", 9, 6, 0, 0},
      {"game", "10.0.5.0", 1000, 6, 1, 4},
      {"game", "10.1.0.255", 2000, 6, 1, 4},
      {"game", "10.0.2.1", 1500, 6, 0, 0},  // outside the range, though octet 2 lies in 0..1
      {"game", "10.1.1.0", 1500, 6, 0, 0},
      {"game", "10.0.9.9", 2001, 6, 0, 0},
      {"other", "10.1.7.9", 9, 17, 0, 0},
      {nullptr, "10.1.7.9", 9, 17, 0, 0},  // no process: only "*" rules
      {nullptr, "9.9.9.9", 53, 17, 1, 6},
      {"any", "9.9.9.9", 53, 17, 1, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.proc ? c.proc : "-") + " " + c.addr);
    auto d = desc(c.proc, c.addr, c.port, c.proto);
    // offset starts at 99 so that a match which failed to write it would show up. It is checked
    // only when a match is expected.
    uint8_t offset = 99, level = 99;
    char text[64] = "";
    EXPECT_EQ(intercept_ippacket_match_white_list(&d, &offset, &level, text), c.match);
    if (c.match) {
      EXPECT_EQ(offset, c.offset);
    }
  }
}

// The ICMP rule with ports 1-2 misses a packet with port 0, while a "*" port and "*" protocol rule
// matches ICMP with port 0. A null process still meets the game range rule here, unlike the white
// list.
TEST_F(RulesTest, BlackMatching) {
  ASSERT_EQ(Black("game|10.0.5.0-10.1.0.255|*|*"), 0);
  ASSERT_EQ(Black("*|8.8.8.8|53|udp"), 0);
  ASSERT_EQ(Black("ping|7.7.7.7|1-2|icmp"), 0);
  struct Case {
    const char* proc;
    const char* addr;
    uint16_t port, proto;
    int match;
  } cases[] = {
      {"game", "10.0.2.1", 1, 6, 0},    {"game", "10.0.200.1", 1, 6, 1},
      {"Game", "10.1.0.3", 1, 17, 1},   {"other", "10.0.200.1", 1, 6, 0},
      {nullptr, "10.0.200.1", 1, 6, 1}, {"x", "8.8.8.8", 53, 17, 1},
      {"x", "8.8.8.8", 53, 6, 0},       {"ping", "7.7.7.7", 0, 1, 0},
      {"game", "10.0.200.1", 0, 1, 1},
  };
  for (auto& c : cases) {
    auto d = desc(c.proc, c.addr, c.port, c.proto);
    EXPECT_EQ(intercept_ippacket_match_black_list(&d), c.match)
        << (c.proc ? c.proc : "-") << " " << c.addr;
  }
}

// Names are kept in lower case, and a name already enabled is not added a second time. Adding a
// black procname removes the name from the enabled ones.
TEST_F(RulesTest, ProcessNames) {
  ASSERT_EQ(AddWhite("TslGame|1.2.3.4|1|tcp"), 0);
  ASSERT_EQ(AddWhite("tslgame|1.2.3.5|1|tcp"), 0);  // covered: not added again
  EXPECT_EQ(enabled_procnames_snapshot().size(), 1u);
  EXPECT_TRUE(enabled_procname_exist("tslgame"));
  EXPECT_FALSE(enabled_procname_exist("tslgamex"));
  ASSERT_EQ(SetOpt(abi::KCTL_ADD_BLACK_PROCNAME, "TSLGAME"), 0);
  EXPECT_FALSE(enabled_procname_exist("tslgame"));
  // A process with a name of 24 characters or more only matches "*".
  std::string longname(24, 'q');
  // 23 characters is the longest procname a rule can hold, so a process name of 24 q's can never
  // equal it.
  ASSERT_EQ(AddWhite(std::string(23, 'q') + "|1.2.3.4|1|tcp"), 0);
  EXPECT_FALSE(enabled_procname_exist(longname.c_str()));
  ASSERT_EQ(AddWhite("*|1.2.3.4|1|tcp"), 0);
  EXPECT_TRUE(enabled_procname_exist(longname.c_str()));
  EXPECT_FALSE(enabled_procname_exist("tslgame"));  // black still wins
}

// With "*" listed the enabled list keeps no other name, yet every name some list or rule gives
// is still one an owner lookup must find by name.
TEST_F(RulesTest, NamesAnOwnerLookupLooksFor) {
  // Sources of names here: white rules, a domain rule that is still pending, black rules and the
  // black procname list. The "*" rules make the enabled list collapse to "*".
  ASSERT_EQ(AddWhite("*|203.0.113.54|53|udp"), 0);
  ASSERT_EQ(AddWhite("TslGame|203.0.113.10|*|*"), 0);
  ASSERT_EQ(AddWhite("loader|game.example.test|*|udp"), 0);
  ASSERT_EQ(Black("blocked|1.2.3.4|*|*"), 0);
  ASSERT_EQ(Black("*|1.2.3.5|*|*"), 0);
  ASSERT_EQ(SetOpt(abi::KCTL_ADD_BLACK_PROCNAME, "browser"), 0);
  EXPECT_EQ(enabled_procnames_snapshot(), std::vector<std::string>{"*"});
  auto names = named_procnames_snapshot();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"*", "blocked", "browser", "loader", "tslgame"}));
  // The rules' own names leave with the rules.
  rule_lists_clear();
  names = named_procnames_snapshot();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"*", "browser", "loader"}));
}

// Each white rule's destinations reach the host's observer as it is added, and the clearing of
// the lists with null.
TEST_F(RulesTest, WhiteDestinationsReachTheObserver) {
  // seen is static so that the capture-less lambda can use it and still convert to a plain
  // function.
  static std::vector<std::string> seen;
  seen.clear();
  set_white_rule_observer([](const WhiteDestination* d) {
    char line[96];
    if (d)
      std::snprintf(line, sizeof line, "%08x-%08x %u-%u %u", d->first, d->last, d->port_from,
                    d->port_to, d->protocol);
    seen.push_back(d ? line : "cleared");
  });
  ASSERT_EQ(AddWhite("game|203.0.113.10|7000|udp"), 0);
  ASSERT_EQ(AddWhite("game|10.1.*|*|*"), 0);
  ASSERT_EQ(AddWhite("*|*|*|tcp"), 0);
  ASSERT_EQ(AddWhite("game|203.0.113.10|7000|udp"), 0);    // a duplicate tells nothing
  ASSERT_EQ(AddWhite("game|game.example.test|*|udp"), 0);  // no address yet
  ASSERT_EQ(Black("game|203.0.113.11|*|*"), 0);            // black rules admit nothing
  rule_lists_clear();
  set_white_rule_observer(nullptr);
  // Addresses are printed in host order. A "*" address gives 00000000-ffffffff, 10.1.* gives
  // 0a010000-0a01ffff, and a "*" protocol gives 65535. The duplicate, the domain rule and the
  // black rule produce no call. The clear passes null, which shows as "cleared".
  EXPECT_EQ(seen, (std::vector<std::string>{"cb00710a-cb00710a 7000-7000 17",
                                            "0a010000-0a01ffff 0-65535 65535",
                                            "00000000-ffffffff 0-65535 6", "cleared"}));
}

// A rule with a domain name is held back from the white list until answers give it addresses. It
// is counted in unanalyzed_domains and logged with a leading "_".
TEST_F(RulesTest, DomainRulesWaitForAnswers) {
  ASSERT_EQ(AddWhite("game|game.example.test|*|udp", 2, 1), 0);
  EXPECT_TRUE(white_rules_snapshot().empty());
  EXPECT_EQ(tamsel_stats().unanalyzed_domains, 1u);
  EXPECT_TRUE(
      HasLog("_W+ [2/1] [game] [game.example.test] [*|udp] {game|game.example.test|*|udp}"));
  std::string many = "game|";
  // Seventeen labels plus "b" is more labels than allowed, so the rule is refused with E2BIG.
  for (int i = 0; i < 17; ++i) many += "a.";
  many += "b|*|udp";
  EXPECT_EQ(AddWhite(many), E2BIG);
  // An address field over 63 characters is refused before any label is looked at.
  EXPECT_EQ(AddWhite("game|" + std::string(64, 'a') + ".test|*|udp"), EINVAL);
  // A field of 70 characters is refused as too big even though the text has only three fields.
  // unanalyzed_domains stays at 1 because refused rules add nothing.
  EXPECT_EQ(Black("game|x.test|" + std::string(70, '1')), E2BIG);
  EXPECT_EQ(tamsel_stats().unanalyzed_domains, 1u);
}

TEST_F(RulesTest, DnsRulesAndLabelWalk) {
  auto dns = [&](const char* server, const std::string& domains) {
    abi::dns_rule_config c{};
    std::strcpy(c.server, server);
    std::strncpy(c.domains, domains.c_str(), sizeof c.domains - 1);
    return SetOpt(abi::KCTL_SET_DNS_RULE_FOR_SRV, &c, sizeof c);
  };
  // Blank text or text of only dots is EINVAL. A 64-character label or 17 labels is E2BIG.
  EXPECT_EQ(dns("9.9.9.9", "  \t"), EINVAL);
  EXPECT_EQ(dns("9.9.9.9", "..."), EINVAL);
  EXPECT_EQ(dns("9.9.9.9", std::string(64, 'a') + ".test"), E2BIG);
  std::string deep;
  for (int i = 0; i < 17; ++i) deep += "a.";
  EXPECT_EQ(dns("9.9.9.9", deep), E2BIG);
  // Leading blanks are skipped and only the first word is used as the domain.
  ASSERT_EQ(dns("9.9.9.9", " \t*.example.test ignored words"), 0);
  ASSERT_EQ(dns("8.8.4.4", "plain.test"), 0);
  EXPECT_TRUE(HasLog("+D [*.example.test]  [9.9.9.9]"));
  struct Case {
    const char* name;
    const char* server;  // nullptr: none
  } cases[] = {
      {"example.test", "9.9.9.9"},     {"a.example.test", "9.9.9.9"},
      {"b.a.example.test", "9.9.9.9"}, {"EXAMPLE.Test", "9.9.9.9"},
      {"other.test", nullptr},         {"plain.test", "8.8.4.4"},
      {"x.plain.test", nullptr},       {"test", nullptr},
  };
  // "*.example.test" matches the base name and any deeper name, regardless of case. "plain.test"
  // matches only itself. No match returns 0, and a match returns the server address in network
  // byte order.
  for (auto& c : cases) {
    dns_labels l;
    ASSERT_EQ(split_labels(c.name, std::strlen(c.name), &l), 0);
    EXPECT_EQ(find_dns_lookup_using_server(l), c.server ? ip(c.server) : 0u) << c.name;
  }
}

// convert_address returns how many octets it filled. A '*' ends the parse and keeps the octets
// before it, so "*.7" gives 0. Extra parts after four are ignored, and 256 leaves 0 in its byte.
// Hex, fewer than four parts without '*', empty text, signs and letters return -1.
TEST_F(RulesTest, AddressConversion) {
  struct Case {
    const char* part;
    int octets;
    uint8_t a[4];
  } cases[] = {
      {"1.2.3.4", 4, {1, 2, 3, 4}},
      {"0x0a.1.2.3", -1, {}},
      {"010.8.9.0", 4, {8, 8, 9, 0}},
      {"10.1.*", 2, {10, 1, 0, 0}},
      {"*.7", 0, {}},
      {"10.1", -1, {}},
      {"1.2.3.4.5", 4, {1, 2, 3, 4}},
      {"256.1.1.1", 4, {0, 1, 1, 1}},
      {"", -1, {}},
      {"1.2.3.-4", -1, {}},
      {"a.b.c", -1, {}},
  };
  for (auto& c : cases) {
    uint8_t out[4];
    int n = convert_address(c.part, out);
    EXPECT_EQ(n, c.octets) << c.part;
    if (n > 0) {
      EXPECT_EQ(0, std::memcmp(out, c.a, static_cast<size_t>(n))) << c.part;
    }
  }
}

}  // namespace
}  // namespace tamsel::testing
