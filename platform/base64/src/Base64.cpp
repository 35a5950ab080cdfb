#include "platform/base64/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace platform::base64 {
namespace {

// EVP takes int lengths; larger inputs go through in pieces of whole groups.
constexpr size_t kChunk = size_t{3} << 20;

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                        reinterpret_cast<const unsigned char*>(bytes.data()) + at, int(n)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP's decoder is lenient (it trims whitespace and reads "=" anywhere as zero bits), so a
  // text is taken only when it is exactly the encoding of what it decodes to.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3, '\0');
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kChunk / 3 * 4) {
    const size_t n = std::min(kChunk / 3 * 4, text.size() - at);
    const int got =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                        reinterpret_cast<const unsigned char*>(text.data()) + at, int(n));
    if (got < 0) return std::nullopt;
    written += static_cast<size_t>(got);
  }
  if (written != out.size()) return std::nullopt;
  out.resize(written - pad);
  if (encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace platform::base64
