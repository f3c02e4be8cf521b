/*
 * Turns terminal echo off on standard input through termios, keeping the earlier mode for the
 * destructor to restore; input that is no terminal stays untouched.
 */
#include <termios.h>
#include <unistd.h>

#include "platform/hidden_input.hpp"

namespace mk {

struct HiddenInput::State {
  termios saved;
};

HiddenInput::HiddenInput() {
  termios mode{};
  if (!::isatty(0) || ::tcgetattr(0, &mode) != 0) return;
  auto state = std::make_unique<State>(State{mode});
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(0, TCSANOW, &mode) != 0) return;
  state_ = std::move(state);
}

HiddenInput::~HiddenInput() {
  if (state_) ::tcsetattr(0, TCSANOW, &state_->saved);
}

}  // namespace mk
