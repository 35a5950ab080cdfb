// The DNS packets of the suite: a query for an A record, and the A records of an answer as the
// test game prints them, read with bounds.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tsl {

// A query with id `id` for the A record of `name` (recursion desired).
inline std::vector<uint8_t> dnsQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) break;
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Addresses of the A records of an answer, read with bounds; empty on anything unexpected.
inline std::string answerAddresses(const uint8_t* p, size_t n) {
  if (n < 12) return "";
  size_t ancount = static_cast<size_t>(p[6] << 8 | p[7]);
  size_t at = 12;
  auto skip_name = [&]() {
    while (at < n) {
      uint8_t l = p[at];
      if ((l & 0xc0) == 0xc0) {
        at += 2;
        return at <= n;
      }
      at += 1 + l;
      if (l == 0) return at <= n;
    }
    return false;
  };
  if (!skip_name() || at + 4 > n) return "";
  at += 4;
  std::string out;
  for (size_t i = 0; i < ancount; ++i) {
    if (!skip_name() || at + 10 > n) break;
    uint16_t type = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    size_t rdlen = static_cast<size_t>(p[at + 8] << 8 | p[at + 9]);
    at += 10;
    if (at + rdlen > n) break;
    if (type == 1 && rdlen == 4) {
      char ip[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, p + at, ip, sizeof ip);
      if (!out.empty()) out += ",";
      out += ip;
    }
    at += rdlen;
  }
  return out;
}

}  // namespace tsl
