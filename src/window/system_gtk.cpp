#include <gtk/gtk.h>

#include <algorithm>

#include "window/system.hpp"

namespace mk {

double systemScale() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return 1;
  return std::max(gdk_monitor_get_scale_factor(monitor), 1);
}

}  // namespace mk
