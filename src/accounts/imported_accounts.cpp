/*
 * Turns the imported accounts recorded in settings.json into verified logins, view rows and
 * gateway connections. A registration names a source file, an account identity and a client id; a
 * check opens that file anew, finds the login, derives its identity with the same function that
 * builds new registrations, and compares the two. Only after that match are the access token, its
 * expiry and, for the API kind, the scope examined. Nothing is written or cached here, so the
 * functions share no state and a change in the source shows at the next call.
 */
#include "accounts/imported_accounts.hpp"

#include <array>

#include <boost/json/array.hpp>

#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "accounts/record_reader.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/import_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "traces/digests.hpp"

namespace qv::accounts {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kImportedKey = "importedSubscriptionAccounts";
// The claim's name is itself a URL. It is looked up as a plain key in the decoded claims and is
// never fetched.
constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";
// An account id carries 24 of the identity's hexadecimal digits. The full identity stays in the
// registration, and that is what a login check compares.
constexpr std::size_t kIdentityPrefixLength = 24;

// read_registration walks these same ten names in the same order, so a new field has to be added
// in both places.
constexpr std::array<FieldSpec, 10> kRegistrationFields{{{"id"},
                                                         {"kind"},
                                                         {"label"},
                                                         {"email"},
                                                         {"identity"},
                                                         {"path"},
                                                         {"agent"},
                                                         {"recordId"},
                                                         {"user"},
                                                         {"clientId"}}};

// The walk's error is asked for once, after the last field, so a partly filled registration is
// never returned.
std::expected<ImportedRegistration, std::string> read_registration(const json::value& record) {
  auto fields = RecordFields::read(record, kRegistrationFields);
  if (!fields) return std::unexpected(fields.error());
  FieldWalk walk(*fields);
  ImportedRegistration r;
  walk.text("id", r.id);
  walk.text("kind", r.kind);
  walk.text("label", r.label);
  walk.text("email", r.email);
  walk.text("identity", r.identity);
  walk.text("path", r.path);
  walk.text("agent", r.agent);
  walk.text("recordId", r.recordId);
  walk.text("user", r.user);
  walk.text("clientId", r.clientId);
  if (walk.failed()) return std::unexpected(walk.error());
  return r;
}

// The messages after which the source plainly holds no usable login, as opposed
// to a source that could not be judged.
bool means_unauthenticated(std::string_view message) {
  // Messages serve as codes here and are compared as whole texts: a message with anything added to
  // it would no longer match and the account would be shown as "unknown". An unreadable file, a
  // changed format or a missing scope is deliberately absent from the list.
  for (std::string_view known : {msg::kSourceAccountRemoved, msg::kSourceOtherAccount, msg::kSourceSignedOut,
                                 msg::kSourceLapsed, msg::kSourceExpired}) {
    if (message == known) return true;
  }
  return false;
}

std::string text_member(const json::value& value, std::string_view key) { return core::json_str(value, key); }

}  // namespace

// Looks at the prefix alone, without reading the settings. A true answer therefore does not show
// that a registration with this id exists.
bool is_imported_account(std::string_view account_id) {
  return account_id.starts_with(kOfficialImportPrefix) || account_id.starts_with(kApiImportPrefix);
}

// The zero bytes keep the borders between the parts: subject "ab" with e-mail "c" hashes
// differently from "a" with "bc". They are appended as characters because the literal "\0" would
// append nothing. Any change to this layout changes the identities, and stored API registrations
// would then be reported as another account.
std::string account_key(std::string_view subject, std::string_view email, std::string_view chatgpt_account_id) {
  std::string bytes("api");
  bytes += '\0';
  bytes += subject;
  bytes += '\0';
  bytes += email;
  bytes += '\0';
  bytes += chatgpt_account_id;
  return core::sha256_hex(bytes);
}

