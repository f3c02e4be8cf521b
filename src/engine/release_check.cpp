#include "engine/release_check.hpp"

#include <charconv>

#include "base/signature.hpp"
#include "base/text.hpp"
#include "engine/kept_release.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

Error refused(const Error& reason) { return reason.wrap(kReleaseRefused); }

// One round of requests, conditional on kept when given; what a 304 confirms is moved out of
// kept.
struct Round {
  KeptRelease release;      // what the server's answers amount to
  bool reusedKept = false;  // some answer was a 304
  bool fresh = false;       // some answer brought bytes
  std::uint64_t sequence = 0;
  Error refusal;  // what the release check found wrong with the release, if anything
};

// A document's bytes and validators from a 200, or the kept ones (moved) after a 304.
void take(Fetched&& got, std::string* keptBytes, Validators* keptValidators, std::string& bytes,
          Validators& validators, Round& round) {
  if (got.notModified) {
    bytes = std::move(*keptBytes);
    validators = std::move(*keptValidators);
    round.reusedKept = true;
  } else {
    bytes = std::move(got.bytes);
    validators = std::move(got.validators);
    round.fresh = true;
  }
}

Result<Round> fetchRound(ServerClient& server, std::string_view publisherKey,
                         const std::filesystem::path& floorFile, KeptRelease* kept) {
  static const Validators kNone;
  Round round;
  round.release.folder = http::redactUrl(server.folderUrl());
  auto manifest = server.fetchManifest(kept ? kept->manifestValidators : kNone);
  if (!manifest) return fail(manifest.error());
  // The kept bytes were digested when they were read: a re-check does not digest them again.
  if (manifest->notModified) round.release.manifestSha256 = kept->manifestSha256;
  take(std::move(*manifest), kept ? &kept->manifest : nullptr,
       kept ? &kept->manifestValidators : nullptr, round.release.manifest,
       round.release.manifestValidators, round);
  if (publisherKey.empty()) return round;

  auto signature = server.fetchSignature(kept ? kept->signatureValidators : kNone);
  if (!signature) return fail(signature.error());
  take(std::move(*signature), kept ? &kept->signature : nullptr,
       kept ? &kept->signatureValidators : nullptr, round.release.signature,
       round.release.signatureValidators, round);
  auto checked = checkSignature(publisherKey, round.release.manifest, round.release.signature);
  if (!checked) {
    round.refusal = refused(checked.error());
  } else if (Error older = checkSequence(checked->sequence, readSequenceFloor(floorFile))) {
    round.refusal = refused(older);
  }
  if (checked) round.sequence = checked->sequence;
  return round;
}

}  // namespace

Result<FetchedRelease> fetchRelease(ServerClient& server, std::string_view publisherKey,
                                    const std::filesystem::path& floorFile) {
  const std::filesystem::path keptFile = floorFile.parent_path() / std::string(kKeptReleaseName);
  std::optional<KeptRelease> kept = readKeptRelease(keptFile);
  if (kept && kept->folder != http::redactUrl(server.folderUrl())) kept.reset();

  auto round = fetchRound(server, publisherKey, floorFile, kept ? &*kept : nullptr);
  // Kept bytes the checks refuse (a signature that no longer holds for this launcher's key, a
  // sequence below the floor) are not trusted further: the server is asked plainly.
  if (round && round->refusal && round->reusedKept) {
    round = fetchRound(server, publisherKey, floorFile, nullptr);
  }
  if (!round) return fail(round.error());
  if (round->refusal) return fail(round->refusal);
  if (round->fresh) {
    const KeptRelease& r = round->release;
    // Keeping is only worth its disk and time when the next check can ask conditionally. A
    // failed write costs the next check a plain request, nothing more.
    if (!r.manifestValidators.empty() && (publisherKey.empty() || !r.signatureValidators.empty())) {
      (void)writeKeptRelease(keptFile, r);
    } else {
      (void)removeFile(keptFile);
    }
  }
  return FetchedRelease{std::move(round->release.manifest), round->sequence, !round->fresh,
                        std::move(round->release.manifestSha256)};
}

std::uint64_t readSequenceFloor(const std::filesystem::path& floorFile) {
  auto text = readFile(floorFile, 64);
  if (!text) return 0;
  std::string_view digits = trimSpace(*text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

Error raiseSequenceFloor(const std::filesystem::path& floorFile, std::uint64_t sequence) {
  if (sequence <= readSequenceFloor(floorFile)) return {};
  return writeFile(floorFile, std::to_string(sequence) + "\n");
}

Error raiseFloorBeforeChange(const std::filesystem::path& floorFile, std::uint64_t sequence) {
  Error err = raiseSequenceFloor(floorFile, sequence);
  return err.ok() ? err : err.wrap(kFloorNotRecorded);
}

}  // namespace mk
