#include <windows.h>

#include "platform/instance.hpp"
#include "platform/win32_error.hpp"
#include "support/other_launcher.hpp"

namespace mk::test {

// The lock is a named mutex: a handle to that name made here stands for another process's.
struct OtherLauncher::Impl {
  HANDLE mutex = nullptr;
  bool holds = false;
};

OtherLauncher::OtherLauncher(const std::filesystem::path& folder) : impl_(new Impl) {
  impl_->mutex = CreateMutexW(nullptr, FALSE, widen(instanceName(folder)).c_str());
  impl_->holds = impl_->mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

OtherLauncher::~OtherLauncher() {
  if (impl_->mutex != nullptr) CloseHandle(impl_->mutex);
}

bool OtherLauncher::holds() const { return impl_->holds; }

}  // namespace mk::test
