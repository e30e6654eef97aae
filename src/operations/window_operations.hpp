#pragma once

// The main window's own operations: its title-bar steps (minimise, maximise, full
// screen, moves and resizes by the window manager, hiding), the folders, links,
// dialogs and clipboard of the desktop, and the custom Trace background. They
// reach the window only through the shell; none passes the core dispatcher.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operations/registry.hpp"
#include "operations/shell.hpp"

namespace qv::operations {

void add_window_arms(Registries& registries);

// The edge names the page sends, exactly as written; none for any other text.
std::optional<ResizeEdge> parse_resize_edge(std::string_view edge);

// The https address of a link key in the built-in link document, or "无效官方链接"
// (also for an address that is not https or carries credentials).
std::expected<std::string, std::string> official_link(std::string_view key);

// The MIME type of a background image by its first bytes: PNG, JPEG or WebP.
std::optional<std::string_view> background_image_kind(std::string_view bytes);

}  // namespace qv::operations
