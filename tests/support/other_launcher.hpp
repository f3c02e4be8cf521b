// Another launcher holding a folder's single-instance lock, as a second process would: this
// process's own hold of the folder answers "another launcher" while it lives.
#pragma once

#include <filesystem>
#include <memory>

namespace mk::test {

class OtherLauncher {
 public:
  // Holds folder's lock once the constructor returns; this process must not hold it already.
  explicit OtherLauncher(const std::filesystem::path& folder);
  ~OtherLauncher();
  OtherLauncher(const OtherLauncher&) = delete;
  OtherLauncher& operator=(const OtherLauncher&) = delete;

  // False when the lock could not be taken (this process held it).
  bool holds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mk::test
