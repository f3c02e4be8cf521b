#include "window/gtk_api_gtk.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "platform/logger.hpp"

namespace mk {

Result<GtkApi> loadGtkApi(const char* library) {
  // Local: the libraries' symbols stay out of the process's global scope, where they could
  // interpose on anything else loaded later; each lookup goes through this handle.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    // dlerror names the file and why: not found, not a library, a dependency missing.
    return fail(Error::make(std::string("the web view library ") + quote(library) +
                            " could not be loaded" +
                            (why != nullptr ? std::string(": ") + why : "")));
  }
  GtkApi api;
  const char* missing = nullptr;
#define MK_GTK_LOOKUP(name)                                                \
  if (missing == nullptr) {                                                \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name)); \
    if (api.name == nullptr) missing = #name;                              \
  }
  MK_GTK_FUNCTIONS(MK_GTK_LOOKUP)
#undef MK_GTK_LOOKUP
  if (missing != nullptr) {
    dlclose(handle);
    return fail(
        Error::make(std::string("the web view library ") + quote(library) + " lacks " + missing));
  }
  // Never closed: GTK and WebKit cannot be unloaded once they have run.
  return api;
}

namespace {

std::optional<GtkApi>& loadedApi() {
  static std::optional<GtkApi> api;
  return api;
}

}  // namespace

const GtkApi* gtkApi() {
  static std::once_flag once;
  std::call_once(once, [] {
    Result<GtkApi> api = loadGtkApi(kWebKitGtkLibrary);
    if (api) {
      loadedApi() = *api;
    } else {
      logParts("the window could not be opened:", api.error().text());
    }
  });
  return loadedApi() ? &*loadedApi() : nullptr;
}

const GtkApi& gtk() {
  const GtkApi* api = gtkApi();
  // Reached without a table only by a fault in the caller; stopping beats calling through null.
  if (api == nullptr) std::abort();
  return *api;
}

}  // namespace mk