json::value jwt_claims(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return nullptr;
  std::string_view payload = token.substr(first_dot + 1);
  // Without a second dot, find gives npos and the rest of the token is taken as the payload.
  payload = payload.substr(0, payload.find('.'));
  // A length that leaves one character over a multiple of four cannot be Base64: that character
  // holds 6 bits, less than a byte. Lengths leaving two or three are completed by the padding
  // below.
  if (payload.empty() || payload.find('=') != std::string_view::npos || payload.size() % 4 == 1) return nullptr;
  std::string standard(payload);
  for (char& c : standard) {
    // The two characters that differ are mapped to the standard alphabet for the decoder. A "+" or
    // "/" already present is refused, since it does not belong to the URL-safe form.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return nullptr;
  }
  // Six characters leave 2, so (4 - 2) % 4 adds two signs; seven add one. For eight the outer
  // remainder turns 4 into 0, so none is added.
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto bytes = core::decode_base64(standard);
  if (!bytes) return nullptr;
  auto parsed = core::parse_json(*bytes);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

std::string claim_text_or(const json::value& object, std::string_view key, std::string_view fallback) {
  auto text = core::as_string(core::member(object, key));
  if (text && !text->empty()) return std::string(*text);
  return std::string(fallback);
}

std::string chatgpt_account_id_claim(const json::value& claims) {
  return core::json_str(core::member_or_null(claims, kOpenAiAuthClaim), "chatgpt_account_id");
}

std::expected<std::vector<ImportedRegistration>, std::string> read_imported_accounts(const fs::path& data_root) {
  auto content = core::read_regular_file(data_root / kSettingsFile, core::kCap64MiB);
  if (!content) return std::unexpected(content.error());
  // The result is an optional inside an expected: a read error has been passed on above, and an
  // empty optional means no settings content, hence no imported accounts.
  if (!*content) return std::vector<ImportedRegistration>{};
  auto settings = core::parse_json(**content);
  if (!settings) return std::unexpected(settings.error());
  const json::value* list = core::member(*settings, kImportedKey);
  if (list == nullptr) return std::vector<ImportedRegistration>{};
  if (!list->is_array()) return std::unexpected(std::string(msg::kImportedRecordsUnreadable));
  std::vector<ImportedRegistration> records;
  for (const json::value& element : list->get_array()) {
    auto record = read_registration(element);
    // One unreadable record fails the whole list, so a caller never takes a shortened list for the
    // complete one.
    if (!record) return std::unexpected(std::string(msg::kImportedRecordsUnreadable));
    records.push_back(std::move(*record));
  }
  return records;
}

std::expected<ImportedRegistration, std::string> find_imported_account(const fs::path& data_root,
                                                                       std::string_view account_id) {
  auto records = read_imported_accounts(data_root);
  if (!records) return std::unexpected(records.error());
  for (auto& record : *records) {
    // With duplicate ids the first record wins. Moving it out is fine because the list is local to
    // this call.
    if (record.id == account_id) return std::move(record);
  }
  return std::unexpected(std::string(msg::kImportedAccountRemoved));
}

// Works both for a new import and for checking an existing one, so the two derive the identity in
// the same way. The official layout keeps its ID token under "tokens", the API layout at the top
// level as "idToken".
std::expected<ImportedRegistration, std::string> read_codex_auth_identity(std::string_view path,
                                                                          const json::value& entry,
                                                                          std::string_view layout,
                                                                          const json::value& login) {
  const bool official = layout == "codex";
  const std::string id_token =
      official ? core::json_str(core::member_or_null(login, "tokens"), "id_token") : text_member(login, "idToken");
  const json::value claims = jwt_claims(id_token);
  // A claim that is missing or empty in the ID token falls back to the login's own field of the
  // same name.
  const std::string email = claim_text_or(claims, "email", text_member(login, "email"));
  const std::string sub = claim_text_or(claims, "sub", text_member(login, "sub"));
  std::string identity;
  if (official) {
    identity = official_account_key(login);
    // The official layout needs both the account id and a subject; a key computed from an
    // incomplete login is dropped here.
    if (core::json_str(core::member_or_null(login, "tokens"), "account_id").empty() || sub.empty()) {
      return std::unexpected(std::string(msg::kIdentityIncomplete));
    }
  } else {
    // The API layout is content with either subject or e-mail, since both go into the hash.
    if (sub.empty() && email.empty()) return std::unexpected(std::string(msg::kIdentityIncomplete));
    identity = account_key(sub, email, chatgpt_account_id_claim(claims));
  }
  // The label is the name claim, else the e-mail, else the entry's user, else "ChatGPT".
  const std::string name = claim_text_or(claims, "name", email.empty() ? text_member(entry, "user") : email);
  ImportedRegistration r;
  // Gives "official-chatgpt-import-" or "chatgpt-api-import-" followed by 24 digits. These
  // beginnings must stay equal to the two prefixes that is_imported_account tests.
  r.id = std::string(official ? "official-chatgpt" : "chatgpt-api") + "-import-" +
         identity.substr(0, kIdentityPrefixLength);
  r.kind = official ? "official" : "api";
  r.label = name.empty() ? "ChatGPT" : name;
  r.email = email;
  r.identity = identity;
  r.path = std::string(path);
  r.agent = std::string(layout);
  r.recordId = text_member(entry, "id");
  r.user = text_member(entry, "user");
  r.clientId = text_member(login, "clientId");
  return r;
}

std::expected<json::value, std::string> check_import_source_login(const ImportedRegistration& registration,
                                                                  const fs::path& root, bool isolated) {
  return check_import_source_login_at(registration, root, isolated, core::now_unix_secs());
}

// The first failed step decides the message, so the order matters: a login that belongs to another
// account and has also expired is reported as another account.
std::expected<json::value, std::string> check_import_source_login_at(const ImportedRegistration& r,
                                                                     const fs::path& root, bool isolated,
                                                                     std::uint64_t now) {
  const fs::path path(r.path);
  // Comes before the read, so an isolated run does not open a file outside its root.
  if (isolated && !core::is_path_within(path, root)) return std::unexpected(std::string(msg::kIsolatedOutsideFile));
  auto file = core::read_import_json_file(path);
  if (!file) return std::unexpected(std::string(msg::kSourceUnreadable));

  json::value login;
  // For "auth-file" the whole document is the login; otherwise it is a list of entries, each with
  // its login under "auth".
  if (r.agent == "auth-file") {
    login = std::move(*file);
  } else {
    if (!file->is_array()) return std::unexpected(std::string(msg::kSourceFormatChanged));
    const json::value* found = nullptr;
    for (const json::value& entry : file->get_array()) {
      if (text_member(entry, "agent") != r.agent) continue;
      // The record id decides when the registration has one; the user name is compared only when
      // it has none. The first match ends the search.
      const bool same = r.recordId.empty() ? text_member(entry, "user") == r.user : text_member(entry, "id") == r.recordId;
      if (same) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) return std::unexpected(std::string(msg::kSourceAccountRemoved));
    if (!text_member(*found, "lapsed").empty()) return std::unexpected(std::string(msg::kSourceLapsed));
    login = core::member_or_null(*found, "auth");
  }

  const bool official = r.kind == "official";
  // The entry is empty and the layout follows the registered kind, because only the identity and
  // the client id of the result are used below.
  auto identity = read_codex_auth_identity(r.path, json::object{}, official ? "codex" : "chatgpt-api", login);
  if (!identity) return std::unexpected(identity.error());
  if (identity->identity != r.identity || identity->clientId != r.clientId) {
    return std::unexpected(std::string(msg::kSourceOtherAccount));
  }

  const std::string access = official ? official_access_token(login) : text_member(login, "access");
  if (access.empty()) return std::unexpected(std::string(msg::kSourceSignedOut));

  // The token's own "exp" has precedence; the login's "expires" text is read only when no usable
  // number is found there.
  std::optional<std::uint64_t> expiry = core::as_unsigned(core::member(jwt_claims(access), "exp"));
  if (!expiry) {
    if (auto expires = core::as_string(core::member(login, "expires"))) {
      if (auto ms = traces::parse_rfc3339_ms(*expires)) {
        // Milliseconds are cut to whole seconds: 1700000000999 becomes 1700000000. A time before
        // 1970 becomes 0, and so expired, where a plain cast would wrap to a huge value.
        expiry = *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms) / 1000;
      }
    }
  }
  // An expiry equal to the current second already counts as expired. A login without any known
  // expiry passes.
  if (expiry && *expiry <= now) return std::unexpected(std::string(msg::kSourceExpired));

  // Only the API kind needs the scope and a client id. The client id was found equal to the
  // login's above, so an empty one means the login has none either.
  if (!official && (!core::array_has_string(core::member(login, "scopes"), "chatgpt.tokens.use.direct") ||
                    r.clientId.empty())) {
    return std::unexpected(std::string(msg::kSourceNoApiScope));
  }
  return login;
}

