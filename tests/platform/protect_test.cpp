#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

// Keeps the stand-in's key file out of the real user's configuration (ignored on Windows).
class Protect : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
};

TEST_F(Protect, RoundTripsAnyText) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The launcher never protects an empty password, so the empty text is not asked of it.
  for (const std::string& plain :
       {std::string("hunter2"), std::string("p\xc3\xa4ss w\xc3\xb6rd <&>"), all}) {
    auto sealed = protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    auto raw = base64Decode(*sealed);
    ASSERT_TRUE(raw) << "not standard Base64: " << *sealed;
    if (!plain.empty()) {
      EXPECT_EQ(raw->find(plain), std::string::npos) << "plain text visible";
    }
    auto back = unprotect(*sealed);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(Protect, RejectsWhatItDidNotMake) {
  auto sealed = protect("hunter2");
  ASSERT_TRUE(sealed);
  std::string tampered = *base64Decode(*sealed);
  tampered.back() ^= 1;  // the integrity check covers the end
  for (const std::string& bad : {std::string("not base64!"), base64Encode(tampered),
                                 base64Encode(std::string(64, 'A')), base64Encode("short")}) {
    EXPECT_FALSE(unprotect(bad)) << bad;
  }
}

}  // namespace
}  // namespace mk
