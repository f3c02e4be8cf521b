#include "window/ui_queue.hpp"

namespace mk {

void UiQueue::attach(Shell& shell) {
  std::lock_guard lock(mu_);
  shell_ = &shell;
}

void UiQueue::detach() {
  std::lock_guard lock(mu_);
  shell_ = nullptr;
}

void UiQueue::post(std::function<void(Shell&)> fn) {
  std::lock_guard lock(mu_);
  if (shell_ == nullptr) return;
  // Looked up again when it runs: the shell drops queued functions when its loop ends, and this
  // keeps a function that slips past that from reaching a shell that is gone.
  shell_->dispatch([this, fn = std::move(fn)] {
    Shell* shell = nullptr;
    {
      std::lock_guard lock(mu_);
      shell = shell_;
    }
    if (shell != nullptr) fn(*shell);
  });
}

}  // namespace mk
