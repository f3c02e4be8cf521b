// A string that keeps up to N bytes inside itself, for short texts held by the hundred thousand
// (a release's digests): no heap block each, so none to allocate, free or fault in. A longer text
// still fits, on the heap, as in any string.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mk {

// A text type other than Self that reads as a std::string_view.
template <class Text, class Self>
concept TextOtherThan =
    !std::is_same_v<Text, Self> && std::is_convertible_v<const Text&, std::string_view>;

template <std::size_t N>
class InlineString {
 public:
  // The buffer stays unwritten until a text goes in.
  InlineString() noexcept {}
  // Implicit, so the field takes what a std::string field took; assignment goes through them
  // too, which keeps "= {}" the empty string.
  InlineString(std::string_view s) { assign(s.data(), s.size()); }
  InlineString(const std::string& s) : InlineString(std::string_view(s)) {}
  InlineString(const char* s) : InlineString(std::string_view(s)) {}

  InlineString(const InlineString& other) { assign(other.data(), other.size()); }
  InlineString(InlineString&& other) noexcept { take(other); }
  InlineString& operator=(const InlineString& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  InlineString& operator=(InlineString&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineString() { release(); }

  // The text becomes the n bytes at s, which may lie inside this string.
  void assign(const char* s, std::size_t n) {
    if (n <= N) {
      char* old = onHeap() ? text_.heap : nullptr;
      if (n > 0) std::memmove(text_.local, s, n);
      delete[] old;
    } else {
      char* copy = new char[n];
      std::memcpy(copy, s, n);
      release();
      text_.heap = copy;
    }
    size_ = n;
  }
  void clear() noexcept {
    release();
    size_ = 0;
  }

  const char* data() const noexcept { return onHeap() ? text_.heap : text_.local; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const InlineString& a, const InlineString& b) noexcept {
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const InlineString& a, const InlineString& b) noexcept {
    return a.view() <=> b.view();
  }
  // Against any other text (std::string, std::string_view, a literal), on either side. A
  // template, so that no side needs a conversion the other candidates could match as well.
  template <TextOtherThan<InlineString> Text>
  friend bool operator==(const InlineString& a, const Text& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <TextOtherThan<InlineString> Text>
  friend std::strong_ordering operator<=>(const InlineString& a, const Text& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(std::string_view a, const InlineString& b) {
    std::string s;
    s.reserve(a.size() + b.size());
    return s.append(a).append(b.view());
  }
  friend std::string operator+(const InlineString& a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    return s.append(a.view()).append(b);
  }
  // For {fmt} releases that format only what names its view.
  // NOLINTNEXTLINE(readability-identifier-naming): the name {fmt} looks for
  friend std::string_view format_as(const InlineString& s) noexcept { return s.view(); }

 private:
  bool onHeap() const noexcept { return size_ > N; }
  void release() noexcept {
    if (onHeap()) delete[] text_.heap;
  }
  // Leaves other empty; this string holds nothing on entry.
  void take(InlineString& other) noexcept {
    if (other.onHeap()) {
      text_.heap = other.text_.heap;
    } else if (other.size_ > 0) {
      std::memcpy(text_.local, other.text_.local, other.size_);
    }
    size_ = std::exchange(other.size_, 0);
  }

  union Storage {
    char local[N];  // the text when size_ <= N
    char* heap;     // else the text, owned
  };
  std::size_t size_ = 0;
  Storage text_;
};

}  // namespace mk
