/*
 * Builds, splices and takes back the managed group in VS Code's list of model groups.
 * copilot_model_entries turns model records into the group, build_model_group works out the new
 * file text together with the evidence for an undo, and restore_model_group later checks that
 * evidence against the current text. The last two both end in parse_model_groups, the one place
 * that edits text. It finds positions in the output of parse_jsonc and applies them to the
 * original, so both must have the same offsets. Nothing here writes to disk; that is left to the
 * caller.
 */
#include "clients/model_group.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <boost/json/array.hpp>

#include "catalog/model_filters.hpp"
#include "catalog/protocol_choice.hpp"
#include "clients/client_model.hpp"
#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// Counts of the window rules: a positive integer, else missing.
std::optional<std::uint64_t> positive_count(const json::object& record, std::string_view name) {
  auto count = core::as_unsigned(record.if_contains(name));
  // Zero counts as missing, so a window of 0 can neither cap the output nor reach the entry.
  if (!count || *count == 0) return std::nullopt;
  return count;
}

// Copies only a real boolean. For a missing or differently typed field the target key stays
// absent, which is not the same as false.
void copy_boolean(const json::object& record, std::string_view from, json::object& entry, std::string_view to) {
  if (const json::value* value = record.if_contains(from); value && value->is_bool()) entry[to] = value->get_bool();
}

struct Interface {
  std::string_view api_type;
  std::string_view path;
};

// Any other name, the empty one included, falls through to chat completions instead of failing.
// The views point at literals, so the result may outlive the protocol string passed in.
Interface interface_for(std::string_view protocol) {
  if (protocol == "responses" || protocol == "openai-responses") return {"responses", "responses"};
  if (protocol == "anthropic" || protocol == "messages" || protocol == "anthropic-messages") {
    return {"messages", "messages"};
  }
  return {"chat-completions", "chat/completions"};
}

// Splits the window between output and input. With contextWindow 200000, recommendedContextWindow
// 100000 and maxOutputTokens 32000 the working window is 100000, so the entry gets 32000 for
// output and 68000 for input, while its contextWindow stays 200000.
void apply_window_rules(const json::object& record, json::object& entry) {
  auto context = positive_count(record, "contextWindow");
  auto recommended = positive_count(record, "recommendedContextWindow");
  std::optional<std::uint64_t> window = context;
  // The smaller value wins, and a recommended window also serves alone. It steers the split only;
  // the entry's contextWindow comes from the declared field.
  if (recommended && (!window || *recommended < *window)) window = recommended;
  if (context) entry["contextWindow"] = *context;
  auto max_output = positive_count(record, "maxOutputTokens");
  auto max_input = positive_count(record, "maxInputTokens");
  // Without an output limit there is nothing to subtract, so a declared input limit is passed on
  // as it is.
  if (!max_output) {
    if (max_input) entry["maxInputTokens"] = *max_input;
    return;
  }
  std::uint64_t output = window ? std::min(*max_output, *window) : *max_output;
  entry["maxOutputTokens"] = output;
  if (window) {
    // Output was capped at the window, so the difference can reach 0 but the unsigned subtraction
    // cannot wrap. A declared input limit can only lower the result.
    std::uint64_t input = *window > output ? *window - output : 0;
    if (max_input && *max_input < input) input = *max_input;
    entry["maxInputTokens"] = input;
  } else if (max_input) {
    entry["maxInputTokens"] = *max_input;
  }
}

// Keeps the order of first appearance: [" High", "high", "", 3, "low"] becomes ["high", "low"].
json::array reasoning_levels(const json::array& raw) {
  json::array levels;
  for (const json::value& item : raw) {
    if (!item.is_string()) continue;
    std::string level = platform::lower_ascii(platform::trim_space(item.get_string()));
    if (level.empty()) continue;
    if (std::find(levels.begin(), levels.end(), json::value(level)) != levels.end()) continue;
    levels.emplace_back(level);
  }
  return levels;
}

