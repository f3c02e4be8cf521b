// Small helpers for the release tool's tests: a scratch folder, files with chosen bytes, and the
// objects of a download folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace mk::release::test {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class ReleaseTest : public ::testing::Test {
 protected:
  mk::test::TempDir dir_;
  fs::path root_ = dir_.path();
};

// Deterministic pseudo-random bytes.
inline std::string noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_FALSE(writeFile(path, bytes)) << path;
}

inline std::string slurp(const fs::path& path) {
  auto text = readFile(path);
  return text ? *text : std::string("<unreadable>");
}

inline std::set<std::string> objectNames(const fs::path& download) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(download / "objects", ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

}  // namespace mk::release::test
