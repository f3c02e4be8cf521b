// The outcome of work that may not have been tried at all: what a connection fetching ahead
// hands the run's loop when the loop claims a piece of work.
#pragma once

#include <utility>

#include "base/error.hpp"

namespace mk {

class Outcome {
 public:
  // Nobody tried: the work is the loop's own, as if nothing had been fetched ahead.
  static Outcome notTried() { return Outcome(false, {}); }
  // Tried and finished; what it wrote still has the loop's checks ahead of it.
  static Outcome succeeded() { return Outcome(true, {}); }
  // Tried and failed with err: it stands as the loop's first failed attempt.
  static Outcome failed(Error err) { return Outcome(true, std::move(err)); }

  bool tried() const { return tried_; }
  bool ok() const { return tried_ && !err_; }
  const Error& error() const { return err_; }

 private:
  Outcome(bool tried, Error err) : tried_(tried), err_(std::move(err)) {}
  bool tried_;
  Error err_;
};

}  // namespace mk