// Has to run after apply_window_rules, because the thinking budget is limited by the
// maxOutputTokens already placed in the entry.
void apply_reasoning_rules(const json::object& record, std::string_view api_type, json::object& entry) {
  if (!core::is_true(record.if_contains("reasoning"))) return;
  if (const json::array* raw = core::as_array(record.if_contains("reasoningLevels"))) {
    json::array levels = reasoning_levels(*raw);
    if (!levels.empty()) {
      entry["reasoningEffortFormat"] = api_type;
      auto chosen = core::as_string(record.if_contains("defaultReasoningLevel"));
      if (chosen && std::find(levels.begin(), levels.end(), json::value(*chosen)) != levels.end()) {
        entry["defaultReasoningEffort"] = *chosen;
      }
    }
    // Moved last, as the search for the default above still reads the levels. An array without a
    // usable level ends up here as an empty list, with no format beside it.
    entry["supportsReasoningEffort"] = std::move(levels);
  }
  if (api_type != "messages") return;
  copy_boolean(record, "adaptiveThinking", entry, "adaptiveThinking");
  auto min_budget = core::as_unsigned(record.if_contains("minThinkingBudget"));
  auto max_budget = core::as_unsigned(record.if_contains("maxThinkingBudget"));
  if (!min_budget || !max_budget) return;
  std::uint64_t upper = *max_budget;
  // The budget has to stay below the output limit: output 32000 and a maximum of 64000 give 31999.
  // The test for 0 keeps the subtraction from wrapping.
  if (auto output = core::as_unsigned(entry.if_contains("maxOutputTokens")); output && *output > 0 && *output - 1 < upper) {
    upper = *output - 1;
  }
  // The two bounds are written together or not at all, so a minimum above the lowered maximum
  // drops both.
  if (*min_budget >= 1 && *min_budget <= upper) {
    entry["minThinkingBudget"] = *min_budget;
    entry["maxThinkingBudget"] = upper;
  }
}

// Ownership is decided by the name alone; the vendor is not compared.
bool is_managed_group(const json::value& element) {
  if (!element.is_object()) return false;
  auto name = core::as_string(element.get_object().if_contains("name"));
  return name && *name == kManagedGroupName;
}

// The pointer leads into the given array and is valid only while that array lives unchanged.
const json::value* first_managed_group(const json::array& groups) {
  for (const json::value& element : groups) {
    if (is_managed_group(element)) return &element;
  }
  return nullptr;
}

std::expected<json::array, std::string> read_groups(std::string_view text) {
  auto value = parse_jsonc_value(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(std::string(msg::kModelGroupsNotList));
  return std::move(value->get_array());
}

// Where each element of the array stands in the code text, and the comma after it.
struct ElementSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::size_t> comma;
};

// Walks the array in the comment-free text. For [{},{}] the spans are 1 to 3 with a comma at 3,
// and 4 to 6 without one; the end is exclusive. The count comes from the parsed array, so a
// trailing comma does not start another element.
std::expected<std::vector<ElementSpan>, std::string> element_spans(std::string_view code, std::size_t count) {
  std::vector<ElementSpan> spans;
  std::size_t open = skip_json_whitespace(code, 0);
  std::size_t start = skip_json_whitespace(code, open + 1);
  for (std::size_t index = 0; index < count; ++index) {
    auto end = jsonc_value_end(code, start);
    if (!end) return std::unexpected(end.error());
    ElementSpan span{start, *end, std::nullopt};
    std::size_t after = skip_json_whitespace(code, *end);
    if (after < code.size() && code[after] == ',') span.comma = after;
    spans.push_back(span);
    if (!span.comma) break;
    start = skip_json_whitespace(code, after + 1);
  }
  return spans;
}

}  // namespace

