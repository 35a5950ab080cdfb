#include <gtest/gtest.h>

#include <string>

#include "platform/base64/Base64.h"

namespace {

TEST(Base64, EncodesRfcVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::base64::encode(c.in), c.out) << c.in;
    auto back = platform::base64::decode(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (size_t n = 0; n < 8; ++n) {
    std::string s = all.substr(n);
    auto back = platform::base64::decode(platform::base64::encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_NE(platform::base64::encode(all).find('+'), std::string::npos);
  EXPECT_NE(platform::base64::encode(all).find('/'), std::string::npos);
}

TEST(Base64, RejectsNonStrictText) {
  const char* bad[] = {
      "Zg",        // length not a multiple of 4
      "Zg=",       // same
      "Zm9v\n",    // line break
      "Zm 9v",     // whitespace inside
      " Zm9",      // leading blank
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      // URL-safe alphabet
      "Z===",      // three pad characters
      "====",      // padding only
      "Zg==Zm9v",  // padding inside the text
      "Z=g=",      // misplaced "="
      "Zm=v",      // misplaced "="
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "Zm9v\x80\x80\x80\x80",
  };
  for (const char* b : bad) EXPECT_FALSE(platform::base64::decode(b)) << b;
  std::string withNul("Zm9v\0\0\0\0", 8);
  EXPECT_FALSE(platform::base64::decode(withNul));
}

TEST(Base64, LargeInputCrossesTheCoderPieces) {
  // The coder works in pieces of a few MiB; texts longer than one piece keep their bytes and
  // are still refused for a fault in a later piece.
  std::string big;
  for (size_t i = 0; i < (size_t{7} << 20) + 2; ++i) big += char(i * 131 + (i >> 9));
  const std::string text = platform::base64::encode(big);
  ASSERT_EQ(text.size(), (big.size() + 2) / 3 * 4);
  auto back = platform::base64::decode(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);
  std::string broken = text;
  broken[(size_t{5} << 20) + 1] = '=';
  EXPECT_FALSE(platform::base64::decode(broken));
  broken = text;
  broken[(size_t{6} << 20)] = ' ';
  EXPECT_FALSE(platform::base64::decode(broken));
}

}  // namespace
