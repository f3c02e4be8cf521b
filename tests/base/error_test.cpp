#include "base/error.hpp"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(Error, SentinelsAreFoundByIdentityThroughWrapping) {
  Error wrapped = ErrPaused.Wrap("Data/big.pak").Wrap("outer");
  EXPECT_TRUE(is(wrapped, ErrPaused));
  EXPECT_FALSE(is(wrapped, ErrWrongPassword));
  EXPECT_EQ(wrapped.text(), "outer: Data/big.pak: paused");
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(is(Error::New("paused"), ErrPaused));
}

TEST(Error, DetailKeepsOnlyTheOuterValueRecognisable) {
  Error cause = ErrWrongPassword;
  Error e = ErrUnreachable.WithDetail(cause);
  EXPECT_EQ(e.text(), "can't reach the download server: wrong download password");
  EXPECT_TRUE(is(e, ErrUnreachable));
  EXPECT_FALSE(is(e, ErrWrongPassword));
}

TEST(Error, SystemCodeAndFileOpCarryThroughWrapping) {
  Error e = posixError("open Game/x", EACCES).Wrap("x");
  EXPECT_EQ(e.code(), std::error_code(EACCES, std::generic_category()));
  EXPECT_TRUE(e.fromFileOp());
  EXPECT_FALSE(Error::New("plain").fromFileOp());
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace mk
