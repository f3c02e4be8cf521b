#include "engine/release_check.hpp"

#include <charconv>

#include "base/signature.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {
Error refused(const Error& reason) { return reason.wrap(kReleaseRefused); }
}  // namespace

Result<FetchedRelease> fetchRelease(ServerClient& server, std::string_view publisherKey,
                                    const std::filesystem::path& floorFile) {
  auto bytes = server.fetchManifestBytes();
  if (!bytes) return fail(bytes.error());
  FetchedRelease out{std::move(*bytes), 0};
  if (publisherKey.empty()) return out;

  auto signature = server.fetchSignatureBytes();
  if (!signature) return fail(signature.error());
  auto checked = checkSignature(publisherKey, out.bytes, *signature);
  if (!checked) return fail(refused(checked.error()));
  if (Error older = checkSequence(checked->sequence, readSequenceFloor(floorFile))) {
    return fail(refused(older));
  }
  out.sequence = checked->sequence;
  return out;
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
