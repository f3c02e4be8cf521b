/*
 * Checks on Windows that isDiskFullCode reads the system code a windowsError keeps through wrap:
 * both disk-full codes match, access and sharing failures do not, and text alone never does.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/win32_error.hpp"

namespace mk {
namespace {

TEST(FileWin32, AFullDiskIsToldByItsCodeThroughWrapping) {
  struct Case {
    DWORD code;
    bool full;
  } cases[] = {
      {ERROR_DISK_FULL, true},
      {ERROR_HANDLE_DISK_FULL, true},
      {ERROR_ACCESS_DENIED, false},
      {ERROR_SHARING_VIOLATION, false},
  };
  for (const Case& c : cases) {
    Error err = windowsError("write Data\\big.pak", c.code, true).wrap("Data/big.pak");
    EXPECT_EQ(isDiskFullCode(err.code()), c.full) << c.code;
  }
  EXPECT_FALSE(isDiskFullCode(Error::make("disk full").code()));
}

}  // namespace
}  // namespace mk
