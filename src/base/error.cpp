/*
 * Errors are immutable nodes shared by pointer and chained through their causes, so a copy keeps
 * the same node and that node marks the error wherever it travels. make, system, wrap and
 * withDetail each allocate a fresh node; code and fromFileOp walk the chain from the newest node
 * outward, and is compares node addresses along it.
 */
#include "base/error.hpp"

#include <cstring>

namespace mk {

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, false}));
}

Error Error::make(std::string text, const Error& cause) {
  // Only the cause's node is linked, not its text, so text() shows the new text alone.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}, false}));
}

Error Error::system(std::string text, std::error_code code, bool fileOp) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code, fileOp}));
}

Error Error::wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += this->text();
  // Linking this node keeps is(wrapped, original) true.
  return Error(std::make_shared<const Node>(Node{std::move(text), node_, {}, false}));
}

Error Error::withDetail(const Error& cause) const {
  std::string text = this->text();
  text += ": ";
  text += cause.text();
  // Only this node is linked; cause survives as text and is() will not find it.
  return Error(std::make_shared<const Node>(Node{std::move(text), node_, {}, false}));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  // A static empty string keeps the returned reference valid for a success value.
  return node_ ? node_->text : kEmpty;
}

std::error_code Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::fromFileOp() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->fileOp) return true;
  }
  return false;
}

bool is(const Error& err, const Error& target) {
  // An empty target matches only an empty error.
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// Each is a single node made once, so wrapped copies still point at it.
const Error kErrWrongPassword = Error::make("wrong download password");
const Error kErrUnreachable = Error::make("can't reach the download server");
const Error kErrPaused = Error::make("paused");

Error posixError(std::string_view context, int err, bool fileOp) {
  std::string text(context);
  text += ": ";
  text += std::strerror(err);
  return Error::system(std::move(text), std::error_code(err, std::generic_category()), fileOp);
}

}  // namespace mk
