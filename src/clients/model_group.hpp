#pragma once

// VS Code's Copilot Chat reads user-defined model endpoints from
// chatLanguageModels.json, an array of groups. The program owns exactly one of
// them, the group named "Qel Vask": it is built from the connection's model
// records, spliced into the file without touching the bytes of the user's other
// groups, and put back on undo, keeping any `settings` the user gave the group.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::clients {

inline constexpr std::string_view kManagedGroupName = "Qel Vask";
inline constexpr std::string_view kManagedGroupVendor = "customendpoint";

// The managed group {models, name, vendor} for the model records (an array;
// anything else is an empty list). A non-empty selected id that yields no entry
// is refused. Entry addresses are `base` + "/" + the chosen interface's path;
// `fallback_protocol` serves records that declare no usable protocol.
std::expected<boost::json::object, std::string> copilot_model_entries(const boost::json::value& records,
                                                                      std::string_view selected_id,
                                                                      std::string_view base,
                                                                      std::string_view fallback_protocol);

// The evidence entry {file, before, beforeExisted, content, jsonGroup, beforeGroup,
// managedGroup} that puts `group` into the file; a missing file reads as "[]".
// The user's `settings` of the group found there are carried over. Writes nothing.
std::expected<boost::json::object, std::string> build_model_group(const std::filesystem::path& path,
                                                                  boost::json::object group);

// The text with the managed group set to `group`, or removed when none is given.
std::expected<std::string, std::string> parse_model_groups(std::string_view text,
                                                           const std::optional<boost::json::object>& group);

// The text with the group put back as the evidence entry recorded it; refused
// when the group is neither what was written (settings aside) nor what stood there.
std::expected<std::string, std::string> restore_model_group(std::string_view text, const boost::json::object& entry);

// A copy without `settings`; a value that is not an object comes back unchanged.
boost::json::value group_without_settings(const boost::json::value& group);

}  // namespace qv::clients
