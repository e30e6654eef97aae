/*
 * Shows a tray indicator with a three-item menu once two things are there, in either order: a menu
 * from set_menu and a status watcher on the session bus. Both paths end in create_indicator, which
 * does nothing while one is absent or once the indicator exists. The icon is drawn in memory and
 * saved as a PNG in a private temporary folder, which the destructor removes. A chosen item
 * travels from the GTK signal through on_activate to the callback given at construction.
 */
#include "desktop/tray_icon.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/private_folders.hpp"
#include "platform/random.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "qel-vask-tray";

// Coverage of a pixel by a disc, from the distance of its centre to the edge.
double coverage(double distance_inside) { return std::clamp(distance_inside + 0.5, 0.0, 1.0); }

std::array<std::uint8_t, kTrayIconSide * kTrayIconSide * 4> draw_icon() {
  // A blue disc with a white ring and dot: the trace mark.
  std::array<std::uint8_t, kTrayIconSide * kTrayIconSide * 4> pixels{};
  const double centre = kTrayIconSide / 2.0;
  for (int y = 0; y < kTrayIconSide; ++y) {
    for (int x = 0; x < kTrayIconSide; ++x) {
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      // The half-pixel ramp smooths the rim: at d = 15.0 coverage is 0.5 and alpha becomes 128,
      // while from 15.5 outwards it is 0.
      const double disc = coverage(15.0 - d);
      // The product keeps only the band between both radii: d = 8.5 gives 1, d = 7.0 gives 0.5.
      const double ring = coverage(10.0 - d) * coverage(d - 7.0);
      const double dot = coverage(3.5 - d);
      const double white = std::max(ring, dot);
      // Blends the base colour towards white; with white at 0.5, 47 becomes 151.
      const auto mix = [&](double base) { return static_cast<std::uint8_t>(std::lround(base * (1 - white) + 255 * white)); };
      std::uint8_t* p = &pixels[static_cast<std::size_t>((y * kTrayIconSide + x) * 4)];
      p[0] = mix(0x2F);
      p[1] = mix(0x6B);
      p[2] = mix(0xFF);
      // Alpha stays out of the colour bytes, since GdkPixbuf expects colours not multiplied by it.
      p[3] = static_cast<std::uint8_t>(std::lround(255 * disc));
    }
  }
  return pixels;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  platform::fill_random(std::as_writable_bytes(std::span(raw)));
  std::string hex;
  // Unsigned, because a negative char would widen to eight hex digits and lose its low byte in the
  // three-byte buffer.
  for (unsigned char c : raw) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

}  // namespace

const std::array<std::uint8_t, kTrayIconSide * kTrayIconSide * 4>& tray_icon_pixels() {
  static const auto pixels = draw_icon();
  return pixels;
}

struct TrayIcon::Impl {
  std::function<void(TrayItem)> chosen;
  guint watch = 0;
  bool watcher_present = false;
  std::optional<TrayMenu> menu_spec;
  GtkWidget* menu = nullptr;
  GtkWidget* show_item = nullptr;
  GtkWidget* trace_item = nullptr;
  GtkWidget* exit_item = nullptr;
  AppIndicator* indicator = nullptr;
  std::optional<fs::path> icon_folder;

  void build_menu() {
    menu = gtk_menu_new();
    // Turns the floating reference into one owned here, which the destructor releases.
    g_object_ref_sink(menu);
    auto add = [this](TrayItem item) {
      GtkWidget* widget = gtk_menu_item_new_with_label("");
      // Stored one higher because the first item's value is 0, which would look like absent data;
      // on_activate subtracts it again.
      g_object_set_data(G_OBJECT(widget), "qv-tray-item", GINT_TO_POINTER(static_cast<int>(item) + 1));
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
      return widget;
    };
    show_item = add(TrayItem::show_main);
    trace_item = add(TrayItem::trace);
    exit_item = add(TrayItem::exit);
  }

  void apply_menu() {
    if (!menu_spec) return;
    // The menu is built once and later only relabelled, so the indicator keeps pointing at the
    // same widget.
    if (menu == nullptr) build_menu();
    gtk_menu_item_set_label(GTK_MENU_ITEM(show_item), menu_spec->show_label.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(trace_item), menu_spec->trace_label.c_str());
    gtk_widget_set_sensitive(trace_item, menu_spec->trace_sensitive ? TRUE : FALSE);
    gtk_menu_item_set_label(GTK_MENU_ITEM(exit_item), menu_spec->exit_label.c_str());
  }

  // The status area reads the icon by name from a folder of ours.
  std::optional<fs::path> write_icon() {
    // Set only after a successful save, so a failed attempt starts over with a new folder.
    if (icon_folder) return icon_folder;
    const fs::path folder = platform::system_temp_dir() / ("qel-vask-tray-" + random_hex(8));
    if (!platform::make_private_dir(folder)) return std::nullopt;
    const auto& pixels = tray_icon_pixels();
    // The image borrows the static pixels and has no destroy function, so releasing it leaves them
    // alone.
    GdkPixbuf* image = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSide,
                                                kTrayIconSide, kTrayIconSide * 4, nullptr, nullptr);
    GError* error = nullptr;
    const std::string file = (folder / (std::string(kIconName) + ".png")).string();
    const gboolean saved = gdk_pixbuf_save(image, file.c_str(), "png", &error, nullptr);
    g_object_unref(image);
    if (!saved) {
      g_clear_error(&error);
      (void)platform::remove_tree_no_follow(folder);
      return std::nullopt;
    }
    icon_folder = folder;
    return icon_folder;
  }

  void create_indicator() {
    // A present menu_spec also means the widgets exist, since set_menu applies the menu before it
    // comes here.
    if (indicator != nullptr || !watcher_present || !menu_spec) return;
    const auto folder = write_icon();
    if (!folder) return;
    indicator = app_indicator_new_with_path(kTrayIconId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            folder->c_str());
    app_indicator_set_title(indicator, kTrayTitle);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator starts passive, which keeps it hidden until this call.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  static void on_activate(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const int item = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "qv-tray-item"));
    if (item > 0 && self->chosen) self->chosen(static_cast<TrayItem>(item - 1));
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    self->create_indicator();
  }

  // The indicator stays: the library registers it again when a watcher returns.
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->watcher_present = false;
  }
};

TrayIcon::TrayIcon(std::function<void(TrayItem)> chosen) : impl_(std::make_unique<Impl>()) {
  impl_->chosen = std::move(chosen);
  // Without a session bus the watch reports the name as absent and nothing is shown.
  impl_->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  Impl::on_appeared, Impl::on_vanished, impl_.get(), nullptr);
}

TrayIcon::~TrayIcon() {
  // Comes first, so that no watcher callback reaches Impl while it is taken apart.
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->menu != nullptr) {
    // Destroying the menu takes its items along; the unref then drops the reference taken in
    // build_menu.
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  if (impl_->icon_folder) (void)platform::remove_tree_no_follow(*impl_->icon_folder);
}

void TrayIcon::set_menu(const TrayMenu& menu) {
  impl_->menu_spec = menu;
  impl_->apply_menu();
  impl_->create_indicator();
}

// Stays true when the watcher leaves, because on_vanished keeps the indicator.
bool TrayIcon::shown() const { return impl_->indicator != nullptr; }

}  // namespace qv::desktop
