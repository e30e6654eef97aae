#pragma once

// The gateway reads a connection's model cache file for every request (its
// protocol, its provider price). A watched data folder keeps each cache file
// parsed in memory and replaces the copy whenever the file changes on disk, so
// a request never waits for the disk and still sees what a fresh read would.
// The program's own writes replace the copy as they write the file; the watch,
// which reports a change only some time after it, is there for outside edits.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <expected>

#include <boost/json/value.hpp>

namespace qv::catalog {

// One cache file as read, with the fields every reader checks first.
struct ModelCacheSnapshot {
  boost::json::value document;
  std::optional<std::string> connection_id;  // "connectionId" when it is text
  std::optional<std::string> adapter;        // "adapter" when it is text
  std::optional<std::string> base_url;       // "baseUrl" when it is text
  const boost::json::array* entries = nullptr;  // into `document`; null unless an array
  // Index of the first entry whose "id" is each text, in catalog order.
  std::unordered_map<std::string, std::size_t> first_entry;

  // The first entry whose "id" is `model`, exactly; null when none.
  const boost::json::object* entry(std::string_view model) const;
};

// Whether a file name in the data folder is that of a provider model catalog.
bool is_model_cache_leaf(std::string_view leaf);

// Parses one cache file's text; nullptr when it is not JSON or not an object.
std::shared_ptr<const ModelCacheSnapshot> parse_model_cache(std::string_view text);

// The connection's cache file in `folder` as it is now: nullptr when it is
// absent, unreadable (a link, over 64 MiB, not a regular file) or not JSON.
// Served from memory while the folder is watched; read from disk otherwise.
std::shared_ptr<const ModelCacheSnapshot> model_cache_snapshot(const std::filesystem::path& folder,
                                                               std::string_view connection_id);

// Writes the connection's cache file in `folder` (write_file_guarded) and, when
// the folder is watched, puts the text just written in place of the copy before
// it returns: the request after a catalog refresh uses the new catalog.
std::expected<void, std::string> write_model_cache_text(const std::filesystem::path& folder,
                                                        std::string_view connection_id, std::string_view text);

struct WatchedModelCaches;

// Keeps the cache files of one folder in memory for as long as it lives. The
// first load runs in the constructor, on the caller's thread.
class ModelCacheWatch {
 public:
  explicit ModelCacheWatch(std::filesystem::path folder);
  ~ModelCacheWatch();
  ModelCacheWatch(const ModelCacheWatch&) = delete;
  ModelCacheWatch& operator=(const ModelCacheWatch&) = delete;

  // Whether changes are followed; false when the folder could not be watched,
  // in which case readers go to the disk as without a watch.
  bool active() const;

 private:
  std::shared_ptr<WatchedModelCaches> state_;
};

}  // namespace qv::catalog
