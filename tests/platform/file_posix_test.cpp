/*
 * Checks two POSIX-only behaviours of the file layer. writeFile sets the mode it is given, even
 * over an existing file. A disk-full errno survives wrap and is matched by isDiskFullCode, while
 * other errnos and plain text are not.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

TEST(FilePosix, WriteFileGivesTheNewFileItsPermission) {
  test::TempDir dir;
  // An existing file's looser permission does not survive: launcher.json holds a password.
  ASSERT_FALSE(writeFile(dir / "launcher.json", "{}", 0644));
  ASSERT_FALSE(writeFile(dir / "launcher.json", "{\"password\":\"x\"}", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "launcher.json").c_str(), &st), 0);
  // Only the permission bits are compared; the 0644 of the first write must not remain.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FilePosix, AFullDiskIsToldByItsCodeThroughWrapping) {
  // Every write to /dev/full fails with ENOSPC, so the write below gives a real disk-full error.
  auto full = File::open("/dev/full", File::Mode::Update);
  ASSERT_TRUE(full) << full.error().text();
  std::uint8_t byte = 1;
  Error err = full->write({&byte, 1});
  ASSERT_TRUE(err);
  Error wrapped = err.wrap("Data/big.pak");
  EXPECT_TRUE(isDiskFullCode(wrapped.code())) << wrapped.text();
  EXPECT_FALSE(isInUseCode(wrapped.code()));
  EXPECT_TRUE(isDiskFullCode(posixError("write", EDQUOT).code()));
  EXPECT_FALSE(isDiskFullCode(posixError("write", EIO).code()));
  EXPECT_FALSE(isDiskFullCode(Error::make("no space left on device").code()));
}

}  // namespace
}  // namespace mk
