// Byte sources and sinks for tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.hpp"

namespace mk::test {

// Gives the text, at most `step` bytes per read, then end of stream (or `endError`).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text, std::size_t step = SIZE_MAX, Error endError = {})
      : text_(std::move(text)), step_(step), endError_(std::move(endError)) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    std::size_t n = std::min({buf.size(), text_.size() - pos_, step_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    if (n == 0 && endError_) err = endError_;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t step_;
  Error endError_;
};

// Keeps everything written to it.
struct StringWriter final : Writer {
  std::string text;
  Error write(std::span<const std::uint8_t> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
};

// Reads r to its end or its first error, at most `step` bytes a read; the bytes that came
// before an error are kept.
inline std::string readAll(Reader& r, Error& err, std::size_t step = 1000) {
  std::string out;
  std::vector<std::uint8_t> buf(step);
  for (;;) {
    std::size_t n = r.read(buf, err);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err || n == 0) return out;
  }
}

}  // namespace mk::test
