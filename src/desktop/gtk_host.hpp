#pragma once

// The desktop host on GTK 3 and WebKitGTK 4.1: the main loop on the thread that
// runs it, one web context per browsing-data folder with the custom schemes on
// each, and each web view with its own user-content manager, so that a page's
// message names its window by the manager it came through.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/window_host.hpp"

namespace qv::desktop {

// Opens the display for this thread; false when there is none to open. A host
// opened later on the same thread uses it.
bool open_display();

class GtkHost final : public WindowHost {
 public:
  // Opens the display on this thread, which then owns every window. A message
  // when the display cannot be opened.
  static std::expected<std::unique_ptr<GtkHost>, std::string> open(std::vector<CustomScheme> schemes,
                                                                   HostEvents events,
                                                                   std::filesystem::path default_data_directory);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  int run() override;

  bool on_host_thread() const override;
  bool post(std::function<void()> work) override;
  void quit(int code) override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  const WindowSpec* spec(std::string_view label) const override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> unminimise(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;
  std::expected<void, std::string> minimise(std::string_view label) override;
  std::expected<void, std::string> set_maximized(std::string_view label, bool maximized) override;
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override;
  std::expected<void, std::string> begin_move_drag(std::string_view label) override;
  std::expected<void, std::string> begin_resize_drag(std::string_view label, Edge edge) override;
  std::expected<void, std::string> open_file_dialog(const FileDialogSpec& spec, DialogDone done) override;
  std::expected<void, std::string> set_clipboard_text(std::string_view text) override;
  std::expected<void, std::string> close(std::string_view label) override;
  std::expected<void, std::string> evaluate(std::string_view label, const std::string& script) override;
  std::expected<WindowFlags, std::string> flags(std::string_view label) const override;
  std::optional<Monitor> monitor_at(double x, double y) const override;
  std::optional<Monitor> primary_monitor() const override;
  std::expected<void, std::string> set_geometry(std::string_view label, std::int32_t x, std::int32_t y,
                                                std::uint32_t width, std::uint32_t height) override;
  void set_tray_menu(const TrayMenu& menu) override;
  // Whether the tray icon is registered with the desktop's status area.
  bool tray_icon_shown() const;
  std::expected<void, std::string> set_theme(std::string_view label, Theme theme) override;
  void set_prefer_dark(bool dark) override;
  std::optional<bool> desktop_prefers_dark() override;
  std::expected<void, std::string> clear_browsing_data(std::string_view label, bool everything,
                                                       ClearDone done) override;
  std::expected<Area, std::string> inner_area(std::string_view label) const override;
  std::expected<Area, std::string> view_area(std::string_view label) const override;
  std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) override;
  std::optional<Monitor> window_monitor(std::string_view label) const override;
  std::uint64_t native_id(std::string_view label) const override;
  std::uint64_t foreground_id() const override;
  std::expected<void, std::string> request_close(std::string_view label) override;

  struct Impl;

 private:
  explicit GtkHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::desktop