std::expected<json::object, std::string> copilot_model_entries(const json::value& records, std::string_view selected_id,
                                                               std::string_view base,
                                                               std::string_view fallback_protocol) {
  json::array list = records.is_array() ? records.get_array() : json::array{};
  if (!selected_id.empty()) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const json::value& record) {
      return core::as_string(core::member(record, "id")) == selected_id;
    });
    // A selected model without a record joins as a bare one, so it passes the same checks as the
    // rest and gets the fallback protocol.
    if (!listed) list.push_back(json::object{{"id", selected_id}});
  }
  json::array entries;
  std::set<std::string, std::less<>> used;
  for (const json::value& value : list) {
    // A record that is not an object has no id, which the name check refuses.
    const json::object* record = value.if_object();
    if (!record) continue;
    std::string id = core::json_str(value, "id");
    if (!validate_client_model("vscode", id)) continue;
    if (catalog::is_retired_model(value) || catalog::is_non_chat_model(value)) continue;
    // The id is noted only after all refusals, since the check after the loop takes its presence
    // as proof of an entry. Of repeated ids the first usable record wins.
    if (!used.insert(id).second) continue;

    auto picked = catalog::pick_upstream_protocol(core::value_or_null(record->if_contains("protocols")),
                                                  "anthropic-messages");
    Interface chosen = interface_for(picked ? std::string_view(*picked) : fallback_protocol);
    json::object entry;
    entry["id"] = id;
    entry["name"] = id;
    entry["url"] = std::string(base) + "/" + std::string(chosen.path);
    entry["apiType"] = chosen.api_type;
    const json::value* tools = record->if_contains("toolCalling");
    // Tool calling counts as supported unless the record says otherwise with a real boolean.
    entry["toolCalling"] = tools && tools->is_bool() ? tools->get_bool() : true;
    entry["requestHeaders"] = json::object{{"Authorization", "Bearer mje-wnnz"}};
    apply_window_rules(*record, entry);
    copy_boolean(*record, "reasoning", entry, "thinking");
    copy_boolean(*record, "streaming", entry, "streaming");
    apply_reasoning_rules(*record, chosen.api_type, entry);
    copy_boolean(*record, "vision", entry, "vision");
    entries.push_back(std::move(entry));
  }
  if (!selected_id.empty() && !used.contains(selected_id)) {
    return std::unexpected(std::string(msg::kCopilotModelUnavailable));
  }
  return json::object{{"name", kManagedGroupName}, {"vendor", kManagedGroupVendor}, {"models", std::move(entries)}};
}

std::expected<json::object, std::string> build_model_group(const std::filesystem::path& path, json::object group) {
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  bool existed = read->has_value();
  std::string before = existed ? std::move(**read) : std::string("[]");
  auto groups = read_groups(before);
  if (!groups) return std::unexpected(groups.error());
  const json::value* old = first_managed_group(*groups);
  if (old) {
    // Carried over before the splice, so the new content and the recorded managedGroup both
    // contain the user's settings.
    if (const json::value* settings = old->get_object().if_contains("settings")) group["settings"] = *settings;
  }
  auto content = parse_model_groups(before, group);
  if (!content) return std::unexpected(content.error());
  json::object entry;
  entry["file"] = path.string();
  entry["before"] = before;
  entry["beforeExisted"] = existed;
  entry["content"] = std::move(*content);
  entry["jsonGroup"] = true;
  // A JSON null records that no managed group stood there; restore_model_group reads it as a group
  // to remove.
  entry["beforeGroup"] = old ? *old : json::value(nullptr);
  // Moved only here, because parse_model_groups above still needed the group.
  entry["managedGroup"] = std::move(group);
  return entry;
}

