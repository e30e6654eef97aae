/*
 * Replays a list of member edits on a client file's text while recording what each member held
 * beforehand. The parsed original serves only those records; the text itself runs through
 * jsonc_set_member patch by patch, each edit building on the one before. The first read, parse or
 * edit that fails ends the whole call with its message.
 */
#include "clients/json_patches.hpp"

#include <boost/json/array.hpp>

#include "core/guarded_file.hpp"

namespace qv::clients {

namespace json = boost::json;

// The result points into `value` and lives no longer than it does. An array or scalar met on the
// way ends the walk with nullptr.
const json::value* json_value_at(const json::value& value, const JsonPath& path) {
  const json::value* current = &value;
  for (const auto& name : path) {
    if (!current->is_object()) return nullptr;
    current = current->get_object().if_contains(name);
    if (!current) return nullptr;
  }
  return current;
}

std::expected<json::object, std::string> apply_json_patches(const std::filesystem::path& file,
                                                            const std::vector<JsonPatch>& patches) {
  auto read = core::read_regular_file(file, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  bool existed = read->has_value();
  std::string before = existed ? std::move(**read) : std::string("{}");
  auto before_value = parse_jsonc_value(before);
  if (!before_value) return std::unexpected(before_value.error());
  std::string working = before;
  json::array recorded;
  for (const auto& patch : patches) {
    json::array path;
    for (const auto& name : patch.path) path.emplace_back(name);
    // Looked up in the original, not in `working`: two patches of one path both record the value
    // from before the first.
    const json::value* old = json_value_at(*before_value, patch.path);
    // `existed` tells a member that held null from one that was absent, since `before` is null for
    // both.
    recorded.push_back(json::object{{"path", std::move(path)},
                                    {"before", old ? *old : json::value(nullptr)},
                                    {"existed", old != nullptr},
                                    {"managed", patch.value}});
    auto next = jsonc_set_member(working, patch.path, patch.value);
    if (!next) return std::unexpected(next.error());
    working = std::move(*next);
  }
  return json::object{{"file", file.string()}, {"before", std::move(before)}, {"beforeExisted", existed},
                      {"content", std::move(working)}, {"patches", std::move(recorded)}, {"env", false}};
}

}  // namespace qv::clients
