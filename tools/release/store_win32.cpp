#include "release/store.hpp"

namespace mk::release {

Error copyRange(const std::filesystem::path& from, std::int64_t offset, std::int64_t size,
                const std::filesystem::path& to, std::atomic<std::int64_t>* written) {
  return copyRangeByReads(from, offset, size, to, written);
}

}  // namespace mk::release
