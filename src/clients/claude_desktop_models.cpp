/*
 * Turns a connection's cached model catalog into the list of models offered to Claude Desktop, and
 * turns the names that come back in requests into model ids again. build_desktop_models filters
 * the catalog, gives each remaining id without a Claude-form name two aliases and returns both
 * list and alias map. For the way back, resolve_desktop_model_alias reads the ledger from disk and
 * keeps it in a mutex-guarded map, and known_desktop_model_alias answers from that map while the
 * entry is fresh. Both pass through alias_through_ledger, so the same ledger gives the same answer
 * on either path. forget_desktop_ledger drops the kept entry when the file is about to change.
 */
#include "clients/claude_desktop_models.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>

#include <re2/re2.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/model_filters.hpp"
#include "clients/claude_desktop_files.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "gateway/upstream_address.hpp"
#include "platform/text.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// The alias number needs all 128 bits; the compiler's own type, marked as such for -Wpedantic.
__extension__ typedef unsigned __int128 AliasNumber;

// The order counts, because loops over this list stop at the first match: a model configured for
// both opus and haiku gets the tier opus.
constexpr std::array<std::string_view, 4> kFamilies = {"fable", "opus", "sonnet", "haiku"};
// An alias built on this prefix has the form that is_claude_model_name accepts, since
// "claude-sonnet" is followed by a hyphen and the rest adds only digits and separators.
constexpr std::string_view kAliasPrefix = "claude-sonnet-4-6-v";
constexpr std::string_view kMessagesProtocol = "anthropic-messages";

// The family word must be followed by one of - . @ : or the end, so "claude-opus-4" matches and
// "claude-opusx" does not. The second half accepts the vendor form after a dot or slash, as in
// "us.anthropic.claude-sonnet-4". It holds lower case only, so the caller lowers the name first.
const re2::RE2& claude_model_pattern() {
  static const re2::RE2 pattern(
      R"(^claude-(?:haiku|sonnet|opus|fable|mythos)(?:[-.@:]|$)|(?:^|[./])anthropic\.claude-(?:haiku|sonnet|opus|fable|mythos)(?:[-.@:]|$))");
  return pattern;
}

// Matches anywhere in the name, also behind a Claude prefix. The \b around short words such as
// "ling" keeps them from matching inside a longer word like "sibling".
const re2::RE2& other_vendor_model_pattern() {
  static const re2::RE2 pattern(
      R"(ark-code|astron|command-r|deepseek|doubao|gemini|gemma|glm|gpt|grok|hermes|hy3|kimi|lfm|\bling\b|llama|longcat|mimo|minimax|mistral|mixtral|moonshot|nemotron|openai|phi-|qianfan|qwen|\bunic\b|yi-|stepfun|step-3|seed-|bytedance|hunyuan|granite|amazon\.nova|nova-|devstral|ministral|ernie|codex|arcee|trinity|abab|phi\d|\bk2\.|\bm2\.|jamba|arctic|solar|mercury|zamba|kat-coder|\bds-|dpsk)");
  return pattern;
}

// Anchored at the start and closed by a hyphen or the end: "text-embedding-3" is excluded,
// "my-text-embedding" is not.
const re2::RE2& excluded_model_pattern() {
  static const re2::RE2 pattern(R"(^(?:text-embedding|gpt-image)(?:-|$))");
  return pattern;
}

std::string text_of(const json::value& object, std::string_view key) {
  auto text = core::as_string(core::member(object, key));
  return text ? std::string(*text) : std::string();
}

bool has_text_element(const json::array& list, std::initializer_list<std::string_view> names) {
  for (const json::value& element : list) {
    if (!element.is_string()) continue;
    for (std::string_view name : names) {
      if (element.get_string() == name) return true;
    }
  }
  return false;
}

