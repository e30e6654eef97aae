#pragma once

// "--legacy-renderer-worker": reads the previous edition's interface preferences
// from its web view's local storage (a LevelDB database) in a child process. The
// database is opened from an in-memory copy of its files, so nothing ever opens,
// locks or compacts the previous edition's folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_line.hpp"

namespace qv::core {

namespace fs = std::filesystem;

struct RendererStoreFile {
  std::string name;
  std::string bytes;
};
using RendererStore = std::vector<RendererStoreFile>;  // ascending by name

// Whether a local-storage key is one the carry-over may read.
bool is_renderer_preference_key(std::string_view key);
// Whether `value` is acceptable for `key`.
bool is_valid_renderer_preference(std::string_view key, std::string_view value);
// The absolute path must not pass through a link on the way; a missing part ends the check.
std::expected<void, std::string> check_preference_dir(const fs::path& path);
// Nothing (no store there), the store's database files, or a failure text.
std::expected<std::optional<RendererStore>, std::string> read_legacy_renderer_store(const fs::path& folder);
// SHA-256 over the files in name order, each as its name and content with their
// byte lengths (8-byte little-endian) in front.
std::string hash_renderer_preferences(const RendererStore& store);

struct RendererWorkerSteps {
  // Runs between the two snapshots of the store; tests change the store here.
  std::function<void()> between_reads_for_test;
};

// Exit code 0 with the readout line on `out`, or 2 with the one fixed failure line on `err`.
int run_legacy_renderer_worker(const CommandLine& command_line, std::ostream& out, std::ostream& err);
int run_legacy_renderer_worker(const CommandLine& command_line, std::ostream& out, std::ostream& err,
                               const RendererWorkerSteps& steps);

}  // namespace qv::core
