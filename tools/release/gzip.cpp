// zlib from the system.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "release/gzip.hpp"

namespace mk::release {

namespace {

// Each direction uses two buffers of this many bytes (1 << 18 = 262144), one for plain and one for
// packed bytes, refilled or drained one step at a time.
constexpr std::size_t kStep = 1 << 18;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapping

// Owns a z_stream set up for one direction.
class Stream {
 public:
  explicit Stream(bool deflating) : deflating_(deflating) {}
  // Only a stream whose init succeeded is ended, so a Stream whose init failed is destroyed
  // without calling into zlib.
  ~Stream() {
    if (!ready_) return;
    if (deflating_) {
      deflateEnd(&z_);
    } else {
      inflateEnd(&z_);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  bool init() {
    // memLevel 9 is zlib's largest; together with Z_BEST_COMPRESSION it favours the smallest
    // output over speed and memory.
    ready_ = deflating_ ? deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 9,
                                       Z_DEFAULT_STRATEGY) == Z_OK
                        : inflateInit2(&z_, kGzipWindow) == Z_OK;
    return ready_;
  }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool deflating_;
  bool ready_ = false;
};

}  // namespace

Result<std::int64_t> gzip(Reader& in, Writer& out) {
  Stream s(true);
  if (!s.init()) return fail(Error::make("gzip: cannot start the compressor"));
  z_stream& z = s.z();
  std::vector<std::uint8_t> plain(kStep), packed(kStep);
  std::int64_t written = 0;
  bool end = false;
  while (!end) {
    Error err;
    std::size_t n = in.read(plain, err);
    if (err) return fail(err);
    // A zero-byte read marks the end. That empty input still goes through deflate with Z_FINISH,
    // which writes the trailer, so empty input yields a complete, valid empty gzip member.
    end = n == 0;
    z.next_in = plain.data();
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    // A full output buffer means deflate may hold more, so it is drained again. After the last
    // read, deflate is called until it reports Z_STREAM_END, since Z_FINISH can need several calls
    // when the trailer does not fit.
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail(Error::make("gzip: compressor failed"));
      std::size_t have = packed.size() - z.avail_out;
      if (Error e = out.write(std::span(packed).first(have))) return fail(e);
      written += static_cast<std::int64_t>(have);
    } while (z.avail_out == 0 || (end && rc != Z_STREAM_END));
  }
  return written;
}

Error gunzip(Reader& in, Writer& out) {
  Stream s(false);
  if (!s.init()) return Error::make("gzip: cannot start the decompressor");
  z_stream& z = s.z();
  std::vector<std::uint8_t> packed(kStep), plain(kStep);
  bool inputEnd = false;
  for (;;) {
    // New input is read only once inflate has consumed all of the previous read. After the reader
    // has reported its end, inflate keeps running on what is left.
    if (z.avail_in == 0 && !inputEnd) {
      Error err;
      std::size_t n = in.read(packed, err);
      if (err) return err;
      inputEnd = n == 0;
      z.next_in = packed.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = plain.data();
    z.avail_out = static_cast<uInt>(plain.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t have = plain.size() - z.avail_out;
    if (Error e = out.write(std::span(plain).first(have))) return e;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means inflate made no progress. With the input exhausted and no output produced,
    // the member ended before its trailer.
    if (rc == Z_BUF_ERROR && inputEnd && have == 0) {
      return Error::make("the gzip stream is cut short");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error::make(
          fmt::format("not a valid gzip stream ({})", z.msg != nullptr ? z.msg : "damaged"));
    }
  }
  // One member only: what a client unpacks must be exactly the object.
  if (z.avail_in > 0) return Error::make("data after the end of the gzip stream");
  // When the reader has not yet returned 0, one more byte is requested to detect trailing data. A
  // failure of that read is what the function returns.
  std::uint8_t probe[1];
  Error err;
  if (!inputEnd && in.read(probe, err) > 0) {
    return Error::make("data after the end of the gzip stream");
  }
  return err;
}

namespace {

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  // Never sets the error. Once the bytes run out, each read returns 0, which gzip and gunzip take
  // as the end of input.
  std::size_t read(std::span<std::uint8_t> buf, Error&) override {
    std::size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

struct BytesWriter final : Writer {
  std::string bytes;
  Error write(std::span<const std::uint8_t> b) override {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
};

}  // namespace

Result<std::string> gzipBytes(std::string_view plain) {
  BytesReader in(plain);
  BytesWriter out;
  if (auto n = gzip(in, out); !n) return fail(n.error());
  return std::move(out.bytes);
}

Result<std::string> gunzipBytes(std::string_view packed) {
  BytesReader in(packed);
  BytesWriter out;
  if (Error err = gunzip(in, out)) return fail(err);
  return std::move(out.bytes);
}

}  // namespace mk::release
