/*
 * Unit tests for the codec helpers: Base64 results and rejections, percent-escaping of reserved
 * and non-ASCII bytes, and the call registry's lookup, duplicate handling and factory calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Tovra/Codec/Base64.h"
#include "Tovra/Codec/CallRegistry.h"
#include "Tovra/Codec/PercentEscape.h"

namespace {

TEST(Base64, CodecIsThePlatformOne) {
  EXPECT_EQ(tq::base64Encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(tq::base64Decode("Zm9vYmE="), std::optional<std::string>("fooba"));
  // Malformed text and a trailing newline both give nullopt, not a partial result, so decoding is
  // strict about its input.
  EXPECT_FALSE(tq::base64Decode("Zm9="));
  EXPECT_FALSE(tq::base64Decode("Zm9v\n"));
}

TEST(PercentEscape, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~/?", "AZaz09-._~/?"},
      {"a+b=c", "a%2Bb%3Dc"},
      {"a b&c", "a%20b%26c"},
      {"%", "%25"},
      {"中", "%E4%B8%AD"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"ZCb8IYv7fsLw/dLWSZ+Lpg==", "ZCb8IYv7fsLw/dLWSZ%2BLpg%3D%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(tq::percentEscape(c.in), c.out) << c.in;
}

struct FakeCall {
  std::string name;
};

TEST(CallRegistry, KeepsFirstRegistrationAndMakesCalls) {
  tq::CallRegistry<FakeCall> reg;
  EXPECT_TRUE(reg.add({"A", "/a", "X", [] { return std::make_shared<FakeCall>(FakeCall{"A"}); }}));
  EXPECT_TRUE(reg.add({"B", "/b", "Y", [] { return std::make_shared<FakeCall>(FakeCall{"B"}); }}));
  // A second registration under an existing name is refused and leaves the first entry, with path
  // "/a", in place.
  EXPECT_FALSE(reg.add({"A", "/other", "Y", nullptr}));
  ASSERT_EQ(reg.entries().size(), 2u);
  EXPECT_EQ(reg.find("A")->path, "/a");
  // Only B counts for base Y, because the duplicate A that named Y was rejected.
  EXPECT_EQ(reg.entriesWithBase("Y").size(), 1u);
  EXPECT_EQ(reg.make("B")->name, "B");
  // An unknown name gives a null pointer from make and an empty result from find.
  EXPECT_EQ(reg.make("missing"), nullptr);
  EXPECT_FALSE(reg.find("missing"));
}

}  // namespace