// The connection's cached catalog by id, when the cache was stored for its
// current address and adapter; otherwise empty.
std::expected<std::map<std::string, json::value>, std::string> desktop_model_catalog(const core::Vorna& core,
                                                                                     const core::Provider& connection) {
  std::map<std::string, json::value> catalog;
  // A read error is passed on, but an absent, unparsable or outdated cache gives an empty catalog,
  // so the configured family models can still be offered.
  auto content = core::read_regular_file(catalog::model_cache_file_name(core.data_root, connection.id), core::kCap64MiB);
  if (!content) return std::unexpected(content.error());
  if (!*content) return catalog;
  auto parsed = core::parse_json(**content);
  if (!parsed) return catalog;
  // A missing or non-text field yields an empty optional, which never equals a text, so a cache
  // without its address or adapter counts as outdated.
  if (core::as_string(core::member(*parsed, "baseUrl")) != std::string_view(connection.base_url) ||
      core::as_string(core::member(*parsed, "adapter")) != std::string_view(connection.adapter)) {
    return catalog;
  }
  if (const json::array* entries = core::as_array(core::member(*parsed, "entries"))) {
    for (const json::value& entry : *entries) {
      auto id = core::as_string(core::member(entry, "id"));
      if (!id || platform::trim_space(*id).empty()) continue;
      // A repeated id keeps its last entry. The map sorts by id, which gives the offered list its
      // order and makes the numbering of aliases repeatable.
      catalog[std::string(*id)] = entry;
    }
  }
  return catalog;
}

// Takes the first free name and records it in `used`: with "x" and "x:2" taken and ":" as
// separator, the result is "x:3". The count starts at 2 because the bare base stands for the
// first.
std::string numbered(const std::string& base, std::string_view separator, std::set<std::string>& used) {
  std::string name = base;
  for (unsigned n = 2; used.contains(name); ++n) name = base + std::string(separator) + std::to_string(n);
  used.insert(name);
  return name;
}

// Builds a new string rather than replacing in place: g++ 12 at -O2 reports a false
// -Wrestrict overlap for std::string::replace with a string_view here.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without moving `done` forward, and the loop
  // would not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out += to;
    done = at + from.size();
  }
  out.append(text, done);
  return out;
}

bool passes_filters(const core::Vorna& core, const core::Provider& connection, const std::string& id,
                    const json::value& entry, bool gateway_running) {
  if (catalog::is_retired_model(entry) || catalog::is_non_chat_model(entry)) return false;
  const std::string lower = platform::lower_unicode(text_of(entry, "id"));
  if (re2::RE2::PartialMatch(lower, excluded_model_pattern()) || lower == "qwen-vl-ocr") return false;
  // An absent or empty list says nothing about the model and lets it pass; only a filled list
  // without a known value excludes it. The protocols below follow the same rule.
  const json::array* modalities = core::as_array(core::member(entry, "outputModalities"));
  if (modalities && !modalities->empty() && !has_text_element(*modalities, {"text"})) return false;
  const json::array* protocols = core::as_array(core::member(entry, "protocols"));
  if (protocols && !protocols->empty() &&
      !has_text_element(*protocols, {"anthropic-messages", "openai-responses", "responses", "chat-completions"})) {
    return false;
  }
  // Without the gateway the profile points straight at the connection's own service, so the model
  // must resolve to the Messages protocol itself.
  if (!gateway_running) {
    gateway::UpstreamConnection upstream{core::serialize_provider(connection), connection.official, connection.oauth};
    if (gateway::resolve_upstream_protocol(core.data_root, upstream, id, kMessagesProtocol,
                                           gateway::builtin_protocol_catalog()) != kMessagesProtocol) {
      return false;
    }
  }
  return true;
}

// An exact match with a configured family model wins over the words in the id. A "deepseek-chat"
// configured as haiku is haiku; unconfigured it falls through to sonnet, as does any id without
// "opus" or "haiku" in it.
std::string family_tier(const json::value& claude_models, const std::string& id) {
  for (std::string_view family : kFamilies) {
    if (core::as_string(core::member(claude_models, family)) == std::string_view(id)) return std::string(family);
  }
  if (id.find("opus") != std::string::npos) return "opus";
  if (id.find("haiku") != std::string::npos) return "haiku";
  return "sonnet";
}

}  // namespace

bool is_claude_model_name(std::string_view model_id) {
  const std::string lower = platform::lower_unicode(platform::trim_space(model_id));
  if (lower.find('\0') != std::string::npos) return false;
  // The vendor check comes first so that a mixed name such as "claude-sonnet-deepseek" is refused
  // although its beginning fits the Claude pattern.
  if (re2::RE2::PartialMatch(lower, other_vendor_model_pattern())) return false;
  return re2::RE2::PartialMatch(lower, claude_model_pattern());
}

