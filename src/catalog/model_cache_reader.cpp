#include "catalog/model_cache_reader.hpp"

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

bool is_model_cache_leaf(std::string_view leaf) {
  return leaf.starts_with("provider-") && leaf.ends_with("-models.json");
}

}  // namespace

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
  std::unique_ptr<platform::FolderWatch> watch;

  void reload(std::string_view leaf) {
    auto snapshot = read_snapshot(folder / std::string(leaf));
    std::unique_lock lock(mutex);
    if (snapshot) {
      files.insert_or_assign(std::string(leaf), std::move(snapshot));
    } else if (auto found = files.find(leaf); found != files.end()) {
      files.erase(found);
    }
  }

  void reload_all() {
    std::map<std::string, std::shared_ptr<const ModelCacheSnapshot>, std::less<>> fresh;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::string leaf = it->path().filename().string();
      if (!is_model_cache_leaf(leaf)) continue;
      if (auto snapshot = read_snapshot(it->path())) fresh.emplace(std::move(leaf), std::move(snapshot));
    }
    std::unique_lock lock(mutex);
    files = std::move(fresh);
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

std::shared_ptr<const ModelCacheSnapshot> model_cache_snapshot(const fs::path& folder,
                                                               std::string_view connection_id) {
  const std::string leaf = model_cache_file_leaf(connection_id);
  std::shared_ptr<WatchedModelCaches> watched;
  {
    std::shared_lock lock(watches_mutex());
    if (auto found = watches().find(folder); found != watches().end()) watched = found->second.lock();
  }
  if (!watched) return read_snapshot(folder / leaf);
  std::shared_lock lock(watched->mutex);
  auto found = watched->files.find(leaf);
  return found == watched->files.end() ? nullptr : found->second;
}

}  // namespace qv::catalog
