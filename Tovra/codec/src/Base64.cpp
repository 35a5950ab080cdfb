/*
 * Thin wrappers that pass Base64 encoding and decoding straight to the platform codec.
 */
#include "Tovra/Codec/Base64.h"

#include "platform/base64/Base64.h"

namespace tq {

std::string base64Encode(std::string_view bytes) { return platform::base64::encode(bytes); }

std::optional<std::string> base64Decode(std::string_view text) {
  return platform::base64::decode(text);
}

}  // namespace tq
