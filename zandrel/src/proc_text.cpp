/*
 * Parses the kernel's cgroup and mount tables and turns the daemon's reason into one safe line for
 * the terminal. Each table parser first splits the whole text with lines_of, which refuses any
 * text holding a NUL or not ending in a newline, then cuts each line with fields_of and checks
 * numbers with number; one bad line makes the call return false with *why set. parse_cgroup_lines
 * needs the list parse_controllers builds, to check each v1 name against its hierarchy.
 * printable_line walks the text one UTF-8 sequence at a time.
 */
#include "proc_text.h"

#include <algorithm>
#include <cstddef>

namespace zandrel {

namespace {

// The lines of a table, each without its newline; false when the text does not end with one (a
// table read short) or holds a NUL.
bool lines_of(std::string_view text, std::vector<std::string_view>* out, std::string* why) {
  if (text.find('\0') != std::string_view::npos) {
    *why = "a NUL byte";
    return false;
  }
  if (!text.empty() && text.back() != '\n') {
    *why = "no newline at its end";
    return false;
  }
  size_t from = 0;
  // The final newline was checked above, so find never returns npos here; "a\n\nb\n" gives "a", ""
  // and "b", and empty text gives no line.
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    out->push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return true;
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> fields_of(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = line.find(sep, from);
    // At the last piece substr(from, npos) takes the rest: "a,,b" gives "a", "", "b", and "" gives
    // one empty piece.
    out.push_back(line.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// A decimal number below 2^31, with no sign, space or leading zero.
bool number(std::string_view text, unsigned* out) {
  // Ten digits at most keep n below 10^10, so the unsigned long long cannot overflow; "0" passes
  // but "01" does not; 2147483647 is the largest accepted.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0x7fffffffULL) return false;
  *out = static_cast<unsigned>(n);
  return true;
}

// "name=<name>" as the kernel takes it for a v1 hierarchy: letters, digits, '.', '-', '_'.
bool hierarchy_name(std::string_view text) {
  constexpr std::string_view kPrefix = "name=";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view name = text.substr(kPrefix.size());
  // The name after "name=" has 1 to 63 characters.
  return !name.empty() && name.size() < 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

bool names_ok(const CgroupLine& line, const std::vector<Controller>& controllers,
              std::string* why) {
  // Hierarchy 0 is the v2 line, which must name nothing.
  if (line.id == 0) {
    if (!line.names.empty()) *why = "a hierarchy 0 line with names";
    return line.names.empty();
  }
  if (line.names.empty()) {
    *why = "hierarchy " + std::to_string(line.id) + " with no names";
    return false;
  }
  for (const auto& n : line.names) {
    if (hierarchy_name(n)) continue;
    // A name counts only on the hierarchy /proc/cgroups gives it: "4:cpu:/" fails when cpu is
    // listed on hierarchy 1.
    bool listed = std::any_of(controllers.begin(), controllers.end(), [&](const Controller& c) {
      return c.name == n && c.hierarchy == line.id;
    });
    if (!listed) {
      *why =
          "\"" + printable_line(n) + "\", not a controller of hierarchy " + std::to_string(line.id);
      return false;
    }
  }
  return true;
}

// A mountinfo field, whose space, tab, newline and backslash come as octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits, the first 0-3 so the value fits a byte, is
    // decoded: "\040" is 4*8 = 32, a space; "\134" is 64+24+4 = 92, a backslash. Any other
    // backslash is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The length of the valid UTF-8 sequence at `s` (not overlong, no surrogate, at most U+10FFFF),
// 0 when there is none.
size_t utf8_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // cont checks the bound, so a sequence cut off at the end of s gives 0.
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms; a continuation byte (0x80-0xBF) or a byte above
  // 0xF4 as the first gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // 0xE0 below 0xA0 is overlong; 0xED from 0xA0 on encodes U+D800-U+DFFF.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // 0xF0 below 0x90 is overlong; 0xF4 from 0x90 on is above U+10FFFF.
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool parse_controllers(std::string_view text, std::vector<Controller>* out, std::string* why) {
  std::vector<std::string_view> lines;
  if (!lines_of(text, &lines, why)) return false;
  for (std::string_view line : lines) {
    // Any line starting with '#' is skipped, the header among them.
    if (!line.empty() && line[0] == '#') continue;
    auto f = fields_of(line, '\t');
    Controller c;
    unsigned count = 0, enabled = 0;
    // count and enabled must be numbers but are not kept.
    if (f.size() != 4 || f[0].empty() || !number(f[1], &c.hierarchy) || !number(f[2], &count) ||
        !number(f[3], &enabled)) {
      *why = "a line not \"name<TAB>hierarchy<TAB>count<TAB>enabled\"";
      return false;
    }
    c.name = f[0];
    out->push_back(std::move(c));
  }
  return true;
}

bool parse_cgroup_lines(std::string_view text, const std::vector<Controller>& controllers,
                        std::vector<CgroupLine>* out, std::string* why) {
  std::vector<std::string_view> lines;
  if (!lines_of(text, &lines, why)) return false;
  if (lines.empty()) {
    *why = "no line";
    return false;
  }
  for (std::string_view text_line : lines) {
    size_t a = text_line.find(':');
    // Only the first two colons split the line, so the path runs to its end and may hold colons;
    // it must start with '/'.
    size_t b = a == std::string_view::npos ? a : text_line.find(':', a + 1);
    CgroupLine line;
    if (b == std::string_view::npos || !number(text_line.substr(0, a), &line.id) ||
        b + 1 >= text_line.size() || text_line[b + 1] != '/') {
      *why = "a line not \"id:names:/path\"";
      return false;
    }
    std::string_view names = text_line.substr(a + 1, b - a - 1);
    // Tested first because fields_of("") would give one empty name, and "0::/" must have none.
    if (!names.empty())
      for (std::string_view n : fields_of(names, ',')) line.names.emplace_back(n);
    line.path = text_line.substr(b + 1);
    if (std::any_of(out->begin(), out->end(),
                    [&](const CgroupLine& l) { return l.id == line.id; })) {
      *why = "hierarchy " + std::to_string(line.id) + " twice";
      return false;
    }
    if (!names_ok(line, controllers, why)) return false;
    out->push_back(std::move(line));
  }
  return true;
}

bool parse_mountinfo(std::string_view text, std::vector<MountLine>* out, std::string* why) {
  std::vector<std::string_view> lines;
  if (!lines_of(text, &lines, why)) return false;
  for (std::string_view text_line : lines) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto f = fields_of(text_line, ' ');
    // Fields 0 to 5 are fixed, so the "-" is searched from 6 on; sep + 4 == size then demands
    // exactly type, source and super options after it.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    unsigned id = 0, parent = 0;
    if (sep + 4 != f.size() || !number(f[0], &id) || !number(f[1], &parent) ||
        f[2].find(':') == std::string_view::npos || f[3].empty() || f[4].empty() || f[5].empty() ||
        f[sep + 1].empty()) {
      *why = "a line not \"id parent major:minor root point options ... - type source options\"";
      return false;
    }
    MountLine m;
    // Only the path fields are unescaped; the option fields are kept as read. The source may be
    // empty (two spaces in a row).
    m.root = unescape(f[3]);
    m.point = unescape(f[4]);
    m.mount_options = f[5];
    m.type = f[sep + 1];
    m.source = unescape(f[sep + 2]);
    m.super_options = f[sep + 3];
    out->push_back(std::move(m));
  }
  return true;
}

std::string printable_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Each invalid byte (n == 0), such as a lone 0x9B, becomes one space.
    const size_t n = utf8_length(text.substr(i));
    const unsigned c = static_cast<unsigned char>(text[i]);
    // C1 as UTF-8: U+0080-U+009F is 0xC2 followed by 0x80-0x9F.
    const bool control =
        n == 1 ? (c < 0x20 || c == 0x7f)
               : n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || control) {
      // Each byte of a refused sequence becomes a space, so the output is always as long as the
      // input: "\xc2\x9b" gives two spaces.
      out.append(n == 0 ? 1 : n, ' ');
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace zandrel
