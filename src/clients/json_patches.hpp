#pragma once

// Member-by-member edits of clients' JSON and JSON-with-comments files (OpenCode,
// Gemini CLI, Qwen Code, Crush, ...), and the evidence entry that lets the undo
// take back exactly these members.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "clients/jsonc.hpp"

namespace qv::clients {

struct JsonPatch {
  JsonPath path;
  boost::json::value value;
};

// The value at the member path, or nullptr; an empty path gives the value itself.
const boost::json::value* json_value_at(const boost::json::value& value, const JsonPath& path);

// Reads the client file (a missing one counts as "{}") and applies the patches to
// its text in order. Each recorded patch holds {path, before, existed, managed},
// `before` and `existed` as the file stood when read. The entry is
// {file, before, beforeExisted, content, patches, env: false}; nothing is written.
std::expected<boost::json::object, std::string> apply_json_patches(const std::filesystem::path& file,
                                                                   const std::vector<JsonPatch>& patches);

}  // namespace qv::clients
