// One attempt at one object of the download server, and the rules for retrying attempts: the
// pieces that whole-file downloads, chunked rebuilds, fetch-ahead and the launcher's own update
// are made of.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/client.hpp"
#include "engine/part_digest.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"

namespace mk {

inline constexpr int kDownloadAttempts = 6;
inline constexpr std::string_view kDamagedDownload =
    "downloaded file is damaged; run the launcher again";
inline constexpr std::string_view kDamagedRebuild =
    "rebuilt file is damaged; run the launcher again";
inline constexpr std::string_view kDamagedPiece = "a downloaded piece was damaged";

// The server turned a request away because it is busy: 429, 503, or a connection refused or
// reset before any byte of a response. Not a fault of the object asked for. Recognised by
// identity through any wrapping, also through the transport's http::kErrRefused.
extern const Error kErrBusy;
bool isBusy(const Error& err);

// How long a refusal asks the run to wait: its Retry-After, up to this.
inline constexpr std::chrono::seconds kMaxRetryAfter{10};
// The wait after a refusal that names none.
inline constexpr std::chrono::milliseconds kBusyWait{250};

// "<path>.part" beside path.
std::filesystem::path partPath(const std::filesystem::path& target);

// A partial file is the launcher's own: a link in its place (never made by the launcher) is
// removed, so that nothing is read from or written to what it points to.
void dropLinkedPart(const std::filesystem::path& part);

// One connection's way to the objects of the download server: the server client, the flag that
// ends its requests in flight (a pause or a stop; may be null), and what the server's last
// refusal asked for. One thread at a time.
class ObjectFetcher {
 public:
  ObjectFetcher(ServerClient& server, const std::atomic<bool>* cancel)
      : server_(server), cancel_(cancel) {}

  // GETs objects/<digest> from offset. 429 and 503 fail with kErrBusy ("server answered ..."),
  // keeping their Retry-After for retryAfter(); any other status is the caller's to judge.
  Result<std::unique_ptr<http::Response>> request(std::string_view digest, std::int64_t offset);
  // What the last refusal asked for, within kMaxRetryAfter; kBusyWait when it named nothing.
  std::chrono::milliseconds retryAfter() const { return retryAfter_; }

 private:
  ServerClient& server_;
  const std::atomic<bool>* cancel_;
  std::chrono::milliseconds retryAfter_ = kBusyWait;
};

// The connections an update run opens besides the loop's own. A refusal by the server asks the
// run to give one up rather than count it as a failed attempt.
class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  // Gives up one connection for the rest of the run; false when there is none left to give up:
  // the server then refuses the loop's only request, a failure like any other.
  virtual bool giveUpConnection() = 0;
};

// Runs attempt up to kDownloadAttempts times. A pause waits for the resume and does not count;
// nor does a refusal while pool still has connections to give up (one is given up, and the
// refusal's wait kept); a refused password or a full disk ends at once; any other failure shows
// "<err>; retrying (k/5)" and waits k x 2 seconds on the progress's clock. pool may be null.
Error withRetries(Progress& p, const ObjectFetcher& from, ConnectionPool* pool,
                  const std::function<Error()>& attempt);

// An object of the download server: its digest and its size in bytes.
struct ObjectRef {
  std::string_view sha256;
  std::int64_t size = 0;
};

// One resumable attempt: continues dest from its length with a range request (or starts over
// when the server sends the whole object). It neither retries nor verifies; every byte written
// is added to hashed, which the caller keeps across attempts (a head that hashed does not cover
// is read once). The body is read to at most one byte past the object's size, so a server that
// never stops cannot fill the disk; the whole-file check then rejects the result. A range
// answered in a compressed encoding is dropped and the object fetched whole. A full disk
// removes the partial file, which would otherwise keep the disk full. Bytes count into p.
Error fetchTo(ObjectFetcher& from, ObjectRef object, const std::filesystem::path& dest,
              PartDigest& hashed, Progress& p);

// One attempt at chunk c, streamed through a small buffer into out at offset and digested as it
// comes; nothing is written outside the chunk's own range, so other chunks of the same file can
// be written at the same time. A body of the wrong size or digest fails with kDamagedPiece, its
// bytes taken back out of p.
Error fetchChunkAt(ObjectFetcher& from, const manifest::Chunk& c, File& out, std::int64_t offset,
                   Progress& p);

// One attempt at a delta object (named by manifest::deltaObjectName) of size bytes, read whole
// into memory: a delta is at most half a chunk. Anything but a 200 with exactly size bytes
// fails, with the progress as it found it; bytes count into p as they arrive.
Result<std::string> fetchDelta(ObjectFetcher& from, std::string_view name, std::int64_t size,
                               Progress& p);

}  // namespace mk
