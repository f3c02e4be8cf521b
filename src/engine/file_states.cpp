#include "engine/file_states.hpp"

#include <algorithm>
#include <cstring>

#include "base/json.hpp"
#include "platform/file.hpp"

namespace mk {

PackedDigest::PackedDigest(std::string_view hex) {
  if (auto bytes = fromHex(hex)) {
    bytes_ = *bytes;
    set_ = true;
  }
}

std::string PackedDigest::hex() const { return set_ ? toHex(bytes_) : std::string(); }

bool PackedDigest::matches(std::string_view hex) const {
  // Against the digits it would write, without decoding the text: once per file of a check.
  static constexpr char kDigits[] = "0123456789abcdef";
  if (!set_ || hex.size() != 2 * bytes_.size()) return false;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (hex[2 * i] != kDigits[bytes_[i] >> 4] || hex[2 * i + 1] != kDigits[bytes_[i] & 15]) {
      return false;
    }
  }
  return true;
}

void FileStateList::reserve(std::size_t entries, std::size_t pathBytes) {
  ends_.reserve(entries);
  states_.reserve(entries);
  paths_.reserve(pathBytes);
}

void FileStateList::clear() {
  paths_.clear();
  ends_.clear();
  states_.clear();
}

void FileStateList::add(std::string_view path, FileState state) {
  paths_.append(path);
  ends_.push_back(paths_.size());
  states_.push_back(std::move(state));
}

std::string encodeState(const FileStateList& state) {
  json::Writer w(false);
  w.beginObject();
  for (const auto& [path, fs] : state) {
    w.key(path).beginObject();
    w.key("size").int64(fs.size);
    w.key("mtime").int64(fs.modTime);
    w.key("sha256").string(fs.sha256.hex());
    w.endObject();
  }
  w.endObject();
  return w.take();
}

namespace {

// Reads the form encodeState writes, with no document in between: on a VM every page of a
// document's memory costs a fault, and the cache is read on every start. Anything else (white
// space, escapes, nulls, other numbers or keys) is left to the general decoder, which also
// decides what is damaged.
//
// From a file it reads a window at a time and never holds the whole text: the cache is read
// while the release's records are held, and its text beside them was the largest part of a
// check's memory. An entry longer than the window keeps ahead is left to the general decoder
// too.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  explicit WrittenForm(Reader& in) : in_(&in), window_(kWindow, '\0'), ended_(false) {
    p_ = end_ = window_.data();
  }

  // entries: how many to make room for; bytes: the text's size, which bounds their paths. Room
  // never written takes no memory, and a path buffer grown by doubling would leave its smaller
  // copies behind.
  std::optional<FileStateList> decode(std::size_t entries, std::size_t bytes) {
    FileStateList out;
    out.reserve(entries, bytes);
    refill();
    if (!literal("{")) return std::nullopt;
    if (literal("}")) return atEnd() ? std::optional(std::move(out)) : std::nullopt;
    for (;;) {
      refill();
      std::string_view path, digest;
      FileState fs;
      if (!string(path) || !literal(":{\"size\":") || !integer(fs.size) ||
          !literal(",\"mtime\":") || !integer(fs.modTime) || !literal(",\"sha256\":") ||
          !string(digest) || !literal("}")) {
        return std::nullopt;
      }
      fs.sha256 = digest;
      out.add(path, std::move(fs));
      if (literal(",")) continue;
      if (literal("}") && atEnd()) return out;
      return std::nullopt;
    }
  }

 private:
  static constexpr std::size_t kWindow = 256 << 10;
  // Bytes kept ahead of the cursor before each entry: any entry up to this long is whole.
  static constexpr std::size_t kAhead = 64 << 10;

  // Moves what is left of the window to its front and fills the rest, once fewer than kAhead
  // bytes are left. A read failure ends the text there, which the decoder then finds damaged.
  void refill() {
    if (ended_ || static_cast<std::size_t>(end_ - p_) >= kAhead) return;
    auto left = static_cast<std::size_t>(end_ - p_);
    std::memmove(window_.data(), p_, left);
    auto free =
        std::span(reinterpret_cast<std::uint8_t*>(window_.data()), window_.size()).subspan(left);
    Error err;
    std::size_t got = readFull(*in_, free, ended_, err);
    ended_ = ended_ || err;
    p_ = window_.data();
    end_ = window_.data() + left + got;
  }

  bool atEnd() {
    refill();
    return p_ == end_ && ended_;
  }

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() ||
        std::memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }

  bool string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const auto* close = static_cast<const char*>(std::memchr(start, '"', end_ - start));
    if (close == nullptr) return false;
    for (const char* c = start; c < close; ++c) {
      if (static_cast<unsigned char>(*c) < 0x20 || *c == '\\') return false;
    }
    out = {start, static_cast<std::size_t>(close - start)};
    p_ = close + 1;
    return true;
  }

  // A plain decimal integer within 64 bits: "0", or an optional minus and a digit other than 0
  // followed by at most 18 more.
  bool integer(std::int64_t& out) {
    bool minus = literal("-");
    if (p_ == end_ || *p_ < '0' || *p_ > '9' || (*p_ == '0' && minus)) return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    std::uint64_t v = 0;
    int digits = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (++digits > 19) return false;
      v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = minus ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
  }

  const char* p_;
  const char* end_;
  Reader* in_ = nullptr;  // null: the whole text is at hand
  std::string window_;
  bool ended_ = true;  // nothing more to read
};

