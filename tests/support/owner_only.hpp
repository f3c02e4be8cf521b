// Whether a file can be read by its owner alone (mode 0600). POSIX only: Wine keeps a Windows
// access list only where the file system stores extended attributes, so the key file's access
// list on Windows is not checked under it.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace mk::test {

inline bool ownerOnly(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
}

}  // namespace mk::test
