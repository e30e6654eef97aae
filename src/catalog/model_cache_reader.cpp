#include "catalog/model_cache_reader.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/json/object.hpp>

#include "catalog/catalog_identity.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "platform/folder_watch.hpp"

namespace qv::catalog {

namespace json = boost::json;
namespace fs = std::filesystem;

const json::object* ModelCacheSnapshot::entry(std::string_view model) const {
  if (entries == nullptr) return nullptr;
  auto found = first_entry.find(std::string(model));
  if (found == first_entry.end()) return nullptr;
  return &(*entries)[found->second].get_object();
}

namespace {

std::optional<std::string> text_at(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::shared_ptr<const ModelCacheSnapshot> read_snapshot(const fs::path& file) {
  // The guarded writer never writes more than this, so a larger file is not one of ours.
  auto read = core::read_regular_file(file, core::kCap64MiB);
  if (!read || !read->has_value()) return nullptr;
  return parse_model_cache(**read);
}

}  // namespace

bool is_model_cache_leaf(std::string_view leaf) {
  return leaf.starts_with("provider-") && leaf.ends_with("-models.json");
}

std::shared_ptr<const ModelCacheSnapshot> parse_model_cache(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return nullptr;
  auto snapshot = std::make_shared<ModelCacheSnapshot>();
  snapshot->document = std::move(*parsed);
  const json::object& top = snapshot->document.get_object();
  snapshot->connection_id = text_at(top, "connectionId");
  snapshot->adapter = text_at(top, "adapter");
  snapshot->base_url = text_at(top, "baseUrl");
  if (const json::value* entries = top.if_contains("entries"); entries && entries->is_array()) {
    snapshot->entries = &entries->get_array();
    for (std::size_t index = 0; index < snapshot->entries->size(); ++index) {
      const json::value& entry = (*snapshot->entries)[index];
      if (!entry.is_object()) continue;
      if (auto id = text_at(entry.get_object(), "id")) snapshot->first_entry.emplace(std::move(*id), index);
    }
  }
  return snapshot;
}

struct WatchedModelCaches {
  fs::path folder;
  mutable std::shared_mutex mutex;
  // Every cache file of the folder that exists and parses; guarded by mutex.
  std::map<std::string, std::shared_ptr<const ModelCacheSnapshot>, std::less<>> files;
  // Counts the program's own writes; each file keeps the count of its last one.
  // A reload that read the disk before such a write would put the older text
  // back, so it gives way; the watch reports the write later and reloads again.
  // Both guarded by mutex.
  std::uint64_t generation = 0;
  std::map<std::string, std::uint64_t, std::less<>> written_at;
  // Held across one write of the program and the copy that follows it, so that
  // two writers of one file leave the copy of the text that is on disk.
  std::mutex writing;
  std::unique_ptr<platform::FolderWatch> watch;

  std::uint64_t current_generation() const {
    std::shared_lock lock(mutex);
    return generation;
  }

  // mutex held.
  bool written_since(std::string_view leaf, std::uint64_t seen) const {
    auto found = written_at.find(leaf);
    return found != written_at.end() && found->second > seen;
  }

  void put(std::string_view leaf, std::shared_ptr<const ModelCacheSnapshot> snapshot) {
    if (snapshot) {
      files.insert_or_assign(std::string(leaf), std::move(snapshot));
    } else if (auto found = files.find(leaf); found != files.end()) {
      files.erase(found);
    }
  }

  void reload(std::string_view leaf) {
    const std::uint64_t seen = current_generation();
    auto snapshot = read_snapshot(folder / std::string(leaf));
    std::unique_lock lock(mutex);
    if (!written_since(leaf, seen)) put(leaf, std::move(snapshot));
  }

  void reload_all() {
    const std::uint64_t seen = current_generation();
    std::map<std::string, std::shared_ptr<const ModelCacheSnapshot>, std::less<>> fresh;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::string leaf = it->path().filename().string();
      if (!is_model_cache_leaf(leaf)) continue;
      if (auto snapshot = read_snapshot(it->path())) fresh.emplace(std::move(leaf), std::move(snapshot));
    }
    std::unique_lock lock(mutex);
    for (const auto& [leaf, count] : written_at) {
      if (count <= seen) continue;
      fresh.erase(leaf);
      if (auto kept = files.find(leaf); kept != files.end()) fresh.emplace(leaf, kept->second);
    }
    files = std::move(fresh);
  }

  // The program has just written the file: this is its content now.
  void written(std::string_view leaf, std::shared_ptr<const ModelCacheSnapshot> snapshot) {
    std::unique_lock lock(mutex);
    written_at.insert_or_assign(std::string(leaf), ++generation);
    put(leaf, std::move(snapshot));
  }
};

namespace {

// The watched folders, by path; a reader of another folder goes to the disk.
std::shared_mutex& watches_mutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}
std::map<fs::path, std::weak_ptr<WatchedModelCaches>>& watches() {
  static auto* map = new std::map<fs::path, std::weak_ptr<WatchedModelCaches>>;
  return *map;
}

}  // namespace

ModelCacheWatch::ModelCacheWatch(fs::path folder) : state_(std::make_shared<WatchedModelCaches>()) {
  state_->folder = std::move(folder);
  WatchedModelCaches* state = state_.get();
  // The watch starts before the first load so that no change between the two is missed.
  state_->watch = platform::FolderWatch::start(state_->folder, [state](std::string_view leaf) {
    if (leaf.empty()) {
      state->reload_all();
    } else if (is_model_cache_leaf(leaf)) {
      state->reload(leaf);
    }
  });
  if (!state_->watch) return;
  state_->reload_all();
  std::unique_lock lock(watches_mutex());
  watches()[state_->folder] = state_;
}

ModelCacheWatch::~ModelCacheWatch() {
  if (state_->watch) {
    std::unique_lock lock(watches_mutex());
    auto found = watches().find(state_->folder);
    if (found != watches().end() && found->second.lock() == state_) watches().erase(found);
  }
  state_->watch.reset();
}

bool ModelCacheWatch::active() const { return state_->watch != nullptr; }

namespace {

std::shared_ptr<WatchedModelCaches> watched_folder(const fs::path& folder) {
  std::shared_lock lock(watches_mutex());
  auto found = watches().find(folder);
  return found == watches().end() ? nullptr : found->second.lock();
}

}  // namespace

std::shared_ptr<const ModelCacheSnapshot> model_cache_snapshot(const fs::path& folder,
                                                               std::string_view connection_id) {
  const std::string leaf = model_cache_file_leaf(connection_id);
  std::shared_ptr<WatchedModelCaches> watched = watched_folder(folder);
  if (!watched) return read_snapshot(folder / leaf);
  std::shared_lock lock(watched->mutex);
  auto found = watched->files.find(leaf);
  return found == watched->files.end() ? nullptr : found->second;
}

std::expected<void, std::string> write_model_cache_text(const fs::path& folder, std::string_view connection_id,
                                                        std::string_view text) {
  const std::string leaf = model_cache_file_leaf(connection_id);
  std::shared_ptr<WatchedModelCaches> watched = watched_folder(folder);
  if (!watched) return core::write_file_guarded(folder / leaf, text);
  std::lock_guard writing(watched->writing);
  auto written = core::write_file_guarded(folder / leaf, text);
  // After a failed write the disk, not the text, says what the file holds.
  watched->written(leaf, written ? parse_model_cache(text) : read_snapshot(folder / leaf));
  return written;
}

}  // namespace qv::catalog
