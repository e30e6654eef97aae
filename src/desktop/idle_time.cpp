/*
 * Asks the X server for the time since the last input, over one connection that the constructor
 * opens, idle() reuses and the destructor closes. When the display or the extension cannot be had,
 * construction still succeeds and idle() answers none.
 */
#include "desktop/idle_time.hpp"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace qv::desktop {

struct IdleTime::Connection {
  Display* display = nullptr;
  bool has_extension = false;
};

IdleTime::IdleTime() : connection_(std::make_unique<Connection>()) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return;
  connection_->display = XOpenDisplay(name);
  if (connection_->display == nullptr) return;
  int event_base = 0;
  int error_base = 0;
  connection_->has_extension = XScreenSaverQueryExtension(connection_->display, &event_base, &error_base) != 0;
}

IdleTime::~IdleTime() {
  if (connection_->display != nullptr) XCloseDisplay(connection_->display);
}

std::optional<std::chrono::milliseconds> IdleTime::idle() {
  if (connection_->display == nullptr || !connection_->has_extension) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  std::optional<std::chrono::milliseconds> idle;
  // A zero status means the query failed, so the answer stays empty instead of being read from
  // fields nobody filled.
  if (XScreenSaverQueryInfo(connection_->display, DefaultRootWindow(connection_->display), info) != 0) {
    idle = std::chrono::milliseconds(info->idle);
  }
  XFree(info);
  return idle;
}

}  // namespace qv::desktop
