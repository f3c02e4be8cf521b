/*
 * Builds a folder's instance name by case-folding its path text, hashing it to 32 bits and
 * appending the hash in hex to a fixed prefix.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/instance.hpp"

namespace mk {

std::uint32_t fnv32(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string instanceName(const std::filesystem::path& folder) {
  return fmt::format("Local\\MorvaneKelbrinLauncher-{:x}", fnv32(foldCase(pathText(folder))));
}

}  // namespace mk
