/*
 * Checks URL-safe Base64 without padding against fixed pairs and by decoding what was encoded.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

TEST(Base64Url, EncodeTableAndRoundTrips) {
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg"},
                        Case{std::string("\xfb\xff", 2), "-_8"}, Case{std::string("\x00\x10\x83", 3), "ABCD"}}) {
    EXPECT_EQ(encode_base64url(c.bytes), c.text);
    EXPECT_EQ(decode_base64url(c.text), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 7 reach every remainder modulo 3, so full and partial last groups are both covered.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const std::string text = encode_base64url(all.substr(0, n));
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(decode_base64url(text), all.substr(0, n)) << n;
  }
  // 32 bytes are 256 bits, which need 43 characters of 6 bits.
  EXPECT_EQ(encode_base64url(std::string(32, '\x7f')).size(), 43u);
}

}  // namespace
}  // namespace pellix
