#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

std::string encode(std::string_view bytes);

// Strict: length a multiple of 4, only the standard alphabet, "=" only as the last one or two
// characters, no whitespace, unused bits of the last group zero (so every accepted text is the
// one encoding of its bytes). Anything else gives nothing.
std::optional<std::string> decode(std::string_view text);

}  // namespace platform::base64
