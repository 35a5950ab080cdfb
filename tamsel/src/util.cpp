// Address and text helpers of the filter core; locale-free.
#include <cstring>

#include "tamsel_internal.h"

namespace tamsel {

bool parse_dotted_ipv4(const char* text, uint32_t* out) {
  uint32_t host = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    int digits = 0;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
      v = v * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
      ++digits;
    }
    // Up to four digits are read, so a fourth digit is refused here rather than at the dot check;
    // "1000" fails, while "010" passes as 10.
    if (digits == 0 || digits > 3 || v > 255) return false;
    host = (host << 8) | v;
  }
  if (*p != 0) return false;
  // Network order: the first octet is the lowest byte in memory.
  *out = ((host & 0xff) << 24) | ((host & 0xff00) << 8) | ((host >> 8) & 0xff00) | (host >> 24);
  return true;
}

bool is_private_or_loopback(uint32_t ip_net) {
  // b[0] is the first octet because the value is in network order; masking with 0xf0 admits second
  // octets 16 to 31.
  const auto* b = reinterpret_cast<const uint8_t*>(&ip_net);
  if (b[0] == 127 || b[0] == 10) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  return ip_net == 0xffffffffu;
}

void copy_text(char* dst, size_t size, const char* src, size_t src_max) {
  if (size == 0) return;
  size_t n = 0;
  // Stops at size-1 bytes, src_max or a NUL: size 4 and "abcdef" give "abc".
  while (n + 1 < size && n < src_max && src[n]) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

int64_t now_seconds() {
  struct timeval tv;
  k::microtime(&tv);
  // Microseconds are dropped.
  return tv.tv_sec;
}

}  // namespace tamsel
