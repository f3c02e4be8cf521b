// The Windows build of the tool carries no zlib: gzip copies are made and checked by the Linux
// build, which publishes and serves download folders.
#include "release/gzip.hpp"

namespace mk::release {

namespace {
constexpr const char* kNoGzip = "gzip copies are made and checked by the Linux build of this tool";
}  // namespace

Result<std::int64_t> gzip(Reader&, Writer&) { return fail(Error::make(kNoGzip)); }

Error gunzip(Reader&, Writer&) { return Error::make(kNoGzip); }

Result<std::string> gzipBytes(std::string_view) { return fail(Error::make(kNoGzip)); }
Result<std::string> gunzipBytes(std::string_view) { return fail(Error::make(kNoGzip)); }

}  // namespace mk::release