constexpr std::size_t kCountBlock = 256 << 10;

// Every entry opens one object, so the count of "{" bounds the entries without a guess.
std::size_t countOpenings(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
}

std::optional<FileStateList> decodeDocument(std::string_view text) {
  rapidjson::Document doc;
  if (json::parse(doc, text)) return std::nullopt;
  FileStateList out;
  if (doc.IsNull()) return out;
  if (!doc.IsObject()) return std::nullopt;
  out.reserve(doc.MemberCount());
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    FileState fs;
    if (!it->value.IsNull()) {
      std::string digest;
      if (!it->value.IsObject() || json::readInt64(it->value, "size", fs.size) ||
          json::readInt64(it->value, "mtime", fs.modTime) ||
          json::readString(it->value, "sha256", digest)) {
        return std::nullopt;
      }
      fs.sha256 = digest;
    }
    out.add(std::string_view(it->name.GetString(), it->name.GetStringLength()), std::move(fs));
  }
  return out;
}

// Sorts entries listed out of order and keeps the later of a path listed twice. The files the
// launcher writes are in order, so this is one pass over them.
void normalize(FileStateList& list) {
  bool ascending = true;
  for (std::size_t i = 1; i < list.size() && ascending; ++i) {
    ascending = list.path(i - 1) < list.path(i);
  }
  if (ascending) return;
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return list.path(a) < list.path(b); });
  FileStateList sorted;
  sorted.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && list.path(order[k + 1]) == list.path(order[k])) continue;
    sorted.add(list.path(order[k]), list.state(order[k]));
  }
  list = std::move(sorted);
}

}  // namespace

std::optional<FileStateList> decodeState(std::string_view text) {
  auto list = WrittenForm(text).decode(countOpenings(text), text.size());
  if (!list) list = decodeDocument(text);
  if (list) normalize(*list);
  return list;
}

std::optional<FileStateList> readState(const std::filesystem::path& file) {
  auto in = File::open(file, File::Mode::Read);
  if (!in) return std::nullopt;
  // Counted a window at a time as well, then read again from the page cache.
  std::size_t entries = 0, bytes = 0;
  std::string block(kCountBlock, '\0');
  for (;;) {
    Error err;
    std::size_t got =
        in->read(std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()), err);
    if (err) return std::nullopt;
    if (got == 0) break;
    bytes += got;
    entries += countOpenings(std::string_view(block).substr(0, got));
  }
  if (in->seek(0)) return std::nullopt;
  if (auto list = WrittenForm(*in).decode(entries, bytes)) {
    normalize(*list);
    return list;
  }
  // Not the written form: the general decoder needs the whole text.
  (void)in->close();
  auto text = readFile(file);
  return text ? decodeState(*text) : std::nullopt;
}

