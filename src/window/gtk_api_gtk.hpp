// The WebKitGTK, GTK, GDK, GLib, GObject and JavaScriptCore functions the window calls, looked up
// at run time. The launcher links none of those libraries, so a console run does not pay for
// mapping them, and a system without WebKitGTK still starts and falls back to the console.
//
// Each pointer has the type of the function in the library's own header, so a signature cannot
// drift from the one that is called. Macros of those headers that expand to function calls
// (g_signal_connect, GTK_TYPE_*, checked casts) must not be used: call the table instead.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/error.hpp"

// Every function the window calls, in one list: the table's fields and the names looked up.
#define MK_GTK_FUNCTIONS(X)                                        \
  X(g_free)                                                        \
  X(g_idle_add_full)                                               \
  X(g_main_loop_new)                                               \
  X(g_main_loop_quit)                                              \
  X(g_main_loop_run)                                               \
  X(g_main_loop_unref)                                             \
  X(g_mkdir_with_parents)                                          \
  X(g_object_new)                                                  \
  X(g_object_unref)                                                \
  X(g_signal_connect_data)                                         \
  X(g_signal_handlers_disconnect_matched)                          \
  X(g_source_remove)                                               \
  X(gdk_display_get_default)                                       \
  X(gdk_display_get_monitor)                                       \
  X(gdk_display_get_n_monitors)                                    \
  X(gdk_display_get_primary_monitor)                               \
  X(gdk_monitor_get_scale_factor)                                  \
  X(gdk_pixbuf_loader_close)                                       \
  X(gdk_pixbuf_loader_get_pixbuf)                                  \
  X(gdk_pixbuf_loader_new)                                         \
  X(gdk_pixbuf_loader_write)                                       \
  X(gtk_container_add)                                             \
  X(gtk_disable_setlocale)                                         \
  X(gtk_init_check)                                                \
  X(gtk_widget_destroy)                                            \
  X(gtk_widget_get_scale_factor)                                   \
  X(gtk_widget_grab_focus)                                         \
  X(gtk_widget_hide)                                               \
  X(gtk_widget_set_size_request)                                   \
  X(gtk_widget_show_all)                                           \
  X(gtk_window_deiconify)                                          \
  X(gtk_window_iconify)                                            \
  X(gtk_window_is_active)                                          \
  X(gtk_window_new)                                                \
  X(gtk_window_present)                                            \
  X(gtk_window_set_icon)                                           \
  X(gtk_window_set_position)                                       \
  X(gtk_window_set_resizable)                                      \
  X(gtk_window_set_title)                                          \
  X(jsc_value_is_object)                                           \
  X(jsc_value_is_string)                                           \
  X(jsc_value_object_get_property)                                 \
  X(jsc_value_to_string)                                           \
  X(webkit_get_major_version)                                      \
  X(webkit_get_micro_version)                                      \
  X(webkit_get_minor_version)                                      \
  X(webkit_javascript_result_get_js_value)                         \
  X(webkit_settings_new)                                           \
  X(webkit_settings_set_enable_developer_extras)                   \
  X(webkit_settings_set_hardware_acceleration_policy)              \
  X(webkit_user_content_manager_add_script)                        \
  X(webkit_user_content_manager_new)                               \
  X(webkit_user_content_manager_register_script_message_handler)   \
  X(webkit_user_content_manager_unregister_script_message_handler) \
  X(webkit_user_script_new)                                        \
  X(webkit_user_script_unref)                                      \
  X(webkit_web_context_new_with_website_data_manager)              \
  X(webkit_web_view_evaluate_javascript)                           \
  X(webkit_web_view_get_type)                                      \
  X(webkit_web_view_load_html)                                     \
  X(webkit_website_data_manager_new)

namespace mk {

// The fields carry the libraries' own names, so a call reads like the documented one.
// NOLINTBEGIN(readability-identifier-naming)
struct GtkApi {
#define MK_GTK_FIELD(name) decltype(&::name) name = nullptr;
  MK_GTK_FUNCTIONS(MK_GTK_FIELD)
#undef MK_GTK_FIELD
};
// NOLINTEND(readability-identifier-naming)

// WebKitGTK's 4.1 API on GTK 3; GLib, GObject, GDK, GTK and JavaScriptCore are its dependencies
// and their functions are found through it.
inline constexpr char kWebKitGtkLibrary[] = "libwebkit2gtk-4.1.so.0";

// Opens library (kept open for the rest of the process once every function is found) and looks
// up every function of the table. The error names the library or the first missing function.
Result<GtkApi> loadGtkApi(const char* library);

// The process's table, loaded from kWebKitGtkLibrary on the first call from any thread; nullptr
// when the library or one of its functions is missing, which is logged once.
const GtkApi* gtkApi();

// The loaded table. Only for code that runs after gtkApi() answered with one: everything that
// works on a display, a window or a web view, none of which exists before.
const GtkApi& gtk();

}  // namespace mk
