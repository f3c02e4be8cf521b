/*
 * Tests Error in three ways: sentinel matching by identity through wrap and withDetail, the
 * outer-first text of wrapped errors, and the system code and file-operation flag carried through
 * wrapping.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(Error, SentinelsAreFoundByIdentityThroughWrapping) {
  Error wrapped = kErrPaused.wrap("Data/big.pak").wrap("outer");
  EXPECT_TRUE(is(wrapped, kErrPaused));
  EXPECT_FALSE(is(wrapped, kErrWrongPassword));
  EXPECT_EQ(wrapped.text(), "outer: Data/big.pak: paused");
  // Another error with the same text is not the sentinel.
  EXPECT_FALSE(is(Error::make("paused"), kErrPaused));
}

TEST(Error, DetailKeepsOnlyTheOuterValueRecognisable) {
  Error cause = kErrWrongPassword;
  // withDetail appends the cause's text after the outer message, but only the outer sentinel still
  // matches.
  Error e = kErrUnreachable.withDetail(cause);
  EXPECT_EQ(e.text(), "can't reach the download server: wrong download password");
  EXPECT_TRUE(is(e, kErrUnreachable));
  EXPECT_FALSE(is(e, kErrWrongPassword));
}

TEST(Error, SystemCodeAndFileOpCarryThroughWrapping) {
  Error e = posixError("open Game/x", EACCES).wrap("x");
  EXPECT_EQ(e.code(), std::error_code(EACCES, std::generic_category()));
  EXPECT_TRUE(e.fromFileOp());
  EXPECT_FALSE(Error::make("plain").fromFileOp());
  // A default-constructed Error converts to false.
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace mk
