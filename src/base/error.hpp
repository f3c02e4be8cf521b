// The one error type of the launcher: a value with a text, an optional cause and an optional
// system code. No exceptions cross our interfaces; operations return Error (empty on success) or
// Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace mk {

class [[nodiscard]] Error {
 public:
  // An empty error: success.
  Error() = default;

  // A new error with the given text and no cause.
  static Error make(std::string text);
  // A new error with the given text whose cause stays recognisable by identity; the cause's
  // text is not repeated.
  static Error make(std::string text, const Error& cause);
  // An error from the operating system. fileOp marks errors of an operation on one or two paths
  // (open, remove, status, rename), which the in-use test looks at.
  static Error system(std::string text, std::error_code code, bool fileOp = false);

  // "%s: %w": prefix, a colon and a blank, then this error's text; this error stays recognisable.
  Error wrap(std::string_view prefix) const;
  // "%w: %v": this error's text, a colon and a blank, then cause's text; only this error stays
  // recognisable, cause contributes its text alone.
  Error withDetail(const Error& cause) const;

  // True on success: reads the right way round at call sites ("if (renameFile(a, b).ok())").
  bool ok() const { return node_ == nullptr; }
  // True when there is an error.
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  // The first system code along the chain of causes; empty when there is none.
  std::error_code code() const;
  // True when this error or one of its causes came from a file operation.
  bool fromFileOp() const;

  // True when target is this error or one of its causes, by identity.
  friend bool is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::error_code code;
    bool fileOp = false;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool is(const Error& err, const Error& target);

// The three error values, each one object recognised by identity through any wrapping.
extern const Error kErrWrongPassword;  // "wrong download password"
extern const Error kErrUnreachable;    // "can't reach the download server"
extern const Error kErrPaused;         // "paused"

// A value or the error that kept it from being made. Like Error, it must not be dropped
// unread: a caller that means to ignore a failure says so with (void) and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// An error from errno (POSIX) with the given context, as "context: strerror".
Error posixError(std::string_view context, int err, bool fileOp = true);

}  // namespace mk
