/*
 * Turns the account store's JSON text into a Vault and back, and makes the host identity that a
 * new store starts with. Reading passes each record through a field table and a FieldWalk into its
 * struct; the first failure ends the whole parse with its message, so a partly read store is not
 * returned. Writing appends keys, values and commas by hand to one string, which save_vault passes
 * to the guarded write. A field added to a struct therefore needs its table, its reader and its
 * writer changed together.
 */
#include "accounts/vault.hpp"

#include <array>
#include <span>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "accounts/record_reader.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "platform/random.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

// The order matters: parse_vault takes the fields by position, hostId at 0, accounts at 1 and
// lastLoginFailure at 2. The `false` marks a field that may be absent.
constexpr std::array<FieldSpec, 3> kVaultFields{{{"hostId"}, {"accounts"}, {"lastLoginFailure", false}}};
// read_account and append_account go through the fields in this same order.
constexpr std::array<FieldSpec, 13> kAccountFields{{{"id"},
                                                    {"label"},
                                                    {"subject"},
                                                    {"email"},
                                                    {"clientId"},
                                                    {"access"},
                                                    {"refresh"},
                                                    {"idToken"},
                                                    {"scopes"},
                                                    {"expires"},
                                                    {"earliestRefreshAt", false},
                                                    {"needsLogin", false},
                                                    {"chatgptAccountId", false}}};
constexpr std::array<FieldSpec, 3> kFailureFields{{{"id"}, {"error"}, {"at"}}};

std::expected<Account, std::string> read_account(const json::value& record) {
  auto fields = RecordFields::read(record, kAccountFields);
  if (!fields) return std::unexpected(fields.error());
  FieldWalk walk(*fields);
  Account account;
  walk.text("id", account.id);
  walk.text("label", account.label);
  walk.text("subject", account.subject);
  walk.text("email", account.email);
  walk.text("clientId", account.clientId);
  walk.text("access", account.access);
  walk.text("refresh", account.refresh);
  walk.text("idToken", account.idToken);
  walk.texts("scopes", account.scopes);
  walk.count("expires", account.expires);
  walk.count("earliestRefreshAt", account.earliestRefreshAt);
  walk.flag("needsLogin", account.needsLogin);
  walk.text("chatgptAccountId", account.chatgptAccountId);
  // The results of the calls above are not tested one by one, so this single check is what keeps a
  // half-filled account from being returned.
  if (walk.failed()) return std::unexpected(walk.error());
  return account;
}

std::expected<LoginFailure, std::string> read_failure(const json::value& record) {
  auto fields = RecordFields::read(record, kFailureFields);
  if (!fields) return std::unexpected(fields.error());
  FieldWalk walk(*fields);
  LoginFailure failure;
  walk.text("id", failure.id);
  walk.text("error", failure.error);
  walk.count("at", failure.at);
  if (walk.failed()) return std::unexpected(walk.error());
  return failure;
}

// Takes raw text: wrapping it in a JSON string value leaves the quoting and escaping to the JSON
// writer.
void append_text(std::string& out, std::string_view text) { core::append_json(out, json::value(json::string(text))); }

void append_key(std::string& out, std::string_view key) {
  append_text(out, key);
  out.push_back(':');
}

void append_account(std::string& out, const Account& account) {
  out.push_back('{');
  // Ends with a comma, so it suits members that have another one after them.
  auto text_member = [&](std::string_view key, std::string_view value) {
    append_key(out, key);
    append_text(out, value);
    out.push_back(',');
  };
  text_member("id", account.id);
  text_member("label", account.label);
  text_member("subject", account.subject);
  text_member("email", account.email);
  text_member("clientId", account.clientId);
  text_member("access", account.access);
  text_member("refresh", account.refresh);
  text_member("idToken", account.idToken);
  append_key(out, "scopes");
  out.push_back('[');
  for (std::size_t index = 0; index < account.scopes.size(); ++index) {
    // The comma goes before each scope but the first: no scopes give `[]`, and two give
    // `["a","b"]`.
    if (index > 0) out.push_back(',');
    append_text(out, account.scopes[index]);
  }
  out += "],";
  append_key(out, "expires");
  out += fmt::format("{},", account.expires);
  append_key(out, "earliestRefreshAt");
  out += fmt::format("{},", account.earliestRefreshAt);
  append_key(out, "needsLogin");
  out += account.needsLogin ? "true," : "false,";
  append_key(out, "chatgptAccountId");
  // The last member has no comma after it, so a new member belongs before this one; placed after
  // it, the text would no longer be valid JSON.
  append_text(out, account.chatgptAccountId);
  out.push_back('}');
}

}  // namespace

