#pragma once

// Change notification for the files directly inside one folder, so that a
// reader can keep a parsed copy of a file in memory and still see every
// rewrite without touching the disk on each use.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace qv::platform {

class FolderWatch {
 public:
  // Called on the watch's own thread, one call at a time, in the order the
  // changes happened: with the leaf name of a file that was written, replaced,
  // created, moved or removed; with an empty name when changes were lost (the
  // kernel's queue overflowed, or the folder itself went away) and every file
  // must be looked at again.
  using Callback = std::function<void(std::string_view leaf)>;

  // Starts watching; nullptr when the folder cannot be watched (it does not
  // exist, or the system refuses more watches). The callback never runs after
  // the watch is destroyed.
  static std::unique_ptr<FolderWatch> start(const std::filesystem::path& folder, Callback callback);

  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  struct State;
  explicit FolderWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qv::platform