// Reads the source file on each call. The login document it gets back is used only as a sign of
// success, so no token enters the row.
json::object imported_account_view(const ImportedRegistration& r, const fs::path& root, bool isolated) {
  auto checked = check_import_source_login(r, root, isolated);
  json::object row{{"id", r.id},       {"platform", "chatgpt"},  {"authKind", r.kind},     {"label", r.label},
                   {"email", r.email}, {"accountKey", r.identity}, {"importedLogin", true}};
  if (checked) {
    row["status"] = "connected";
    row["sourceLogin"] = "authenticated";
    row["sourceError"] = nullptr;
  } else {
    row["status"] = "signed-out";
    row["sourceLogin"] = means_unauthenticated(checked.error()) ? "unauthenticated" : "unknown";
    row["sourceError"] = checked.error();
  }
  return row;
}

json::value claude_family_map() { return json::object{{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}}; }

// Built from the registration alone, without a look at the source, so it also succeeds for an
// account that is signed out. The provider id gets a "subscription-" prefix, while
// subscription_account_id keeps the bare id under which find_imported_account finds the record.
core::Provider imported_subscription_connection(const ImportedRegistration& r, std::string_view base) {
  core::Provider provider;
  provider.id = "subscription-" + r.id;
  provider.codex_provider_id = "qel_vask";
  provider.display_name = r.label;
  provider.provider_preset = "auto";
  provider.base_url = std::string(base);
  provider.subscription_account_id = r.id;
  provider.account_label = r.email;
  provider.adapter = "responses";
  provider.codex_api_format = "responses";
  provider.claude_models = claude_family_map();
  return provider;
}

}  // namespace qv::accounts
