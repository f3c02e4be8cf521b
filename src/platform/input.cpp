/*
 * Splits a byte stream into lines, refilling the fixed buffer from the source only once the bytes
 * in it are used up, and gives every caller one shared standard-input source that forwards to the
 * console layer.
 */
#include "platform/input.hpp"

#include <cstring>

#include "platform/console.hpp"

namespace mk {

std::pair<std::string, bool> LineReader::readLine() {
  std::string line;
  for (;;) {
    if (pos_ < end_) {
      const std::uint8_t* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      std::size_t take =
          nl != nullptr ? static_cast<const std::uint8_t*>(nl) - start + 1 : end_ - pos_;
      line.append(reinterpret_cast<const char*>(start), take);
      pos_ += take;
      if (nl != nullptr) return {std::move(line), true};
    }
    // A stored read error stops further reads, but only after the bytes that came with it have
    // been returned.
    if (err_) return {std::move(line), false};
    pos_ = end_ = 0;
    Error err;
    std::size_t n = src_->read(buf_, err);
    end_ = n;
    if (err) err_ = err;
    // Zero bytes with no error is a clean end of input; the partial line is returned with ok
    // false.
    if (n == 0 && err.ok()) return {std::move(line), false};
  }
}

namespace {
// Forwards to the console layer's stream object, which may be rebound after start-up.
class StdinSource final : public Reader {
 public:
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    return standardInput().read(buf, err);
  }
};
}  // namespace

std::shared_ptr<Reader> standardInputReader() {
  // Made once, on the first call.
  static const std::shared_ptr<Reader> kIn = std::make_shared<StdinSource>();
  return kIn;
}

}  // namespace mk
