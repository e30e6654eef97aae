/*
 * Undoes and edits the managed variables in the `env` object of Claude settings, working on texts
 * the caller passes in. Both undo routes parse with blank text as {}, refuse a current document of
 * the wrong shape, make sure `env` exists, change it key by key, and drop it again when it ends
 * empty and the earlier text had none. One route copies from a saved text, the other compares
 * before, managed and current. Variables outside the managed list stay as they are. No state is
 * kept between calls.
 */
#include "clients/claude_env.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "clients/messages.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "core/vorna.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace qv::clients {
namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 3> kCloudSwitches = {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                                           "CLAUDE_CODE_USE_FOUNDRY"};

// The result can be any JSON type, so callers test for an object before calling get_object(),
// which throws on anything else.
std::expected<json::value, std::string> parse_or_empty(std::string_view text) {
  if (platform::is_blank(text)) return json::value(json::object());
  return core::parse_json(text);
}

std::string damaged() { return msg::kClaudeSettingsDamaged; }

// The `env` object of a document, or null when it has none (or none that is an object).
const json::object* env_of(const json::value& document) { return core::as_object(core::member(document, "env")); }

// Goes by position in kManagedClaudeVariables: a name inserted among the first three changes which
// keys get the stricter check in check_claude_env_fields.
bool is_credential_key(std::string_view key) {
  return key == kManagedClaudeVariables[0] || key == kManagedClaudeVariables[1] || key == kManagedClaudeVariables[2];
}

// A missing `env` and a missing key both give null, so a document without `env` reads as one with
// every variable absent.
const json::value* variable(const json::object* env, std::string_view key) {
  return env ? env->if_contains(key) : nullptr;
}

// Two absent values are equal, but an absent one differs from a stored JSON null, whose pointer is
// not null.
bool same(const json::value* a, const json::value* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

}  // namespace

// The views point at string literals, so they stay valid after the return without copies.
std::vector<std::string_view> claude_override_names() {
  std::vector<std::string_view> names(kManagedClaudeVariables.begin(), kManagedClaudeVariables.end());
  names.insert(names.end(), kCloudSwitches.begin(), kCloudSwitches.end());
  return names;
}

std::expected<json::object, std::string> parse_claude_env(std::string_view text) {
  auto parsed = parse_or_empty(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(damaged());
  const json::value* env = parsed->get_object().if_contains("env");
  if (env && !env->is_object()) return std::unexpected(damaged());
  return std::move(parsed->get_object());
}

std::expected<std::string, std::string> restore_claude_env(std::string_view current_text, std::string_view saved_text) {
  auto current = parse_or_empty(current_text);
  if (!current) return std::unexpected(current.error());
  auto saved = parse_or_empty(saved_text);
  if (!saved) return std::unexpected(saved.error());
  if (!current->is_object() || !saved->is_object()) return std::unexpected(damaged());
  json::object& document = current->get_object();
  if (json::value* env = document.if_contains("env"); env && !env->is_object()) return std::unexpected(damaged());

  // Gives the loop an object to edit. The reference taken next stays valid because nothing more is
  // inserted into the document.
  if (!document.contains("env")) document["env"] = json::object();
  json::object& env = document["env"].get_object();
  const json::object* saved_env = env_of(*saved);
  for (std::string_view key : kManagedClaudeVariables) {
    if (const json::value* value = variable(saved_env, key)) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  // An empty `env` goes only if the saved text had none: current {"env":{"ANTHROPIC_MODEL":"x"}}
  // with saved {} gives {}, while saved {"env":{}} keeps the empty object.
  if (env.empty() && !saved->get_object().contains("env")) document.erase("env");
  return core::write_json(*current, core::JsonStyle::pretty);
}

std::expected<json::object, std::string> check_claude_env_fields(std::string_view current_text,
                                                                 std::string_view before_text,
                                                                 std::string_view managed_text) {
  auto before = parse_or_empty(before_text);
  if (!before) return std::unexpected(before.error());
  // The blank-text rule is not applied here; this text goes to the JSON reader as it is.
  auto managed = core::parse_json(managed_text);
  if (!managed) return std::unexpected(managed.error());
  auto current = parse_claude_env(current_text);
  if (!current) return std::unexpected(current.error());

  const json::object* before_env = env_of(*before);
  const json::object* managed_env = env_of(*managed);
  const json::object* current_env = core::as_object(current->if_contains("env"));
  // With before A and managed B, a current value of A or B passes and C is refused. With A in
  // both, a current C is refused for a credential key but skipped for a model name.
  for (std::string_view key : kManagedClaudeVariables) {
    const json::value* b = variable(before_env, key);
    const json::value* m = variable(managed_env, key);
    const json::value* c = variable(current_env, key);
    if (same(b, m) && !is_credential_key(key)) continue;
    if (same(c, m)) continue;
    if (!same(c, b)) return std::unexpected(fmt::format("{}{}{}", msg::kClaudeEnvChangedPrefix, key, msg::kClaudeEnvChangedSuffix));
  }

  if (!current->contains("env")) (*current)["env"] = json::object();
  json::object& env = (*current)["env"].get_object();
  for (std::string_view key : kManagedClaudeVariables) {
    const json::value* b = variable(before_env, key);
    // A variable the program left alone keeps its present value, even one set later.
    if (same(b, variable(managed_env, key))) continue;
    if (b) {
      env[key] = *b;
    } else {
      env.erase(key);
    }
  }
  // The shape of `before` was not checked above, so is_object() must come before get_object().
  const bool before_had_env = before->is_object() && before->get_object().contains("env");
  if (env.empty() && !before_had_env) current->erase("env");
  return std::move(*current);
}

// Roles {"opus":"m1"} set both OPUS entries to m1 and erase those of the other three families; an
// empty name erases too.
void set_claude_family_models(json::object& env, const json::value& roles) {
  for (std::string_view family : {"fable", "opus", "sonnet", "haiku"}) {
    std::string upper = family == "fable" ? "FABLE" : family == "opus" ? "OPUS" : family == "sonnet" ? "SONNET" : "HAIKU";
    auto model = core::as_string(core::member(roles, family));
    for (std::string_view suffix : {"MODEL", "MODEL_NAME"}) {
      std::string key = fmt::format("ANTHROPIC_DEFAULT_{}_{}", upper, suffix);
      if (model && !model->empty()) {
        env[key] = *model;
      } else {
        env.erase(key);
      }
    }
  }
}

std::expected<void, std::string> write_client_repair_backup(const core::Vorna& core, std::string_view client,
                                                            std::string_view text) {
  json::object backup;
  backup["atMs"] = core::now_unix_ms();
  backup["before"] = text;
  backup["client"] = client;
  // The hash covers the same bytes as `before`, so a reader can check the copy.
  backup["sha256"] = core::sha256_hex(text);
  backup["version"] = 1;
  const auto path = core.data_root / fmt::format("client-repair-{}.json", core::random_hex(16));
  return core::replace_file_guarded(path, "", core::write_json(backup));
}

json::array claude_env_override_items(const std::vector<std::string_view>& names) {
  json::array items;
  for (std::string_view name : names) {
    // A string_view need not end in a zero byte, so a temporary string supplies the C string for
    // the call.
    auto value = platform::env_var(std::string(name).c_str());
    if (!value || value->empty() || !core::is_valid_utf8(*value)) continue;
    items.push_back(json::object{{"name", name}, {"scopes", json::array{"process"}}, {"canRemoveAutomatically", false}});
  }
  return items;
}

}  // namespace qv::clients
