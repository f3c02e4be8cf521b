// Parse must never crash, hang or misbehave under the sanitizers on any bytes from the network,
// must agree with the document-based reference decoder, and what it accepts must survive an
// Encode and Parse round trip unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"
#include "reference_decode.hpp"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  Parse:     %.*s\n  reference: %.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mk::manifest;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = parse(text);
  // The reference parser takes a NUL byte for the end of the text; Parse refuses it.
  if (text.find('\0') != std::string_view::npos) {
    if (got) mismatch("accepted a NUL byte", "ok", "");
    return 0;
  }
  auto want = referenceParse(text);
  if (got.has_value() != want.has_value()) {
    mismatch("accepted by one decoder only", got ? "ok" : got.error().text(),
             want ? "ok" : want.error().text());
  }
  if (!got) {
    // Syntax errors carry RapidJSON's offset, which depends on its input stream type.
    auto syntax = [](const std::string& t) { return t.rfind("invalid JSON at offset ", 0) == 0; };
    if (syntax(got.error().text()) && syntax(want.error().text())) return 0;
    if (got.error().text() != want.error().text()) {
      mismatch("different errors", got.error().text(), want.error().text());
    }
    return 0;
  }
  if (!(*got == *want)) mismatch("different records", encode(*got), encode(*want));
  for (bool indent : {true, false}) {
    auto again = parse(encode(*got, indent));
    if (!again || !(*again == *got)) mismatch("round trip", encode(*got), text);
  }
  return 0;
}
