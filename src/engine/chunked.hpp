// Files described by chunks are rebuilt chunk by chunk into "<target>.part" as their plan says:
// the verified head of an earlier .part stays, chunks of the installed copy are copied, and the
// rest comes from the server (or was fetched ahead into place). Fetched chunks are verified
// against their digests as they land; the whole file's digest follows the chunks as they are
// placed, reading them back on a thread of its own while they are fresh in memory. Chunks made
// from the installed copy are checked one by one only when that digest fails, and those that
// fail are fetched; nothing unverified is installed.
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "engine/download.hpp"

namespace mk {

// Rebuilds plan.files[i], a chunked file, verifies it and hands it to the install batch. A full
// disk removes the partial file; a .part found shorter than its planned head is rebuilt from its
// start.
Error downloadChunked(DownloadRun& run, std::size_t i);

}  // namespace mk
