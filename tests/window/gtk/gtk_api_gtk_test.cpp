// The loader of the window's libraries. Needs no display.
#include <gtest/gtest.h>

#include <string>

#include "window/gtk_api_gtk.hpp"

namespace mk {
namespace {

// A system without WebKitGTK, or with a library that is not it, has no window: the load fails and
// says what was missing.
TEST(GtkApi, MissingLibraryOrFunctionFailsNamingIt) {
  struct Case {
    const char* library;
    const char* named;  // in the error
  };
  const Case cases[] = {
      {"libmk-no-such-webkit.so.0", "libmk-no-such-webkit.so.0"},
      {"libc.so.6", "lacks g_free"},  // loads, but has none of the functions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    Result<GtkApi> api = loadGtkApi(c.library);
    ASSERT_FALSE(api.has_value());
    EXPECT_NE(api.error().text().find(c.named), std::string::npos) << api.error().text();
  }
}

}  // namespace
}  // namespace mk
