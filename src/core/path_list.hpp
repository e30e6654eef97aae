#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace qv::core {

// A process-wide list of folders behind its own lock.
struct LockedPathList {
  std::mutex mutex;
  std::vector<std::filesystem::path> roots;  // guarded by mutex
};

}  // namespace qv::core
