#include <windows.h>

#include "platform/hidden_input.hpp"

namespace mk {

struct HiddenInput::State {
  HANDLE input;
  DWORD saved;
};

HiddenInput::HiddenInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Only a console has a mode; a pipe or file fails here and is left alone.
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return;
  state_ = std::make_unique<State>(State{in, mode});
}

HiddenInput::~HiddenInput() {
  if (state_) SetConsoleMode(state_->input, state_->saved);
}

}  // namespace mk