void FileStateCache::load() {
  if (readStarted_) return;
  readStarted_ = true;
  loader_ = std::jthread([this] { loaded_ = readState(file_); });
}

void FileStateCache::awaitLoad() const {
  if (!readStarted_) {
    readStarted_ = true;
    loaded_ = readState(file_);
  } else if (loader_.joinable()) {
    loader_.join();
  } else {
    return;
  }
  if (loaded_) {
    sorted_ = std::move(*loaded_);
    gone_.assign(sorted_.size(), false);
    goneCount_ = 0;
    added_.clear();
    loaded_.reset();
  }
}

std::optional<std::size_t> FileStateCache::slotOf(std::string_view path) const {
  std::size_t low = 0, high = sorted_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (sorted_.path(mid) < path) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == sorted_.size() || sorted_.path(low) != path) return std::nullopt;
  return low;
}

const FileState* FileStateCache::find(std::string_view path) const {
  awaitLoad();
  if (auto i = slotOf(path)) return gone_[*i] ? nullptr : &sorted_.state(*i);
  auto it = added_.find(path);
  return it == added_.end() ? nullptr : &it->second;
}

bool FileStateCache::empty() const {
  awaitLoad();
  return sorted_.size() == goneCount_ && added_.empty();
}

const FileStateList& FileStateCache::entries() const {
  awaitLoad();
  settle();
  return sorted_;
}

void FileStateCache::set(std::string_view path, FileState state) {
  awaitLoad();
  dirty_ = true;
  if (auto i = slotOf(path)) {
    sorted_.state(*i) = std::move(state);
    if (gone_[*i]) {
      gone_[*i] = false;
      --goneCount_;
    }
    return;
  }
  added_.insert_or_assign(std::string(path), std::move(state));
}

void FileStateCache::erase(std::string_view path) {
  awaitLoad();
  if (auto i = slotOf(path)) {
    if (!gone_[*i]) {
      gone_[*i] = true;
      ++goneCount_;
      dirty_ = true;
    }
    return;
  }
  if (auto it = added_.find(path); it != added_.end()) {
    added_.erase(it);
    dirty_ = true;
  }
}

void FileStateCache::clear() {
  awaitLoad();
  if (!empty()) dirty_ = true;
  sorted_.clear();
  gone_.clear();
  goneCount_ = 0;
  added_.clear();
}

void FileStateCache::settle() const {
  if (added_.empty() && goneCount_ == 0) return;
  FileStateList merged;
  merged.reserve(sorted_.size() - goneCount_ + added_.size());
  auto fresh = added_.begin();
  for (std::size_t i = 0; i < sorted_.size(); ++i) {
    if (gone_[i]) continue;
    // added_ holds no path of sorted_, so the two lists only interleave.
    for (; fresh != added_.end() && fresh->first < sorted_.path(i); ++fresh) {
      merged.add(fresh->first, fresh->second);
    }
    merged.add(sorted_.path(i), sorted_.state(i));
  }
  for (; fresh != added_.end(); ++fresh) merged.add(fresh->first, fresh->second);
  sorted_ = std::move(merged);
  gone_.assign(sorted_.size(), false);
  goneCount_ = 0;
  added_.clear();
}

Error FileStateCache::saveThrottled(Nanos now) {
  if (lastSave_ && now - *lastSave_ < std::chrono::seconds(1)) return {};
  return flush(now);
}

Error FileStateCache::flush(Nanos now) {
  lastSave_ = now;
  if (!dirty_) return {};
  if (Error e = save()) return e;
  dirty_ = false;
  return {};
}

Error FileStateCache::save() {
  // writeFile's fresh temporary never follows a link and is flushed before the rename.
  return writeFile(file_, encodeState(entries()), 0644);
}

}  // namespace mk
