// The window shell: one top-level window that hosts a web view. The window front end reaches the
// web view only through this interface; shell_gtk.cpp (WebKitGTK) and shell_win32.cpp (WebView2)
// implement it.
//
// Threads: the shell is created on one thread, which becomes its UI thread. Every method but
// dispatch() must be called on the UI thread; dispatch() may be called from any thread, also
// after the loop has ended (the function is then dropped).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

struct ShellOptions {
  bool devTools = false;                 // developer tools and the web view's default context menu
  std::filesystem::path userDataFolder;  // the web view's profile; created when missing
  std::string title;
  int width = 0;  // client area in physical pixels
  int height = 0;
  int iconResource = 1;   // Windows: icon group id in the executable; GTK: the embedded logo icon
  bool autoFocus = true;  // the web view takes the keyboard focus when the window is activated
  bool center = true;     // centred on the primary screen
  // Windows: how long the runtime may take to make the web view before the window is given up
  // (the console then takes over). The GTK web view is made at once.
  std::chrono::milliseconds createTimeout{30000};
};

// A host function bound into the page. It receives the call's arguments as the text of a JSON
// array and returns the JSON text of its result ("null" for none) or an error, which rejects the
// page's promise with the error's text. Runs on the UI thread and must not block.
using HostFunction = std::function<Result<std::string>(std::string_view argsJson)>;

class Shell {
 public:
  virtual ~Shell() = default;  // destroys the window

  // Resizes the outer window, keeping its position, so that the client area is width x height,
  // and takes away the sizing frame and the maximise box.
  virtual void setFixedSize(int width, int height) = 0;
  // Makes window.<name>(...) a global function of every document loaded afterwards; each call
  // returns a promise of the host function's result.
  virtual void bind(const std::string& name, HostFunction fn) = 0;
  // Loads a document given as text (no URL, no file on disk).
  virtual void loadHtml(const std::string& html) = 0;
  // Runs the message loop on this thread until terminate() or the user closes the window.
  virtual void run() = 0;
  // Queues fn onto the UI thread. Any thread.
  virtual void dispatch(std::function<void()> fn) = 0;
  // Runs a script in the current document; its result is ignored.
  virtual void evaluate(const std::string& script) = 0;
  // Ends the message loop.
  virtual void terminate() = 0;
  // Minimises the window.
  virtual void minimize() = 0;
  // Restores the window when minimised and brings it to the front.
  virtual void present() = 0;
  // The native window: HWND on Windows, GtkWindow* on Linux.
  virtual void* nativeHandle() const = 0;
};

// The installed web view runtime's version; empty when there is none (no loader or runtime on
// Windows, no display or no WebKitGTK on Linux). Has no other side effect, but that on Linux the
// first call loads WebKitGTK and logs one line when it cannot.
std::string webViewVersion();

// Creates the window and its web view; fails when either cannot be made.
Result<std::unique_ptr<Shell>> createShell(const ShellOptions& options);

}  // namespace mk
