// gzip copies of objects, as nginx's gzip_static and common CDNs hand them out with
// "Content-Encoding: gzip". The launcher never sees the compressed bytes: its HTTP transport
// undoes the encoding, and the plain bytes are what it verifies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"

namespace mk::release {

// Compresses everything in into one gzip member written to out (best compression: a release is
// written once and downloaded many times). Returns the compressed size.
Result<std::int64_t> gzip(Reader& in, Writer& out);

// Unpacks one gzip member from in, writing the plain bytes to out. A damaged or cut member and
// bytes after the member are errors (a client would not unpack them to the object either).
Error gunzip(Reader& in, Writer& out);

// The same for bytes held in memory (the manifest and its manifest.json.gz).
Result<std::string> gzipBytes(std::string_view plain);
Result<std::string> gunzipBytes(std::string_view packed);

}  // namespace mk::release
