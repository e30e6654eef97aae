#pragma once

// The tray icon as the desktop's status area shows it: an application indicator
// announced over the session bus, with its own menu. Host thread only.
//
// The indicator is created only while the session bus has a status-notifier
// watcher. Without one (a bare X server, a desktop without a status area) the
// library falls back on the old embedded tray icon: a toplevel window of its own
// that it builds and tears down by itself, which nobody here could show anyway.
// Watching the name also makes the icon appear when a status area starts later.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/host.hpp"

namespace qv::desktop {

// The well-known name of the status area's registrar on the session bus.
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
// The indicator's identifier and the tooltip of the icon.
inline constexpr const char* kTrayIconId = "mje-wnnz";
inline constexpr const char* kTrayTitle = "Qel Vask";

inline constexpr int kTrayIconSide = 32;
// The icon's pixels, 32 x 32 RGBA, rows top to bottom.
const std::array<std::uint8_t, kTrayIconSide * kTrayIconSide * 4>& tray_icon_pixels();

class TrayIcon {
 public:
  explicit TrayIcon(std::function<void(TrayItem)> chosen);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The menu's labels and the trace item's sensitivity; the first call shows the
  // icon as soon as a status area is there.
  void set_menu(const TrayMenu& menu);
  // Whether the indicator exists (a status area was found).
  bool shown() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::desktop
