// Whether a file can be read by its owner alone: mode 0600 on POSIX; on Windows a protected access
// list with one entry, nothing inherited from the folder.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace mk::test {

inline bool ownerOnly(const std::filesystem::path& path) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool only = GetSecurityDescriptorControl(descriptor, &control, &revision) &&
              (control & SE_DACL_PROTECTED) != 0 && dacl != nullptr && dacl->AceCount == 1;
  LocalFree(descriptor);
  return only;
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
#endif
}

}  // namespace mk::test
