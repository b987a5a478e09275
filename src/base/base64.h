// URL-safe Base64 (RFC 4648 section 5: digits "-" and "_") without "="
// padding, strict on input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellix {

// The bytes as URL-safe Base64 without padding (43 digits for 32 bytes).
std::string encode_base64url(std::string_view bytes);

// The bytes of URL-safe Base64 text without padding; none when the text holds
// any other character (such as "=", "+" or "/"), has an impossible length or
// a last digit with stray low bits.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace pellix
