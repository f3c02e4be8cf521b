// Line input over a byte stream with a fixed 4096-byte buffer: the launcher reads the player's
// answers (password, "press Enter") from standard input through one of these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/io.hpp"

namespace mk {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // Reads from src, which the reader shares.
  explicit LineReader(std::shared_ptr<Reader> src) : src_(std::move(src)) {}

  // One line up to and including its line feed (a console line keeps its carriage return).
  // ok is true when the line ended in a line feed; at end of input or on a read error ok is
  // false and the text is whatever was read before it. Bytes after the line stay buffered for
  // the next call.
  std::pair<std::string, bool> readLine();

  // The last read error, empty at a clean end of input.
  const Error& error() const { return err_; }

 private:
  std::shared_ptr<Reader> src_;
  std::array<std::uint8_t, kBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  Error err_;
};

// The program's standard input as the launcher found it, shared by every reader made over it.
std::shared_ptr<Reader> standardInputReader();

}  // namespace mk
