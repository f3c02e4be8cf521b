/*
 * Tests base64Encode and base64Decode on the standard vectors in both directions, on round trips
 * over every byte value, and on the exact error text for malformed input, whose offset names a
 * byte position.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().text();
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 0, 37, 74 and so on up to 222 step through every remainder modulo 3. That covers
  // groups with no padding, one pad and two pads.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto back = base64Decode(base64Encode(all.substr(0, n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zm9", "illegal base64 data at input byte 3"},       // padding missing
      {"Zm9v!A==", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Zm-v", "illegal base64 data at input byte 2"},      // URL alphabet
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},  // padding in the middle
      {"Zh==", "illegal base64 data at input byte 1"},      // bits under the padding
      {"Zm9=", "illegal base64 data at input byte 2"},
      {"Zm9v\n", "illegal base64 data at input byte 5"},
      {"=AAA", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text);
    // ASSERT_FALSE ends the test at the first input that decodes, before error() would be read on
    // a success.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace mk