std::string new_host_id() {
  std::array<unsigned char, 16> bytes{};
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  // Keeps the low four bits and sets the high ones to the version, 4: a random 0xAB becomes 0x0B |
  // 0x40 = 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the UUID variant: 0xFF becomes 0xBF and 0x12 becomes 0x92, so the
  // fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    // Hyphens before bytes 4, 6, 8 and 10 cut the 16 bytes into runs of 4, 2, 2, 2 and 6, which
    // print as 8-4-4-4-12 digits.
    if (index == 4 || index == 6 || index == 8 || index == 10) hex.push_back('-');
    // The zero padding keeps two digits for a small byte, 5 as `05`; without it the groups would
    // vary in length.
    hex += fmt::format("{:02x}", bytes[index]);
  }
  return "urn:uuid:" + hex;
}

Vault new_vault() { return Vault{new_host_id(), {}, std::nullopt}; }

std::expected<Vault, std::string> parse_vault(std::string_view content) {
  auto document = parse_store_document(content);
  if (!document) return std::unexpected(document.error());
  auto fields = RecordFields::read(*document, kVaultFields);
  if (!fields) return std::unexpected(fields.error());
  Vault vault;
  auto host_id = read_text(*(*fields)[0], "hostId");
  if (!host_id) return std::unexpected(host_id.error());
  vault.hostId = std::move(*host_id);
  const json::value& accounts = *(*fields)[1];
  // get_array requires an array, so the kind is tested first. An empty list passes and gives a
  // vault without accounts.
  if (!accounts.is_array()) return std::unexpected(std::string("`accounts` is not a list"));
  for (const auto& record : accounts.get_array()) {
    auto account = read_account(record);
    // One unreadable record refuses the whole store instead of being skipped, so a later save
    // cannot silently drop that account.
    if (!account) return std::unexpected(account.error());
    vault.accounts.push_back(std::move(*account));
  }
  // An absent field and a JSON null mean the same here: no failure is recorded and the optional
  // stays empty.
  if (const json::value* failure = (*fields)[2]; failure != nullptr && !failure->is_null()) {
    auto read = read_failure(*failure);
    if (!read) return std::unexpected(read.error());
    vault.lastLoginFailure = std::move(*read);
  }
  return vault;
}

std::string serialize_vault(const Vault& vault) {
  std::string out = "{";
  append_key(out, "hostId");
  append_text(out, vault.hostId);
  out.push_back(',');
  append_key(out, "accounts");
  out.push_back('[');
  for (std::size_t index = 0; index < vault.accounts.size(); ++index) {
    if (index > 0) out.push_back(',');
    append_account(out, vault.accounts[index]);
  }
  out.push_back(']');
  if (const auto& failure = vault.lastLoginFailure) {
    // The comma belongs to the optional member, so a vault without a failure ends right after the
    // accounts list.
    out.push_back(',');
    append_key(out, "lastLoginFailure");
    out.push_back('{');
    append_key(out, "id");
    append_text(out, failure->id);
    out.push_back(',');
    append_key(out, "error");
    append_text(out, failure->error);
    out.push_back(',');
    append_key(out, "at");
    out += fmt::format("{}", failure->at);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::expected<void, std::string> save_vault(const std::filesystem::path& path, const Vault& vault) {
  return core::write_file_guarded(path, serialize_vault(vault));
}

}  // namespace qv::accounts
