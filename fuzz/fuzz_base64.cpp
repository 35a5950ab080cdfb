// Strict base64: decoding never reads past the input, and whatever decodes encodes back to the
// same text (one encoding per byte string); encoding anything decodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto decoded = platform::base64::decode(in)) {
    if (platform::base64::encode(*decoded) != in) std::abort();
  }
  auto back = platform::base64::decode(platform::base64::encode(in));
  if (!back || *back != in) std::abort();
  return 0;
}
