/*
 * Finds the entries of a mount table that show a folder from inside another file system, and tells
 * whether a given folder is one of them. The predicate first reads the table to its end into one
 * string. The parser then cuts that string into lines and fields as views, so the string has to
 * outlive them, and decodes escapes only in the fields it compares or returns. Folder and mount
 * points are brought to one spelling before they are compared.
 */
#include "platform/mount_points.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "platform/unique_fd.hpp"

namespace qv::platform {

namespace {

// The table escapes space, tab, line feed and backslash as a backslash and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; a shorter tail is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// A run of spaces counts as one separator, so no field is ever empty.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

// The subvolume a btrfs mount names in its options ("subvol=/@home"), or empty.
std::string_view subvolume_of(std::string_view options) {
  while (!options.empty()) {
    std::size_t comma = options.find(',');
    std::string_view option = options.substr(0, comma);
    // The "=" belongs to the prefix, so "rw,subvolid=256,subvol=/@home" passes over "subvolid" and
    // gives "/@home".
    if (option.starts_with("subvol=")) return option.substr(7);
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return {};
}

}  // namespace

std::vector<std::filesystem::path> redirecting_mount_points(std::string_view mountinfo) {
  std::vector<std::filesystem::path> points;
  while (!mountinfo.empty()) {
    std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> fields = split_spaces(line);
    auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Six fixed fields come before the "-", so it can stand at index 6 at the earliest. This also
    // drops empty lines and makes indexes 3 and 4 valid below.
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6) continue;
    const std::string root = unescape(fields[3]);
    if (root == "/") continue;
    // Counted from the "-" itself: separator, type, source, super-options.
    const bool has_super_options = fields.end() - separator >= 4;
    // With "subvol=/@home", the root "/@home" is the whole subvolume and is skipped, while
    // "/@home/docs" is a folder inside it and is kept.
    if (has_super_options && unescape(subvolume_of(*(separator + 3))) == root) continue;
    points.emplace_back(unescape(fields[4]));
  }
  return points;
}

std::expected<bool, int> is_redirecting_mount(const std::filesystem::path& folder,
                                              const std::filesystem::path& mountinfo) {
  UniqueFd file(::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno);
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // "/a/b/" and "/a/b" name one folder.
  auto comparable = [](const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // Normalizing keeps a trailing slash as an empty file name, which parent_path removes; "/" has
    // no relative part and stays as it is. The comparison is of spelling alone: links in the
    // folder's path are not resolved.
    return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
  };
  const std::filesystem::path wanted = comparable(folder);
  for (const std::filesystem::path& point : redirecting_mount_points(text)) {
    if (comparable(point) == wanted) return true;
  }
  return false;
}

}  // namespace qv::platform