std::string desktop_alias_number(std::string_view model_id) {
  const std::string digits = core::sha256_hex(model_id).substr(0, 32);
  AliasNumber number = 0;
  // Each step shifts by one hexadecimal digit: "ff" gives 15, then 15 * 16 + 15 = 255. Thirty-two
  // digits of four bits fill the 128 bits exactly, so nothing overflows.
  for (char digit : digits) {
    const unsigned value = digit <= '9' ? static_cast<unsigned>(digit - '0') : static_cast<unsigned>(digit - 'a' + 10);
    number = number * 16 + value;
  }
  std::string decimal;
  // The lowest digit comes out first, hence the insertion at the front. The test stands at the end
  // so that zero still yields "0".
  do {
    decimal.insert(decimal.begin(), static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  } while (number != 0);
  return decimal;
}

std::expected<DesktopModels, std::string> build_desktop_models(const core::Vorna& core,
                                                               const core::Provider& connection,
                                                               bool gateway_running) {
  auto catalog = desktop_model_catalog(core, connection);
  if (!catalog) return std::unexpected(catalog.error());
  const json::value& claude_models = connection.claude_models;
  // A configured family model that the catalog lacks gets a bare entry holding just its id. It has
  // no modality or protocol list, so those two filters let it through.
  for (std::string_view family : kFamilies) {
    auto model = core::as_string(core::member(claude_models, family));
    if (model && !model->empty() && !catalog->contains(std::string(*model))) {
      (*catalog)[std::string(*model)] = json::object{{"id", *model}};
    }
  }

  // Every Claude-form id is reserved before the first alias is made, even one that is filtered out
  // later, so an alias cannot take the name of a real model in the catalog.
  std::set<std::string> first_names;
  for (const auto& [id, entry] : *catalog) {
    if (is_claude_model_name(id)) first_names.insert(id);
  }
  // The two alias forms are numbered apart, each starting from the same reserved names.
  std::set<std::string> second_names = first_names;

  DesktopModels models;
  for (const auto& [id, entry] : *catalog) {
    if (!passes_filters(core, connection, id, entry, gateway_running)) continue;
    std::string name = id;
    if (!is_claude_model_name(id)) {
      if (!gateway_running) continue;
      const std::string base = std::string(kAliasPrefix) + desktop_alias_number(id);
      name = numbered(base, ":", first_names);
      // The prefix holds "-v" once and the number is all digits, so "claude-sonnet-4-6-v123"
      // becomes "claude-sonnet-4-6-123". This second form goes into the alias map but not into the
      // offered list.
      const std::string second = numbered(replace_all(base, "-v", "-"), "-", second_names);
      models.aliases[second] = id;
    }
    if (name != id) models.aliases[name] = id;

    // `isFamilyDefault` below is true only for the model configured for this tier. A tier guessed
    // from the id gives false, because an exact match would have been found before the guess.
    const std::string tier = family_tier(claude_models, id);
    json::object element{{"name", name},
                         {"labelOverride", id},
                         {"anthropicFamilyTier", tier},
                         {"isFamilyDefault", core::as_string(core::member(claude_models, tier)) == std::string_view(id)}};
    // The limit itself counts: a window of 1000000 sets the flag, while 999999 or an unknown
    // window leaves the key out.
    if (auto window = core::as_unsigned(core::member(entry, "contextWindow")); window && *window >= 1000000) {
      element["supports1m"] = true;
    }
    models.inference_models.push_back(std::move(element));
  }
  return models;
}

namespace {

// What this process last read of each folder's ledger. A request of the Claude
// route asks on every turn; the disk is read again once what is kept is a second
// old, so a ledger written by another process is seen within a second, and one
// written here at once (the desktop transaction forgets what is kept).
constexpr auto kLedgerKeptFor = std::chrono::seconds(1);
constexpr std::size_t kLedgersKept = 64;

// The shared pointer lets a reader go on using a ledger after the lock is released, even if the
// entry is replaced or erased meanwhile.
struct KeptLedger {
  std::shared_ptr<const json::value> ledger;  // null JSON: no ledger, or an unreadable one
  std::chrono::steady_clock::time_point read_at;
};

// The mutex guards the map alone; a ledger is filled before it is stored and is not changed
// afterwards.
struct KeptLedgers {
  std::mutex mutex;
  std::map<std::filesystem::path, KeptLedger> by_folder;
};

KeptLedgers& kept_ledgers() {
  static KeptLedgers kept;
  return kept;
}

std::string alias_through_ledger(const json::value& ledger, const json::value& claude_models, std::string_view model,
                                 bool desktop_entry) {
  // The suffix is removed as often as it occurs, because the alias map and the catalog ids are
  // compared without it: "claude-opus-4[1m]" is looked up as "claude-opus-4".
  std::string name(model);
  while (name.ends_with("[1m]")) name.resize(name.size() - 4);
  if (auto real = core::as_string(core::at_path(ledger, {"aliases", name}))) return std::string(*real);

  // For a desktop entry the alias map is the only translation; the family models below must not
  // redirect its names.
  if (desktop_entry) return name;
  // The ledger holds the profile as text, so it is parsed a second time here. A name that was
  // offered itself must stay as it is and not fall to its family's model below.
  if (auto profile_text = core::as_string(core::member(ledger, "writtenProfile"))) {
    if (auto profile = core::parse_json(*profile_text)) {
      if (const json::array* offered = core::as_array(core::member(*profile, "inferenceModels"))) {
        for (const json::value& element : *offered) {
          if (core::as_string(core::member(element, "name")) == std::string_view(name)) return name;
        }
      }
    }
  }
  if (const json::object* roles = claude_models.if_object()) {
    for (const auto& role : *roles) {
      if (role.value().is_string() && role.value().get_string() == name) return name;
    }
  }
  // Reached only by names that are neither offered nor configured. "claude-opus-4-1" or "opus"
  // becomes the configured opus model, and stays unchanged when none is set.
  for (std::string_view family : kFamilies) {
    if (name.starts_with(family) || name.starts_with("claude-" + std::string(family))) {
      auto configured = core::as_string(core::member(claude_models, family));
      return configured && !configured->empty() ? std::string(*configured) : name;
    }
  }
  return name;
}

}  // namespace

std::string resolve_desktop_model_alias(const std::filesystem::path& data_folder, const json::value& claude_models,
                                        std::string_view model, bool desktop_entry) {
  auto ledger = std::make_shared<json::value>();
  if (auto content = read_desktop_file(desktop_ledger_path(data_folder)); content && *content) {
    if (auto parsed = core::parse_json(**content)) *ledger = std::move(*parsed);
  }
  {
    // The disk was read before the lock is taken, so slow reading does not hold up other requests.
    // A null ledger is stored as well, which spares repeated reads when there is no file.
    KeptLedgers& kept = kept_ledgers();
    std::lock_guard lock(kept.mutex);
    // A new folder beyond the limit empties the whole map; refreshing a folder already kept does
    // not. Losing entries only costs another read.
    if (kept.by_folder.size() >= kLedgersKept && !kept.by_folder.contains(data_folder)) kept.by_folder.clear();
    kept.by_folder[data_folder] = KeptLedger{ledger, std::chrono::steady_clock::now()};
  }
  return alias_through_ledger(*ledger, claude_models, model, desktop_entry);
}

std::optional<std::string> known_desktop_model_alias(const std::filesystem::path& data_folder,
                                                     const json::value& claude_models, std::string_view model,
                                                     bool desktop_entry) {
  std::shared_ptr<const json::value> ledger;
  {
    KeptLedgers& kept = kept_ledgers();
    std::lock_guard lock(kept.mutex);
    auto found = kept.by_folder.find(data_folder);
    // An age of exactly one second is already too old. The steady clock keeps this test
    // independent of changes to the system time.
    if (found == kept.by_folder.end() || std::chrono::steady_clock::now() - found->second.read_at >= kLedgerKeptFor) {
      return std::nullopt;
    }
    ledger = found->second.ledger;
  }
  return alias_through_ledger(*ledger, claude_models, model, desktop_entry);
}

void forget_desktop_ledger(const std::filesystem::path& data_folder) {
  KeptLedgers& kept = kept_ledgers();
  std::lock_guard lock(kept.mutex);
  kept.by_folder.erase(data_folder);
}

}  // namespace qv::clients
