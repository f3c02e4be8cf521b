// Content-defined chunking and file digests. The cut points must match the release writer's to
// the byte, so every constant here is fixed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/sha256.hpp"
#include "manifest/manifest.hpp"

namespace mk::manifest {

inline constexpr std::int64_t kMinChunk = 524288;   // 512 KiB
inline constexpr std::int64_t kMaxChunk = 8388608;  // 8 MiB
inline constexpr std::uint64_t kBoundaryMask = 0xFFFFF80000000000ULL;

// The 256 gear values, filled once at start-up (splitmix64).
const std::array<std::uint64_t, 256>& gearTable();

// Cuts the stream into chunks; reads it to its end. A read failure drops the chunks found.
Result<std::vector<Chunk>> splitChunks(Reader& in);
// The same, and every byte of the stream is also fed, in order, to whole (when not null), so a
// release writer gets the file's digest from the same single read. On a read failure whole
// holds an unspecified prefix of the stream.
Result<std::vector<Chunk>> splitChunks(Reader& in, Sha256* whole);
// Opens path and cuts it; open and read errors are returned unchanged.
Result<std::vector<Chunk>> chunkFile(const std::filesystem::path& path);

struct FileHash {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::int64_t size = 0;
};
// Streams the whole file through SHA-256.
Result<FileHash> hashFile(const std::filesystem::path& path);

// True when the SHA-256 of bytes, in lower-case hexadecimal, equals expected exactly.
bool sameHash(std::span<const std::uint8_t> bytes, std::string_view expected);

}  // namespace mk::manifest
