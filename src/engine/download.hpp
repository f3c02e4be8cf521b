// Whole-file downloads into "<target>.part" with range resume, verified before they replace the
// target. The digest is taken from the bytes as they arrive, so the finished file is not read
// again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/client.hpp"
#include "engine/engine.hpp"
#include "engine/file_states.hpp"
#include "engine/install_batch.hpp"
#include "engine/part_digest.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"

namespace mk {

inline constexpr int kDownloadAttempts = 6;
inline constexpr std::string_view kDamagedDownload =
    "downloaded file is damaged; run the launcher again";

// A progress for one run: the run's sink and pause switch, time from its clock.
Progress newProgress(const Engine& e, std::int64_t total);

// "<path>.part" beside path.
std::filesystem::path partPath(const std::filesystem::path& target);

// A partial file is the launcher's own: a link in its place (never made by the launcher) is
// removed, so that nothing is read from or written to what it points to.
void dropLinkedPart(const std::filesystem::path& part);

// Runs attempt up to kDownloadAttempts times. A pause waits for the resume and does not count;
// a refused password or a full disk ends at once; any other failure shows "<err>; retrying (k/5)"
// and waits k x 2 seconds on the progress's clock.
Error withRetries(Progress& p, const std::function<Error()>& attempt);

// Downloads one manifest file without chunks into game: up to six attempts, then the whole-file
// check, the replace of the target and the cache entry. earlier, when given, is the outcome of
// an attempt already made into the ".part" (fetched ahead) and stands as the first attempt.
Error download(ServerClient& server, InstallBatch& installs, const std::filesystem::path& game,
               const manifest::File& f, Progress& p, std::optional<Error> earlier = std::nullopt);

// One resumable attempt: continues "<dest>" from its length with a range request (or starts
// over when the server sends the whole object). It neither retries nor verifies; every byte
// written is added to hashed, which the caller keeps across attempts (a head that hashed does
// not cover is read once). The body is read to at most one byte past the expected size, so a
// server that never stops cannot fill the disk; the whole-file check then rejects the result.
// A range answered in a compressed encoding is dropped and the object fetched whole. A full
// disk removes the partial file, which would otherwise keep the disk full. When cancel is set
// the attempt ends before its next read, as a pause ends it.
Error fetchTo(ServerClient& server, std::string_view name, std::int64_t size,
              std::string_view digest, const std::filesystem::path& dest, PartDigest& hashed,
              Progress& p, const std::atomic<bool>* cancel = nullptr);

// Checks hash, taken from the bytes of a finished .part as they were written, against f's size
// and digest (deleting the .part and failing with damaged when they differ) and hands the .part
// to installs, which puts it in place of the target and records it in the file-state cache.
Error installPart(InstallBatch& installs, const manifest::File& f, const manifest::FileHash& hash,
                  const std::filesystem::path& part, const std::filesystem::path& target,
                  std::string_view damaged);

}  // namespace mk
