#pragma once

// Every entry of a folder as another tool would find it: bytes, inode, times and
// mode, so that a reader that only reads can be shown to have changed nothing,
// created nothing beside a file and moved nothing.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qv::migration {

struct EntryState {
  std::string bytes;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  unsigned mode = 0;
  bool operator==(const EntryState&) const = default;
};

inline void PrintTo(const EntryState& state, std::ostream* out) {
  *out << "{" << state.bytes.size() << " bytes, inode " << state.inode << ", modified " << state.modified_ns
       << ", changed " << state.changed_ns << ", mode " << std::oct << state.mode << std::dec << "}";
}

inline std::map<std::string, EntryState> snapshot(const std::filesystem::path& root) {
  std::map<std::string, EntryState> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EntryState state;
    if (S_ISREG(st.st_mode)) state.bytes = test::read_text(entry.path());
    state.inode = st.st_ino;
    state.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    state.changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    state.mode = st.st_mode;
    out[entry.path().filename().string()] = state;
  }
  return out;
}

}  // namespace qv::migration
