// Whole-file downloads into "<target>.part" with range resume, verified before they replace the
// target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/launcher.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"

namespace mk {

inline constexpr int kDownloadAttempts = 6;
inline constexpr std::string_view kDamagedDownload =
    "downloaded file is damaged; run the launcher again";

// A progress for one run: the context's ui and pause switch, time from its clock.
Progress newProgress(Launcher& l, std::int64_t total);

// <url>/objects/<digest>.
std::string objectURL(Launcher& l, std::string_view digest);

// "<path>.part" beside path.
std::filesystem::path partPath(const std::filesystem::path& target);

// Shows "<err>; retrying (k/5)" and waits k x 2 seconds.
void retryPause(Launcher& l, const Error& err, int k);

// Downloads one manifest file without chunks: up to six attempts (a pause does not count),
// then the whole-file check, the replace of the target and the cache entry.
Error download(Launcher& l, const manifest::File& f, Progress& p);

// One resumable attempt: continues "<dest>" from its length with a range request (or starts
// over when the server sends the whole object). It neither retries nor verifies. The body is
// read to at most one byte past the expected size, so a server that never stops cannot fill
// the disk; the whole-file check then rejects the result.
Error fetchTo(Launcher& l, std::string_view name, std::int64_t size, std::string_view digest,
              const std::filesystem::path& dest, Progress& p);

// Verifies a finished .part against f's size and digest (deleting it and failing with damaged
// when they differ), puts it in place of the target and records it in the file-state cache.
Error installPart(Launcher& l, const manifest::File& f, const std::filesystem::path& part,
                  const std::filesystem::path& target, std::string_view damaged);

}  // namespace mk