// Parses the text twice: once for the values, to find the managed group, and once for the
// comment-free code, to find where it stands. Edits go into the original text, so comments
// elsewhere survive.
std::expected<std::string, std::string> parse_model_groups(std::string_view text,
                                                           const std::optional<json::object>& group) {
  auto groups = read_groups(text);
  if (!groups) return std::unexpected(groups.error());
  auto code = parse_jsonc(text);
  if (!code) return std::unexpected(code.error());
  auto spans = element_spans(*code, groups->size());
  if (!spans) return std::unexpected(spans.error());

  std::vector<std::size_t> managed;
  for (std::size_t index = 0; index < groups->size(); ++index) {
    if (is_managed_group((*groups)[index])) managed.push_back(index);
  }
  if (managed.size() > 1) return std::unexpected(std::string(msg::kModelGroupDuplicated));

  std::string result(text);
  if (managed.size() == 1) {
    std::size_t at = managed.front();
    const ElementSpan& span = (*spans)[at];
    if (group) {
      result.replace(span.start, span.end - span.start, core::write_json(*group));
    } else if (span.comma) {
      // Removal takes one comma along so that the list stays valid: the element's own if it has
      // one, so [A,B] without A becomes [B], otherwise the one before it, so [A,B] without B
      // becomes [A].
      std::size_t cut_end = *span.comma + 1;
      result.erase(span.start, cut_end - span.start);
    } else if (at > 0 && (*spans)[at - 1].comma) {
      std::size_t cut_start = *(*spans)[at - 1].comma;
      result.erase(cut_start, span.end - cut_start);
    } else {
      result.erase(span.start, span.end - span.start);
    }
  } else {
    if (!group) return result;
    // Searched in the comment-free text, where a bracket inside a comment cannot be mistaken for
    // the end of the list.
    std::size_t close = code->rfind(']');
    if (close == std::string::npos) return std::unexpected(std::string(msg::kModelListUnclosed));
    if (!spans->empty()) {
      // Goes in front of the last element with a comma of its own, so it does not matter whether
      // that element has a trailing comma: [A,B] becomes [A,G, then a line break and B].
      result.insert(spans->back().start, core::write_json(*group) + ",\n");
    } else {
      result.insert(close, core::write_json(*group));
    }
  }
  // The edited text must parse again before it is handed back, so a bad splice ends as an error
  // and not as file content.
  auto check = parse_jsonc_value(result);
  if (!check) return std::unexpected(check.error());
  return result;
}

json::value group_without_settings(const json::value& group) {
  if (!group.is_object()) return group;
  json::object copy = group.get_object();
  copy.erase("settings");
  return copy;
}

// Decides first whether the group may be touched, then what to put back. Settings follow the
// current file and not the evidence, because the user may have edited them since.
std::expected<std::string, std::string> restore_model_group(std::string_view text, const json::object& entry) {
  auto groups = read_groups(text);
  if (!groups) return std::unexpected(groups.error());
  const json::value* current = first_managed_group(*groups);
  const json::value* before = entry.if_contains("beforeGroup");
  if (before && before->is_null()) before = nullptr;
  const json::value& managed = core::value_or_null(entry.if_contains("managedGroup"));

  // Settings are left out on both sides, so a user's edit there does not count as an outside
  // change. Boost.JSON compares objects regardless of key order.
  bool still_managed = current && group_without_settings(*current) == group_without_settings(managed);
  // Without a current group this holds only if none stood there before; a recorded group that is
  // now missing leads to a refusal.
  bool back_to_before = current ? (before && *current == *before) : before == nullptr;
  if (!still_managed && !back_to_before) return std::unexpected(std::string(msg::kModelGroupChangedOutside));

  std::optional<json::object> restored;
  if (before && before->is_object()) restored = before->get_object();
  if (current) {
    const json::value* settings = current->get_object().if_contains("settings");
    if (settings && !settings->is_null()) {
      if (!restored) {
        // No group stood here before, yet the user has given this one settings. An empty group
        // stays behind to hold them instead of being removed.
        restored = json::object{{"name", kManagedGroupName}, {"vendor", kManagedGroupVendor}, {"models", json::array{}}};
      }
      (*restored)["settings"] = *settings;
    } else if (restored) {
      // The current group has no settings, so the recorded ones are not brought back.
      restored->erase("settings");
    }
  }
  return parse_model_groups(text, restored);
}

}  // namespace qv::clients
