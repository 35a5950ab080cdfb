// Rule language and rule lists.
#include "rules.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tamsel/tamsel.h"

namespace tamsel {

namespace {

// A rule whose address field is a domain name, held until that name is seen. labels holds the name
// reversed by split_labels, and rest holds the fields that follow the domain.
struct pending_domain_entry {
  char procname[24];
  char rest[64];
  uint8_t kind;
  uint8_t offset;
  uint8_t level;
  char text[64];
  dns_labels labels;
};

// Lookups of names that match labels go to server; the value is stored and printed byte by byte as
// a dotted address.
struct dns_rule_entry {
  uint32_t server;
  dns_labels labels;
};

// Every field that makes two rules duplicates (the text is not one of them), as bytes.
struct RuleKey {
  // rule_key fills this with the name field followed by 17 bytes of numbers (4+4+1+2+2+2+1+1).
  std::array<char, 41> bytes;
  bool operator==(const RuleKey&) const = default;
};
struct RuleKeyHash {
  // Hashes all bytes, zero padding included, so equal keys always hash equally.
  size_t operator()(const RuleKey& k) const {
    return std::hash<std::string_view>()(std::string_view(k.bytes.data(), k.bytes.size()));
  }
};

// The white list is kept as one bucket per path offset, walked in offset order, so that an
// insert goes to the front of its bucket instead of walking past every lower offset.
std::array<std::deque<rule_entry>, abi::kPathOffsetCount> white_rule_list;
// Total across all buckets, kept beside them so that the limit test and the count need no walk.
size_t white_rule_total = 0;
std::deque<rule_entry> black_rule_list;
// Keys of the entries of each list, so that the duplicate test does not walk thousands of rules.
std::unordered_set<RuleKey, RuleKeyHash> white_rule_keys;
std::unordered_set<RuleKey, RuleKeyHash> black_rule_keys;

// A process-name list in its order (newest first) with its names in lower case beside it, so
// that "is this name covered" is one lookup: an entry "*" covers every name.
struct NameList {
  // Newest first, because name_add inserts at the front.
  std::deque<std::string> order;  // names of at most 23 characters
  // Lower-case copies of every name except "*".
  std::unordered_set<std::string> lowered;
  // Set once "*" is added. From then on name_covered returns true without a lookup, so no further
  // name is added.
  bool star = false;
};
NameList enabled_procname_list;
NameList black_procname_list;

// Called with each added white rule's destination range, and with null when the rule lists are
// cleared. It is loaded atomically, so setting it needs no mutex.
std::atomic<WhiteRuleObserver> white_rule_observer{nullptr};
// The names white and black rules give (not "*"), each once, in lower case: the enabled list
// keeps no name beside "*", yet a process a rule names must still be known by its name. Under the
// white rule list's mutex (black rules' names too).
std::unordered_set<std::string> rule_procnames;
// Entries from kalloc owned by the list, newest first, under lock_mutext_unanalyzed_domain_list.
std::list<pending_domain_entry*> unanalyzed_domain_list;
// Entries from kalloc owned by the list, newest first, under lock_mutext_dns_rule_list; lookups
// take the first match.
std::list<dns_rule_entry*> dns_rule_list;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most max bytes ignoring ASCII case and returns true at a shared terminator. Passing
// the length plus one also compares the terminator, so "tcp" against "tcpx" fails at the fourth
// byte.
bool equal_nocase(const char* a, const char* b, size_t max) {
  for (size_t i = 0; i < max; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// Token reader: separators at the start are skipped, runs count as one.
struct Tokens {
  // After the last token is read, p rests on the separator or terminator that ended it.
  const char* p;
  char sep;
  // Next token as [begin, end), false when none is left.
  bool next(const char** b, const char** e) {
    while (*p == sep) ++p;
    if (!*p) return false;
    *b = p;
    while (*p && *p != sep) ++p;
    *e = p;
    return true;
  }
};

// Integer in automatic base (0x hex, leading 0 octal) that must consume the whole text.
bool read_number(const char* b, const char* e, uint32_t* out) {
  // Examples: "0x1F" gives 31, "010" is octal and gives 8, "09" fails because 9 is not below 8,
  // and "0x" alone fails.
  if (b == e) return false;
  uint32_t base = 10;
  if (e - b > 1 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    base = 16;
    b += 2;
    if (b == e) return false;
  } else if (b[0] == '0') {
    base = 8;
  }
  uint64_t v = 0;
  for (const char* p = b; p < e; ++p) {
    uint32_t d;
    if (*p >= '0' && *p <= '9')
      d = static_cast<uint32_t>(*p - '0');
    else if (lower(*p) >= 'a' && lower(*p) <= 'f')
      d = static_cast<uint32_t>(lower(*p) - 'a' + 10);
    else
      return false;
    if (d >= base) return false;
    v = v * base + d;
    // Stops as soon as the value passes 32 bits, so the 64-bit accumulator cannot overflow.
    if (v > 0xffffffffull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Packs the first octets bytes as a big-endian number and zeroes the rest: {10,1,2,3} with octets
// 2 gives 0x0A010000.
uint32_t address_number(const uint8_t* a, int octets) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | (i < octets ? a[i] : 0);
  return v;
}

// Builds the duplicate key from the fields in a fixed order. rule_text is left out, so two rules
// that differ only in text are duplicates.
RuleKey rule_key(const rule_entry& r) {
  RuleKey k{};
  char* p = k.bytes.data();
  // Only the name's own bytes: what follows its end is left zero.
  std::memcpy(p, r.procname, strnlen(r.procname, sizeof r.procname));
  p += sizeof r.procname;
  auto put = [&p](const void* v, size_t n) {
    std::memcpy(p, v, n);
    p += n;
  };
  put(r.from, 4);
  put(r.to, 4);
  put(&r.octets, 1);
  put(&r.port_from, 2);
  put(&r.port_to, 2);
  put(&r.protocol, 2);
  put(&r.offset, 1);
  put(&r.level, 1);
  return k;
}

std::string lowered(const char* name) {
  // Cut to 23 characters, the most an entry keeps.
  std::string n(name, strnlen(name, 23));
  for (char& c : n) c = lower(c);
  return n;
}

bool name_covered(const NameList& l, const char* name) {
  if (l.star) return true;
  // A name of 24 characters or more equals no entry: entries have at most 23.
  if (strnlen(name, 24) > 23) return false;
  return l.lowered.count(lowered(name)) != 0;
}

// 0 when the name is covered already or added; ENOSPC when the list is full.
errno_t name_add(NameList& l, const char* name, size_t cap) {
  // A name that is already covered, including by "*", succeeds without using a slot.
  if (name_covered(l, name)) return 0;
  if (l.order.size() >= cap) return ENOSPC;
  l.order.emplace_front(name, strnlen(name, 23));
  // Tests the stored copy, so "*" counts only when it is the whole name.
  if (l.order.front() == "*")
    l.star = true;
  else
    l.lowered.insert(lowered(name));
  return 0;
}

void name_clear(NameList& l) {
  l.order.clear();
  l.lowered.clear();
  l.star = false;
}

// The address test of both matchers: the rule's counted octets read as one number, missing
// low octets 0. (Octet by octet admitted addresses outside ranges that span octets.)
bool address_in_rule(const rule_entry& r, uint32_t ip_net) {
  uint8_t a[4];
  // ip_net is in network order, so its bytes in memory are the address octets in order.
  std::memcpy(a, &ip_net, 4);
  uint32_t v = address_number(a, r.octets);
  return v >= address_number(r.from, r.octets) && v <= address_number(r.to, r.octets);
}

errno_t add_to_white_rule_list(const rule_entry& r) {
  if (r.offset >= abi::kPathOffsetCount) return EINVAL;
  // The name first: a rule whose name finds no room is not added at all. (A duplicate's name is
  // there already.)
  errno_t e = enabled_procname_add(r.procname);
  if (e) return e;
  {
    MutexHold hold(lock_mutext_white_rule_list);
    RuleKey key = rule_key(r);
    // A duplicate returns success and changes nothing.
    if (white_rule_keys.count(key)) return 0;
    if (white_rule_total >= kMaxWhiteRules) return ENOSPC;
    white_rule_keys.insert(key);
    // Among equal offsets the newest comes first.
    white_rule_list[r.offset].push_front(r);
    ++white_rule_total;
    if (std::strcmp(r.procname, "*") != 0) rule_procnames.insert(lowered(r.procname));
    if (auto observer = white_rule_observer.load()) {
      WhiteDestination d{address_number(r.from, r.octets), address_number(r.to, r.octets),
                         r.port_from, r.port_to, r.protocol};
      // Example: with octets 2 and from 10.1, the range runs from 0x0A010000 to 0x0A01FFFF; with
      // octets 0 the last address is 0xFFFFFFFF.
      if (r.octets < 4) d.last |= 0xffffffffu >> (8 * r.octets);  // every address below the prefix
      observer(&d);
    }
  }
  klog("W+ [%d/%d] [%s] [%d.%d.%d.%d-%d.%d.%d.%d %d] [%d-%d] %s {%s}\n", r.offset, r.level,
       r.procname, r.from[0], r.from[1], r.from[2], r.from[3], r.to[0], r.to[1], r.to[2], r.to[3],
       r.octets, r.port_from, r.port_to, protocol_string(r.protocol), r.text);
  return 0;
}

errno_t add_to_black_rule_list(const rule_entry& r) {
  size_t before;
  {
    MutexHold hold(lock_mutext_black_rule_list);
    RuleKey key = rule_key(r);
    if (black_rule_keys.count(key)) return 0;
    if (black_rule_list.size() >= kMaxBlackRules) return ENOSPC;
    black_rule_keys.insert(key);
    // The size before the insert is logged as the new rule's index.
    before = black_rule_list.size();
    black_rule_list.push_front(r);
  }
  // Taken after the black mutex is released, so the two rule mutexes are not nested here.
  if (std::strcmp(r.procname, "*") != 0) {
    MutexHold hold(lock_mutext_white_rule_list);
    rule_procnames.insert(lowered(r.procname));
  }
  klog("B+ [%s] [%d.%d.%d.%d - %d.%d.%d.%d  %d] [%d - %d] %s {%s}  index=%zu\n", r.procname,
       r.from[0], r.from[1], r.from[2], r.from[3], r.to[0], r.to[1], r.to[2], r.to[3], r.octets,
       r.port_from, r.port_to, protocol_string(r.protocol), r.text, before);
  return 0;
}

// A port part of at most 15 characters, read whole as a decimal number within 16 bits.
bool read_port(const char* b, const char* e, uint16_t* out) {
  // Longer parts are cut to their first 15 characters. Examples: "443" gives 443, while "65536" or
  // "8a" fails.
  if (e - b > 15) e = b + 15;
  if (b == e) return false;
  uint32_t v = 0;
  for (const char* p = b; p < e; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 65535) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// Values at or above PROTO_ANY print as "ALL", and any other number not listed prints as
// "Unknown".
const char* protocol_string(uint16_t protocol) {
  switch (protocol) {
    case 1:
      return "ICMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    default:
      return protocol >= PROTO_ANY ? "ALL" : "Unknown";
  }
}

bool looks_like_domain(const char* text) {
  size_t n = std::strlen(text);
  if (n < 3 || text[0] == '.' || !std::strchr(text, '.')) return false;
  for (size_t i = 0; i < n; ++i)
    if (is_alpha(text[i])) return true;
  return false;
}

// Returns the number of octets read: 4 for a full address, or fewer when a token starts with '*'
// ("10.1.*" gives 2 with out {10,1,0,0}). It returns -1 when the text is a domain, too long, has a
// bad number or has too few parts.
int convert_address(const char* part, uint8_t out[4]) {
  if (std::strlen(part) >= 16 || looks_like_domain(part)) return -1;
  std::memset(out, 0, 4);
  Tokens t{part, '.'};
  const char *b, *e;
  int count = 0;
  while (count < 4 && t.next(&b, &e)) {
    if (*b == '*') return count;
    uint32_t v;
    if (!read_number(b, e, &v)) return -1;
    out[count++] = static_cast<uint8_t>(v & 0xff);
  }
  return count == 4 ? 4 : -1;
}

errno_t split_labels(const char* name, size_t len, dns_labels* out) {
  std::string copy(name, strnlen(name, len));
  out->count = 0;
  Tokens t{copy.c_str(), '.'};
  const char *b, *e;
  // Labels collect here first, so out holds no labels unless the whole split succeeds.
  char tmp[kMaxLabels][kLabelSize];
  int n = 0;
  while (t.next(&b, &e)) {
    if (e - b >= kLabelSize || n >= kMaxLabels) return E2BIG;
    std::memcpy(tmp[n], b, static_cast<size_t>(e - b));
    tmp[n][e - b] = 0;
    ++n;
  }
  if (n == 0) return EINVAL;
  for (int i = 0; i < n; ++i) std::memcpy(out->label[i], tmp[n - 1 - i], kLabelSize);
  out->count = n;
  return 0;
}

// Reverses split_labels: com, example prints as "example.com". Output stops once size is reached.
void join_labels(const dns_labels& l, char* out, size_t size) {
  size_t pos = 0;
  out[0] = 0;
  for (int i = l.count - 1; i >= 0 && pos + 1 < size; --i) {
    int w = std::snprintf(out + pos, size - pos, "%s%s", l.label[i], i ? "." : "");
    if (w < 0) break;
    pos += static_cast<size_t>(w);
  }
}

// Compares from the top-level label down. A '*' label matches any single label, and as the rule's
// last label it matches any remainder. For example, rule "*.example.com" matches "a.b.example.com"
// and "example.com" itself, but not "example.org".
bool labels_match(const dns_labels& rule, const dns_labels& name) {
  int i = 0;
  for (; i < rule.count && i < name.count; ++i) {
    // Only the first character is checked, so any label starting with '*' acts as a wildcard.
    if (rule.label[i][0] == '*') {
      if (i == rule.count - 1) return true;
      continue;
    }
    if (!equal_nocase(rule.label[i], name.label[i], kLabelSize)) return false;
  }
  if (i == rule.count && i == name.count) return true;
  // The name ended first: "*" as the rule's next and last label covers the name itself.
  return i == name.count && i == rule.count - 1 && rule.label[i][0] == '*';
}

errno_t add_rule(int kind, int32_t offset, int32_t level, const char* text, const char* stored) {
  if (offset < 0 || offset >= abi::kPathOffsetCount) return EINVAL;
  Tokens t{text, '|'};
  const char *fb[4], *fe[4];
  int fields = 0;
  while (fields < 4 && t.next(&fb[fields], &fe[fields])) ++fields;
  rule_entry r{};
  // A name of 23 characters at most always leaves room for the terminator in the zeroed entry.
  if (fields < 1 || fe[0] - fb[0] > 23) {
    std::string name = fields ? std::string(fb[0], fe[0]) : "";
    klog("+ Procname (%s) too long", name.c_str());
    return E2BIG;
  }
  std::memcpy(r.procname, fb[0], static_cast<size_t>(fe[0] - fb[0]));
  if (fields < 2 || fe[1] - fb[1] > 63) return EINVAL;
  std::string address(fb[1], fe[1]);
  // A domain address defers the whole rule with its original text, and the later fields are not
  // checked now.
  if (looks_like_domain(address.c_str()))
    return add_to_unanalyzed_domain_list(kind, offset, level, text);

  size_t dash = address.find('-');
  std::string first = address.substr(0, dash);
  if (first == "*") {
    std::memset(r.to, 255, 4);
    r.octets = 4;
  } else {
    int n = convert_address(first.c_str(), r.from);
    if (n < 0) return EINVAL;
    r.octets = static_cast<uint8_t>(n);
    std::memcpy(r.to, r.from, 4);
    // A '-' upper bound is read only after a complete first address; with fewer octets the range
    // is the prefix alone.
    if (n == 4 && dash != std::string::npos) {
      if (convert_address(address.substr(dash + 1).c_str(), r.to) != 4) return EINVAL;
    }
  }

  if (fields < 3) return EINVAL;
  std::string port(fb[2], fe[2]);
  size_t pd = port.find('-');
  if (port == "*") {
    r.port_from = 0;
    r.port_to = 65535;
  } else {
    const char* pb = port.c_str();
    const char* pe = pd == std::string::npos ? pb + port.size() : pb + pd;
    if (!read_port(pb, pe, &r.port_from)) return EINVAL;
    r.port_to = r.port_from;
    if (pd != std::string::npos && !read_port(pe + 1, pb + port.size(), &r.port_to)) return EINVAL;
    // Reversed ranges such as "90-80" are refused.
    if (r.port_from > r.port_to) return EINVAL;
  }

  if (fields < 4) return EINVAL;
  std::string proto(fb[3], fe[3]);
  // A max of the length plus one also compares the terminator, so "tcpx" and "tc" do not match.
  if (equal_nocase(proto.c_str(), "tcp", 4))
    r.protocol = 6;
  else if (equal_nocase(proto.c_str(), "udp", 4))
    r.protocol = 17;
  else if (equal_nocase(proto.c_str(), "icmp", 5))
    r.protocol = 1;
  else if (proto == "*")
    r.protocol = PROTO_ANY;
  else
    return EINVAL;

  // Black rules keep offset and level at 0 from the zeroed entry.
  if (kind == RULE_KIND_WHITE) {
    r.offset = static_cast<uint8_t>(offset);
    r.level = static_cast<uint8_t>(level & 0xff);
  }
  // When stored is given, it replaces the text that is kept and logged.
  copy_text(r.text, sizeof r.text, stored ? stored : text, 63);
  return kind == RULE_KIND_WHITE ? add_to_white_rule_list(r) : add_to_black_rule_list(r);
}

// Uses the same field order as add_rule. Example: "app|example.com|443|tcp" gives procname "app",
// labels com and example, and rest "443|tcp", after one '|' and any leading blanks are skipped.
errno_t add_to_unanalyzed_domain_list(int kind, int32_t offset, int32_t level, const char* text) {
  Tokens t{text, '|'};
  const char *pb, *pe, *db, *de;
  if (!t.next(&pb, &pe) || !t.next(&db, &de)) return EINVAL;
  if (pe - pb > 23) return E2BIG;
  const char* rest = t.p;
  if (*rest == '|') ++rest;  // the second separator
  while (*rest == ' ' || *rest == '\t') ++rest;
  if (std::strlen(rest) >= 64) return E2BIG;
  // Checked early to avoid a needless allocation, and checked again under the mutex.
  if (unanalyzed_domain_count() >= kMaxPendingDomainRules) return ENOSPC;
  auto* e = static_cast<pending_domain_entry*>(k::kalloc(sizeof(pending_domain_entry)));
  if (!e) return ENOMEM;
  errno_t r = split_labels(db, static_cast<size_t>(de - db), &e->labels);
  if (r) {
    k::kfree(e);
    return r;
  }
  std::memcpy(e->procname, pb, static_cast<size_t>(pe - pb));
  std::strcpy(e->rest, rest);
  e->kind = static_cast<uint8_t>(kind);
  e->offset = static_cast<uint8_t>(kind == RULE_KIND_WHITE ? offset : 0);
  e->level = static_cast<uint8_t>(kind == RULE_KIND_WHITE ? level : 0);
  copy_text(e->text, sizeof e->text, text, 63);
  char name[kMaxLabels * kLabelSize];
  join_labels(e->labels, name, sizeof name);
  char prefix[64];
  if (kind == RULE_KIND_WHITE)
    std::snprintf(prefix, sizeof prefix, "_W+ [%d/%d] ", e->offset, e->level);
  else
    std::snprintf(prefix, sizeof prefix, "_B+ ");
  klog("%s[%s] [%s] [%s] {%s}\n", prefix, e->procname, name, e->rest, e->text);
  // Only the insert runs under the mutex; parsing, allocation and logging happen before it.
  MutexHold hold(lock_mutext_unanalyzed_domain_list);
  // Checked again under the mutex: answers may add rules meanwhile.
  if (unanalyzed_domain_list.size() >= kMaxPendingDomainRules) {
    k::kfree(e);
    return ENOSPC;
  }
  unanalyzed_domain_list.push_front(e);
  return 0;
}

// Only the first blank-separated word of text is used as the name, and anything after it is
// ignored.
errno_t add_to_dns_rule_list(uint32_t server, const char* text) {
  const char* b = text;
  while (*b == ' ' || *b == '\t') ++b;
  const char* e = b;
  while (*e && *e != ' ' && *e != '\t') ++e;
  if (e == b) return EINVAL;
  dns_labels labels;
  errno_t r = split_labels(b, static_cast<size_t>(e - b), &labels);
  if (r) return r;
  if (dns_rule_count() >= kMaxDnsRules) return ENOSPC;
  auto* entry = static_cast<dns_rule_entry*>(k::kalloc(sizeof(dns_rule_entry)));
  if (!entry) return ENOMEM;
  entry->server = server;
  entry->labels = labels;
  char name[kMaxLabels * kLabelSize];
  join_labels(labels, name, sizeof name);
  const auto* s = reinterpret_cast<const uint8_t*>(&server);
  char ip[16];
  std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", s[0], s[1], s[2], s[3]);
  klog("+D [%s]  [%s]", name, ip);
  MutexHold hold(lock_mutext_dns_rule_list);
  if (dns_rule_list.size() >= kMaxDnsRules) {
    k::kfree(entry);
    return ENOSPC;
  }
  dns_rule_list.push_front(entry);
  return 0;
}

uint32_t find_dns_lookup_using_server(const dns_labels& name) {
  MutexHold hold(lock_mutext_dns_rule_list);
  // Returns the server of the newest matching rule, or 0 when no rule matches.
  for (auto* e : dns_rule_list)
    if (labels_match(e->labels, name)) return e->server;
  return 0;
}

// Copies out the first matching entry. An entry with no '*' label is removed and freed once it
// matches, while one with a '*' label stays and can match later names.
bool equal_to_unanalyzed_name(const dns_labels& name, pending_match* out) {
  MutexHold hold(lock_mutext_unanalyzed_domain_list);
  for (auto it = unanalyzed_domain_list.begin(); it != unanalyzed_domain_list.end(); ++it) {
    pending_domain_entry* e = *it;
    if (!labels_match(e->labels, name)) continue;
    std::memcpy(out->procname, e->procname, sizeof out->procname);
    std::memcpy(out->rest, e->rest, sizeof out->rest);
    out->kind = e->kind;
    out->offset = e->offset;
    out->level = e->level;
    std::memcpy(out->text, e->text, sizeof out->text);
    bool wildcard = false;
    for (int i = 0; i < e->labels.count; ++i) wildcard |= e->labels.label[i][0] == '*';
    if (!wildcard) {
      // The iterator is not used after the erase because the function returns right away.
      unanalyzed_domain_list.erase(it);
      k::kfree(e);
    }
    return true;
  }
  return false;
}

int intercept_ippacket_match_white_list(const abi::ippacket_desc_s* d, uint8_t* offset,
                                        uint8_t* level, char* text) {
  MutexHold hold(lock_mutext_white_rule_list);
  // The two bytes of remote_port are swapped before the comparison with the rule's port range: a
  // stored 0x5000 reads as 80.
  uint16_t port = static_cast<uint16_t>((d->remote_port >> 8) | (d->remote_port << 8));
  for (auto& bucket : white_rule_list) {
    for (auto& r : bucket) {
      // With an empty process name, only rules naming "*" apply; with a name, rules naming "*" or
      // that same name apply.
      if (d->procname[0] ? !procname_match(r.procname, d->procname)
                         : std::strcmp(r.procname, "*") != 0)
        continue;
      if (r.protocol != PROTO_ANY && r.protocol != d->protocol) continue;
      if (!address_in_rule(r, d->ip)) continue;
      // ICMP packets skip the port test.
      if (d->protocol != 1 && (port < r.port_from || port > r.port_to)) continue;
      if (offset) *offset = r.offset;
      if (level) *level = r.level;
      if (text) copy_text(text, 64, r.text, sizeof r.text);
      return 1;
    }
  }
  return 0;
}

// Unlike the white match, an empty process name passes every rule, and ICMP matches only rules
// whose ports cover 0 to 65535, as "*" gives.
int intercept_ippacket_match_black_list(const abi::ippacket_desc_s* d) {
  MutexHold hold(lock_mutext_black_rule_list);
  uint16_t port = static_cast<uint16_t>((d->remote_port >> 8) | (d->remote_port << 8));
  for (auto& r : black_rule_list) {
    if (d->procname[0] && !procname_match(r.procname, d->procname)) continue;
    if (r.protocol != PROTO_ANY && r.protocol != d->protocol) continue;
    if (!address_in_rule(r, d->ip)) continue;
    if (d->protocol == 1 ? !(r.port_from == 0 && r.port_to == 65535)
                         : (port < r.port_from || port > r.port_to))
      continue;
    return 1;
  }
  return 0;
}

// "*" matches any name; otherwise the names are compared case-insensitively over at most 24 bytes.
bool procname_match(const char* entry, const char* name) {
  if (std::strcmp(entry, "*") == 0) return true;
  return equal_nocase(entry, name, 24);
}

// The black list wins: a name covered there is never enabled, even when "*" is in the enabled
// list.
bool enabled_procname_exist(const char* name) {
  {
    MutexHold hold(lock_mutext_black_procname_list);
    if (name_covered(black_procname_list, name)) return false;
  }
  MutexHold hold(lock_mutext_enabled_procname);
  return name_covered(enabled_procname_list, name);
}

errno_t enabled_procname_add(const char* name) {
  // Black-listed names are still recorded: they count again once no longer black.
  MutexHold hold(lock_mutext_enabled_procname);
  return name_add(enabled_procname_list, name, kMaxProcnames);
}

errno_t black_procname_add(const char* name) {
  MutexHold hold(lock_mutext_black_procname_list);
  return name_add(black_procname_list, name, kMaxProcnames);
}

errno_t add_black_procname(const char* name) { return black_procname_add(name); }

// Each list is cleared under its own mutex, taken one at a time.
void procname_lists_clear() {
  {
    MutexHold hold(lock_mutext_enabled_procname);
    name_clear(enabled_procname_list);
  }
  MutexHold hold(lock_mutext_black_procname_list);
  name_clear(black_procname_list);
}

void rule_lists_clear() {
  // The only nesting of the filter: white first, then black.
  MutexHold white(lock_mutext_white_rule_list);
  MutexHold black(lock_mutext_black_rule_list);
  for (auto& bucket : white_rule_list) bucket.clear();
  white_rule_total = 0;
  black_rule_list.clear();
  white_rule_keys.clear();
  black_rule_keys.clear();
  rule_procnames.clear();
  // The observer hears of the clear through null while both rule mutexes are still held.
  if (auto observer = white_rule_observer.load()) observer(nullptr);
}

void set_white_rule_observer(WhiteRuleObserver observer) { white_rule_observer.store(observer); }

void unanalyzed_domain_list_clear() {
  MutexHold hold(lock_mutext_unanalyzed_domain_list);
  for (auto* e : unanalyzed_domain_list) k::kfree(e);
  unanalyzed_domain_list.clear();
}

void dns_rule_list_clear() {
  MutexHold hold(lock_mutext_dns_rule_list);
  for (auto* e : dns_rule_list) k::kfree(e);
  dns_rule_list.clear();
}

// Copies rules in matching order: offsets ascending, and newest first within each offset.
std::vector<rule_entry> white_rules_snapshot() {
  MutexHold hold(lock_mutext_white_rule_list);
  std::vector<rule_entry> out;
  out.reserve(white_rule_total);
  for (auto& bucket : white_rule_list) out.insert(out.end(), bucket.begin(), bucket.end());
  return out;
}
std::vector<rule_entry> black_rules_snapshot() {
  MutexHold hold(lock_mutext_black_rule_list);
  return {black_rule_list.begin(), black_rule_list.end()};
}
std::vector<std::string> enabled_procnames_snapshot() {
  MutexHold hold(lock_mutext_enabled_procname);
  return {enabled_procname_list.order.begin(), enabled_procname_list.order.end()};
}

// Enabled names come first, in their order. Black names, rule names and pending domain rule names
// follow, each added only if not yet seen ignoring case, and never "*" or empty. The mutexes are
// taken one after another and never nested.
std::vector<std::string> named_procnames_snapshot() {
  std::vector<std::string> out = enabled_procnames_snapshot();
  std::unordered_set<std::string> seen;
  for (const auto& n : out) seen.insert(lowered(n.c_str()));
  auto take = [&](const std::string& name) {
    if (name != "*" && !name.empty() && seen.insert(lowered(name.c_str())).second)
      out.push_back(name);
  };
  {
    MutexHold hold(lock_mutext_black_procname_list);
    for (const auto& n : black_procname_list.order) take(n);
  }
  {
    MutexHold hold(lock_mutext_white_rule_list);
    for (const auto& n : rule_procnames) take(n);
  }
  // Rules still waiting for their name's address: the process they name must be known by name
  // by the time the address is learnt.
  MutexHold hold(lock_mutext_unanalyzed_domain_list);
  for (const auto* e : unanalyzed_domain_list)
    take(std::string(e->procname, strnlen(e->procname, sizeof e->procname)));
  return out;
}

size_t enabled_procname_count() {
  MutexHold hold(lock_mutext_enabled_procname);
  return enabled_procname_list.order.size();
}
size_t black_procname_count() {
  MutexHold hold(lock_mutext_black_procname_list);
  return black_procname_list.order.size();
}
size_t white_rule_count() {
  MutexHold hold(lock_mutext_white_rule_list);
  return white_rule_total;
}
size_t black_rule_count() {
  MutexHold hold(lock_mutext_black_rule_list);
  return black_rule_list.size();
}
size_t unanalyzed_domain_count() {
  MutexHold hold(lock_mutext_unanalyzed_domain_list);
  return unanalyzed_domain_list.size();
}
size_t dns_rule_count() {
  MutexHold hold(lock_mutext_dns_rule_list);
  return dns_rule_list.size();
}

}  // namespace tamsel
