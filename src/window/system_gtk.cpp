/*
 * Reports the display scale on Linux from GDK: the primary monitor's integer scale factor, or else
 * the first monitor's, and 1 when GTK, the display or every monitor is missing.
 */
#include <algorithm>

#include "window/gtk_api_gtk.hpp"
#include "window/system.hpp"

namespace mk {

double systemScale() {
  if (gtkApi() == nullptr) return 1;
  GdkDisplay* display = gtk().gdk_display_get_default();
  if (display == nullptr) return 1;
  GdkMonitor* monitor = gtk().gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gtk().gdk_display_get_n_monitors(display) > 0) {
    monitor = gtk().gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return 1;
  return std::max(gtk().gdk_monitor_get_scale_factor(monitor), 1);
}

}  // namespace mk
