// Typing that does not show: while a HiddenInput lives, what the player types on the console
// (the download password) is not echoed. Input that is not a terminal (a pipe, a file) is left
// as it is. Used from the task that reads the console.
#pragma once

#include <memory>

namespace mk {

class HiddenInput {
 public:
  HiddenInput();
  ~HiddenInput();  // echo back on as it was
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // True when echo was turned off: the player's Enter then did not show either.
  bool active() const { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mk
