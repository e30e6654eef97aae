/*
 * Turns a provider list in JSON into import items by crossing a provider's addresses with its
 * keys. A provider first meets a chain of exits: a hidden one leaves nothing behind, while one
 * with custom headers or body fields, or without a usable address, becomes a single unsupported
 * item. What remains yields one classified item per fitting pair of key and address. An unreadable
 * document, a missing providers array or an exceeded limit ends the read with a message, and the
 * items gathered so far are dropped.
 */
#include "migration/tolvan_store.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <boost/json/object.hpp>

#include "accounts/imported_accounts.hpp"
#include "core/import_file.hpp"
#include "core/json_access.hpp"
#include "migration/cc_switch_entry.hpp"
#include "migration/messages.hpp"

namespace qv::migration {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

struct Address {
  std::string_view key_name;  // "responses", "chat" or "anthropic"
  std::string_view adapter;
  std::string url;
};

struct Key {
  std::string name;
  std::string key;
  std::string protocol;  // an address's key name, or empty for every address
  bool off = false;
};

// The first half is both the field that holds the URL and the word a key's protocol is compared
// with; the second is the adapter the candidate gets. The order here is also the order of a key's
// items.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAddressKinds = {{
    {"responses", "responses"},
    {"chat", "chat-completions"},
    {"anthropic", "anthropic-messages"},
}};

// Tolvan's own port from the settings file beside the list, 3425 when it names
// none that fits in 16 bits.
std::uint16_t tolvan_port(const fs::path& list) {
  auto settings = core::read_import_json_file(list.parent_path() / "settings.json");
  if (!settings) return kTolvanDefaultPort;
  auto port = core::as_unsigned(core::member(*settings, "port"));
  // The range is checked before the cast, which would otherwise wrap: 65537 would become port 1.
  return port && *port < 65536 ? static_cast<std::uint16_t>(*port) : kTolvanDefaultPort;
}

std::string item_name(const std::string& provider, const Key& key, std::size_t ordinal, const Address& address,
                      std::size_t address_count) {
  // For a provider "Demo" with two addresses, its unnamed second key gives "Demo Key 2 (chat)". A
  // named key shows its name in place of the number, and an unnamed first key adds nothing.
  std::string name = provider.empty() ? std::string("Imported") : provider;
  if (!key.name.empty()) {
    name += " " + key.name;
  } else if (ordinal > 1) {
    name += " Key " + std::to_string(ordinal);
  }
  if (address_count > 1) name += " (" + std::string(address.key_name) + ")";
  return name;
}

}  // namespace

std::expected<std::vector<ImportItem>, std::string> read_tolvan_providers(const fs::path& path) {
  auto document = core::read_import_json_file(path);
  if (!document) return std::unexpected(document.error());
  const json::array* providers = core::as_array(core::member(*document, "providers"));
  if (providers == nullptr) return std::unexpected(std::string(msg::kTolvanProvidersMissing));
  if (providers->size() > kStoreItemLimit) return std::unexpected(std::string(msg::kTooManyItems));
  const std::array<std::uint16_t, 3> ports = {kCcSwitchProxyPort, kTolvanDefaultPort, tolvan_port(path)};

  std::vector<ImportItem> items;
  const auto too_many = [] { return std::unexpected(std::string(msg::kTooManyItems)); };
  for (const json::value& p : *providers) {
    const std::string name = first_text_field(p, {"name", "id"});
    if (core::is_true(core::member(p, "hidden"))) continue;
    const json::object* headers = core::as_object(core::member(p, "headers"));
    const json::object* extra_body = core::as_object(core::member(p, "extraBody"));
    if ((headers != nullptr && !headers->empty()) || (extra_body != nullptr && !extra_body->empty())) {
      if (items.size() >= kStoreItemLimit) return too_many();
      items.push_back(unsupported_import_item(name, p, msg::kCustomHeadersOrBody));
      continue;
    }

    std::vector<Address> addresses;
    for (const auto& [key_name, adapter] : kAddressKinds) {
      std::string url = core::json_str(p, key_name);
      if (!url.empty()) addresses.push_back(Address{key_name, adapter, std::move(url)});
    }
    if (addresses.empty()) {
      const bool gemini = !core::json_str(p, "gemini").empty();
      if (items.size() >= kStoreItemLimit) return too_many();
      items.push_back(
          unsupported_import_item(name, p, gemini ? msg::kGeminiUnsupported : msg::kNeedsSubscriptionLogin));
      continue;
    }

    // The provider's own key is entry 0 even when its text is empty, so the first entry of the
    // keys array counts as number 2 in item names.
    std::vector<Key> keys{
        Key{first_text_field(p, {"keyName"}), core::json_str(p, "key"), core::json_str(p, "keyProtocol"), false}};
    if (const json::array* more = core::as_array(core::member(p, "keys"))) {
      // The 1 stands for the provider's own key: 99 further entries pass, 100 do not. Going over
      // fails the whole list, not just this provider.
      if (more->size() + 1 > kTolvanKeyLimit) return std::unexpected(std::string(msg::kTooManyKeys));
      for (const json::value& k : *more) {
        keys.push_back(Key{first_text_field(k, {"name"}), core::json_str(k, "key"), core::json_str(k, "protocol"),
                           core::is_true(core::member(k, "off"))});
      }
    }

    const std::vector<std::string> models = collect_model_ids(core::member_or_null(p, "models"));
    const bool provider_off = core::is_true(core::member(p, "off"));
    for (std::size_t index = 0; index < keys.size(); ++index) {
      const Key& key = keys[index];
      for (const Address& address : addresses) {
        if (items.size() >= kStoreItemLimit) return too_many();
        if (!key.protocol.empty() && key.protocol != address.key_name) continue;
        core::Provider candidate;
        candidate.base_url = address.url;
        candidate.bearer_token = key.key;
        candidate.adapter = std::string(address.adapter);
        candidate.claude_models = accounts::claude_family_map();
        // The candidate is built anew for a pair because it is moved away here, while the models
        // and the raw entry serve the provider's other pairs too.
        items.push_back(classify_import_endpoint(item_name(name, key, index + 1, address, addresses.size()),
                                                 std::move(candidate), models, p, key.off || provider_off, ports));
      }
    }
  }
  return items;
}

}  // namespace qv::migration
