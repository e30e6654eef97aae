/*
 * Turns logins held by other applications into import items that refer to the source instead of
 * copying its tokens. Both readers parse a JSON file, have the accounts code read an identity from
 * it and pass the result to register_reused_login, which checks the source and builds the item.
 * The fingerprint is taken from the registration and the source with its token members removed. A
 * failed check still yields an item, marked as needing a login.
 */
#include "migration/reused_logins.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/import_file.hpp"
#include "core/json_access.hpp"
#include "migration/messages.hpp"

namespace qv::migration {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Members that hold tokens in the two login layouts: the official client's
// `tokens` (and an API key beside them) and Tolvan's `auth` document.
constexpr std::array<std::string_view, 3> kTokenMembers = {"tokens", "auth", "OPENAI_API_KEY"};

// The registration is read against the root "/" outside any isolated run: the
// import shows what the source holds now, wherever it lives.
const fs::path kAnyFolder = "/";

}  // namespace

// Only top-level members are dropped: {"user":"a","auth":{}} becomes {"user":"a"}. Renewed tokens
// in these members therefore leave this part of the fingerprint unchanged. A value that is not an
// object is returned whole.
json::value login_source_without_tokens(const json::value& raw) {
  const json::object* object = raw.if_object();
  if (object == nullptr) return raw;
  json::object kept;
  for (const auto& member : *object) {
    if (std::ranges::find(kTokenMembers, std::string_view(member.key())) != kTokenMembers.end()) continue;
    kept.emplace(member.key(), member.value());
  }
  return kept;
}

// Member names and values feed the fingerprint, so renaming one changes the fingerprint of reused
// logins.
json::object serialize_import_registration(const accounts::ImportedRegistration& r) {
  return json::object{
      {"id", r.id},     {"kind", r.kind},   {"label", r.label},       {"email", r.email}, {"identity", r.identity},
      {"path", r.path}, {"agent", r.agent}, {"recordId", r.recordId}, {"user", r.user},   {"clientId", r.clientId}};
}

ImportItem register_reused_login(const accounts::ImportedRegistration& registration, const json::value& raw,
                                 bool paused) {
  auto check = accounts::check_import_source_login(registration, kAnyFolder, false);
  ImportItem item;
  item.fingerprint = json_fingerprint(json::object{{"registration", serialize_import_registration(registration)},
                                                   {"source", login_source_without_tokens(raw)}});
  item.name = registration.label;
  // An e-mail equal to the label is not shown a second time.
  if (registration.email != registration.label) item.base_url = registration.email;
  if (check) {
    item.status = std::string(paused ? status::kPaused : status::kNew);
    item.reason = msg::kReusedLogin;
  } else {
    // The failed check outranks `paused`, which is then not reported.
    item.status = std::string(status::kNeedsLogin);
    item.reason = check.error();
  }
  item.registration = registration;
  return item;
}

std::expected<std::vector<ImportItem>, std::string> read_tolvan_logins(const fs::path& path) {
  auto document = core::read_import_json_file(path);
  if (!document) return std::unexpected(document.error());
  const json::array* logins = document->if_array();
  if (logins == nullptr) return std::unexpected(std::string(msg::kTolvanLoginsMissing));
  std::vector<ImportItem> items;
  for (const json::value& login : *logins) {
    const json::value* hidden = core::member(login, "hidden");
    // `hidden` counts when it is true or a string that is not empty.
    if (core::is_true(hidden) || !core::as_string(hidden).value_or("").empty()) continue;
    const std::string agent = core::json_str(login, "agent");
    if (agent != "codex" && agent != "chatgpt-api") continue;
    // Skipped logins do not count, unsupported ones do. One login beyond the limit fails the whole
    // read instead of shortening the list.
    if (items.size() >= kStoreItemLimit) return std::unexpected(std::string(msg::kTooManyItems));
    auto registration =
        accounts::read_codex_auth_identity(path.string(), login, agent, core::member_or_null(login, "auth"));
    if (!registration) {
      // An unreadable identity costs only this entry; its tokens are removed before the item is
      // built.
      items.push_back(unsupported_import_item(core::json_str(login, "user"), login_source_without_tokens(login),
                                              registration.error()));
      continue;
    }
    const json::value* on = core::member(login, "on");
    // Only an explicit false in `on` pauses; a missing or non-boolean value does not.
    const bool paused =
        core::is_true(core::member(login, "paused")) || (on != nullptr && on->is_bool() && !on->get_bool());
    items.push_back(register_reused_login(*registration, login, paused));
  }
  return items;
}

std::expected<ImportItem, std::string> import_codex_login(const fs::path& path) {
  auto document = core::read_import_json_file(path);
  if (!document) return std::unexpected(document.error());
  auto registration = accounts::read_codex_auth_identity(path.string(), json::object{}, "codex", *document);
  if (!registration) return std::unexpected(registration.error());
  // The identity is read as "codex" first; the agent is replaced before registering, so the check
  // and the fingerprint both see "auth-file".
  registration->agent = "auth-file";
  return register_reused_login(*registration, *document, false);
}

}  // namespace qv::migration
