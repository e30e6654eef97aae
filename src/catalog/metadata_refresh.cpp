/*
 * Downloads the model registry and turns it into two cached documents, model capabilities and
 * price rules, then brings the model lists of the selected connections up to date. Control enters
 * at run_metadata_refresh, which queues runs on one lock and hands over to refresh_metadata. The
 * price path flattens the registry into entries, settles which canonical model each stands for,
 * groups them by that id and reduces each group to at most one rule. Failures of the download or
 * of a single connection are collected and the run goes on, while failures to read or write the
 * caches end it. The core lock is taken for short stretches and is not held across a network
 * request, and cancellation is checked again right before results are written or applied.
 */
#include "catalog/metadata_refresh.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "catalog/builtin_tables.hpp"
#include "catalog/messages.hpp"
#include "catalog/metadata_stream.hpp"
#include "catalog/model_cache_file.hpp"
#include "catalog/model_fetch.hpp"
#include "catalog/registry_index.hpp"
#include "catalog/registry_prices.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "net/http_client.hpp"
#include "traces/cache_write_policy.hpp"
#include "traces/pricing.hpp"
#include "traces/reference_match.hpp"

namespace qv::catalog {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using Outcome = std::expected<json::value, std::string>;

// Tiers start at size + 1, so this bound keeps the largest start at 2^53 - 1, the last value up to
// which a double holds every integer exactly.
constexpr std::uint64_t kLargestTierSize = 9'007'199'254'740'990;  // 2^53 - 2

// An abandoned refresh (its worker was stopped) must not write anything more.
net::Awaitable<bool> abandoned() {
  // Reads the cancellation state of the calling coroutine chain, so it has to be awaited from
  // within the refresh itself, and asked again after each wait that precedes a write.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Demands an exact match: a missing member, one that is not an unsigned number, and an older or
// newer version all give false, and the callers then treat the cached file as if it held nothing
// usable.
bool counts_as_version(const json::value& document, std::string_view key, std::uint64_t version) {
  auto found = core::as_unsigned(core::member(document, key));
  return found && *found == version;
}

// Either not_modified is true and the document is null, or the document holds the parsed registry.
// The etag is empty when the server sent none that can be kept.
struct RegistryAnswer {
  bool not_modified = false;
  json::value document;
  std::optional<std::string> etag;
};

// Makes one GET request and maps each way it can fail to a fixed message, which the caller records
// instead of aborting. The etag turns the request into a conditional one, and only then is a 304
// to be expected.
net::Awaitable<std::expected<RegistryAnswer, std::string>> download_registry(const core::MetadataConfig& config,
                                                                             const std::optional<std::string>& etag) {
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRegistryDownloadTimeout);
  // With redirects off, a 301 or 302 falls outside 200 to 299 below and is reported as an HTTP
  // error with its number.
  options.follow_redirects = false;
  std::optional<net::HttpClient> client;
  try {
    client.emplace(co_await asio::this_coro::executor, options);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(msg::kMetadataClientUnavailable));
  }
  net::HttpRequest request;
  request.url = config.registry_url;
  request.headers = {{"accept", "application/json"}};
  // A stored tag over the limit is left out, which costs a full download but no error.
  if (etag && etag->size() <= kEntityTagLimit) request.headers.emplace_back("if-none-match", *etag);
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::string(msg::kMetadataNetworkFailed));
  const int status = response->status();
  // This has to come before the range check, which would report 304 as a failure.
  if (status == 304) co_return RegistryAnswer{true, nullptr, std::nullopt};
  if (status < 200 || status > 299) co_return std::unexpected(msg::kMetadataHttpPrefix + std::to_string(status));
  RegistryAnswer answer;
  // A tag that is too long or has characters unfit for a header is dropped, since it would be sent
  // back as a request header on a later run. The answer itself is still used.
  if (auto tag = response->head().header("etag"); tag && tag->size() <= kEntityTagLimit && is_visible_header_text(*tag)) {
    answer.etag = std::string(*tag);
  }
  auto reading = net::read_whole_body(*response, kRegistryBodyCap);
  auto body = co_await std::move(reading);
  if (!body) {
    // An oversized body gets its own message, while other read failures count as an interruption.
    if (body.error().kind == net::HttpErrorKind::too_large) co_return std::unexpected(std::string(msg::kMetadataTooLarge));
    co_return std::unexpected(std::string(msg::kMetadataReadInterrupted));
  }
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kMetadataJsonInvalid));
  answer.document = std::move(*parsed);
  co_return answer;
}

// One model of one registry provider, with the canonical model it stands for.
struct PricedEntry {
  // The id in `canonical_id` is empty while the canonical model is unknown. Such an entry joins no
  // price group unless adopt_canonical_ids finds an id for it.
  RegistryEntry entry;
  std::string canonical_id;
};

// Sorting makes the order of entries independent of the order in which the registry happens to
// list its members, so the same content gives the same positions.
std::vector<std::string> sorted_keys(const json::object& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& member : object) keys.emplace_back(member.key());
  std::ranges::sort(keys);
  return keys;
}

// Flattens the provider and model levels into one list. A document that is not an object gives an
// empty list, and a provider without a "models" object is skipped without affecting the others.
std::vector<PricedEntry> registry_entries(const json::value& catalogue) {
  std::vector<PricedEntry> entries;
  const json::object* providers = catalogue.if_object();
  if (providers == nullptr) return entries;
  for (const std::string& provider_key : sorted_keys(*providers)) {
    const json::object* models = core::as_object(core::member(providers->at(provider_key), "models"));
    if (models == nullptr) continue;
    for (const std::string& model_key : sorted_keys(*models)) {
      const json::value& model = models->at(model_key);
      std::string canonical;
      // An id named by the record wins. Otherwise one is built from provider and model key, but
      // just for embedded providers; for the rest the id stays empty, because the provider may
      // merely resell another vendor's model.
      if (auto named = core::as_string(core::member(model, "canonical_model_id"))) {
        canonical = std::string(*named);
      } else if (is_embedded_provider(provider_key)) {
        canonical = traces::strip_models_prefix(canonical_provider_id(provider_key) + "/" + model_key);
      }
      entries.push_back({RegistryEntry{provider_key, model_key, model}, std::move(canonical)});
    }
  }
  return entries;
}

// Entries without a canonical id join the only canonical model known for their
// model key; where the key is ambiguous they stay out.
void adopt_canonical_ids(std::vector<PricedEntry>& entries) {
  // The map is completed before any id is filled in, so adopted ids never count as evidence for
  // others. If "m" is known as "a/m" alone, an entry "m" without an id becomes "a/m"; if "b/m" is
  // known too, the set has two members and the entry stays out.
  std::map<std::string, std::set<std::string>> by_model_key;
  for (const PricedEntry& item : entries) {
    if (!item.canonical_id.empty()) by_model_key[traces::strip_models_prefix(item.entry.model_key)].insert(item.canonical_id);
  }
  for (PricedEntry& item : entries) {
    if (!item.canonical_id.empty()) continue;
    auto found = by_model_key.find(traces::strip_models_prefix(item.entry.model_key));
    if (found != by_model_key.end() && found->second.size() == 1) item.canonical_id = *found->second.begin();
  }
}

// An id without a slash is returned whole, because find gives npos and substr then takes
// everything.
std::string_view vendor_part(std::string_view canonical_id) { return canonical_id.substr(0, canonical_id.find('/')); }

// The context-size tiers of a cost, base price first; nothing when any tier is
// unusable or two start at the same size, which leaves the model without a rule.
std::optional<json::array> price_tiers(const json::object& base, const json::array& tiers) {
  json::array out;
  // The base price becomes the tier from 0 tokens, which is why 0 is already in `starts`.
  json::object first = base;
  first["fromInputTokens"] = 0;
  out.push_back(std::move(first));
  std::set<std::uint64_t> starts{0};
  for (const json::value& element : tiers) {
    const json::value& tier = core::member_or_null(element, "tier");
    // The size sits in the nested "tier" object, whereas the prices of the tier are read from the
    // element around it.
    if (core::as_string(core::member(tier, "type")) != "context") return std::nullopt;
    auto size = core::as_unsigned(core::member(tier, "size"));
    if (!size || *size < 1 || *size > kLargestTierSize) return std::nullopt;
    auto fields = registry_cost_fields(element);
    if (!fields) return std::nullopt;
    // A tier applies above its size: size 200000 gives a start of 200001, and 200000 tokens still
    // fall under the tier before. A second tier of size 200000 fails to insert and voids the whole
    // list.
    if (!starts.insert(*size + 1).second) return std::nullopt;
    (*fields)["fromInputTokens"] = *size + 1;
    out.push_back(std::move(*fields));
  }
  std::ranges::stable_sort(out, tier_before);
  return out;
}

// Builds the single price rule of one canonical model from the entries at `positions`, which index
// into `entries`. Gives nothing when no entry has a usable price or the chosen one has unusable
// tiers; it does not fall back to the next candidate.
std::optional<json::object> group_rule(const std::string& canonical_id, const std::vector<std::size_t>& positions,
                                       const std::vector<RegistryEntry>& entries) {
  auto candidates = priced_registry_candidates(positions, entries, canonical_id);
  if (candidates.empty()) return std::nullopt;
  // The lowest priority number wins, so 1 beats 2. Provider and model key break ties, which keeps
  // the choice the same from run to run.
  const PricedCandidate& chosen = *std::ranges::min_element(candidates, [](const auto& a, const auto& b) {
    return std::tie(a.priority, a.other_provider, a.model_key) < std::tie(b.priority, b.other_provider, b.model_key);
  });
  // `chosen.position` is an index into `entries`, not into `positions`.
  const RegistryEntry& entry = entries[chosen.position];
  const json::value& cost = core::member_or_null(entry.record, "cost");
  auto fields = registry_cost_fields(cost);
  if (!fields) return std::nullopt;
  json::object rule = *fields;
  if (const json::array* tiers = core::as_array(core::member(cost, "tiers")); tiers != nullptr && !tiers->empty()) {
    auto listed = price_tiers(*fields, *tiers);
    // Dropping the rule is deliberate: keeping the base price alone would undercharge or
    // overcharge large inputs without any sign of it.
    if (!listed) return std::nullopt;
    rule["tiers"] = std::move(*listed);
  }
  const std::string model_id = traces::strip_models_prefix(entry.model_key);
  // The aliases come from the whole group, including entries whose price was not chosen, so a
  // model is found under each key the registry uses for it. The set removes duplicates and gives a
  // sorted list.
  std::set<std::string> aliases{canonical_id, std::string(traces::last_path_segment(canonical_id))};
  for (std::size_t position : positions) aliases.insert(traces::strip_models_prefix(entries[position].model_key));
  json::array alias_list;
  for (const std::string& alias : aliases) alias_list.emplace_back(alias);
  rule["modelId"] = model_id;
  rule["tokens"] = json::array{json::value(model_id)};
  rule["match"] = "exact";
  rule["canonicalModelId"] = canonical_id;
  rule["aliases"] = std::move(alias_list);
  rule["referencePriority"] = chosen.priority;
  rule["referenceOnly"] = true;
  rule["providerId"] = entry.provider_key;
  rule["source"] = "parvex";
  rule["protocol"] = canonical_id.starts_with("anthropic/") ? "anthropic" : "openai";
  // A cache write price from the registry takes precedence; the embedded policy is looked up just
  // when there is none. The storage scope is set only along with such a policy.
  if (!rule.contains("cacheWrite")) {
    const std::string_view vendor = vendor_part(canonical_id);
    if (auto policy = traces::embedded_cache_write_policy(vendor, entry.model_key)) {
      rule["cacheWritePolicy"] = std::move(*policy);
      rule["cacheWritePolicySource"] = "official";
      if (canonical_provider_id(vendor) == "volcengine") rule["cacheStorageScope"] = "explicit";
    }
  }
  return rule;
}

// Summarises a finished run for the state file and the caller. One collected error is enough for
// "partial", even if the rest succeeded.
json::object state_document(const json::value& request, const std::vector<std::string>& topics,
                            const std::vector<std::string>& errors, const json::value& capabilities,
                            std::uint64_t refreshed_models) {
  json::array topic_list;
  for (const auto& topic : topics) topic_list.emplace_back(topic);
  json::array error_list;
  for (const auto& error : errors) error_list.emplace_back(error);
  // Counts the records of the document in hand, so after a failed download this is the number kept
  // from the earlier cache, not 0.
  const json::array* records = core::as_array(core::member(capabilities, "parvex"));
  json::object state;
  state["atMs"] = core::now_unix_ms();
  state["errors"] = std::move(error_list);
  state["parvexCount"] = records == nullptr ? 0 : records->size();
  state["reason"] = core::member_or_null(request, "reason");
  state["refreshedModels"] = refreshed_models;
  state["revision"] = core::member_or_null(request, "revision");
  state["status"] = errors.empty() ? "ready" : "partial";
  state["topics"] = std::move(topic_list);
  return state;
}

bool has_topic(const std::vector<std::string>& topics, std::string_view topic) {
  return std::ranges::find(topics, topic) != topics.end();
}

// The connections whose model lists a pass refreshes: those selected for Codex
// and for Claude, each once. Without a provider refresh only those with a
// non-empty stored list are worth bringing up to date.
std::vector<std::string> pass_connection_ids(const core::Vorna& core, bool refresh, bool gateway_running) {
  // A linear search is enough to keep ids unique here, as at most two are collected. If both
  // clients use the same connection, it appears once.
  std::vector<std::string> ids;
  for (std::string_view client : {"codex", "claude"}) {
    auto id = core::as_string(core::member(core.settings.selected, client));
    if (!id || std::ranges::find(ids, *id) != ids.end()) continue;
    // These checks apply just to the pass over stored lists, which also leaves out connections
    // with a subscription account and ids that match no connection. In the refresh pass the id
    // goes on unchecked, and prepare_model_fetch has to deal with it.
    if (!refresh) {
      const auto& connections = core.settings.connections;
      auto found = std::ranges::find(connections, *id, &core::Provider::id);
      if (found == connections.end() || !found->subscription_account_id.empty()) continue;
      auto cached = load_connection_model_cache(core, *found, gateway_running);
      if (!cached || cached->empty()) continue;
    }
    ids.emplace_back(*id);
  }
  return ids;
}

}  // namespace

// Keeps the order of first appearance, so a list with "pricing", "models", "pricing" comes out as
// "pricing", "models". An empty result makes refresh_metadata end with an error.
std::vector<std::string> normalize_metadata_topics(const json::value& topics) {
  std::vector<std::string> out;
  for (std::string& topic : metadata_topics(topics)) {
    if (std::ranges::find(out, topic) == out.end()) out.push_back(std::move(topic));
  }
  return out;
}

// Asks for all three topics that refresh_metadata acts on. As capabilities are among them, the
// registry is downloaded unconditionally.
json::value full_refresh_request(std::string_view reason) {
  return json::object{{"topics", json::array{"models", "capabilities", "pricing"}}, {"reason", reason}};
}

// Formats a time as UTC with an explicit "+00:00" and the shortest of 0, 3, 6 or 9 fraction digits
// that loses nothing.
std::string metadata_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // Rounding down, not towards zero, keeps the time of day non-negative for times before 1970 as
  // well.
  const auto day = floor<days>(since);
  const year_month_day date{sys_days(day)};
  const hh_mm_ss<nanoseconds> clock{duration_cast<nanoseconds>(since - day)};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // The widest unit that divides evenly decides the digits: 500000000 gives ".500", 2000 gives
  // ".000002" and 1500 gives ".000001500".
  const auto nanos = static_cast<std::uint64_t>(clock.subseconds().count());
  if (nanos % 1'000'000'000 == 0) {
  } else if (nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

// Runs the price path from catalogue to rules. The rules come out ordered by canonical id, because
// the groups are kept in a sorted map.
json::array registry_price_rules(const json::value& catalogue) {
  std::vector<PricedEntry> priced = registry_entries(catalogue);
  adopt_canonical_ids(priced);
  std::vector<RegistryEntry> entries;
  std::map<std::string, std::vector<std::size_t>> groups;
  entries.reserve(priced.size());
  for (PricedEntry& item : priced) {
    // The size before the push is the index the entry is about to get. Entries without a canonical
    // id are still pushed but belong to no group, so they yield no rule.
    if (!item.canonical_id.empty()) groups[item.canonical_id].push_back(entries.size());
    entries.push_back(std::move(item.entry));
  }
  json::array rules;
  for (const auto& [canonical_id, positions] : groups) {
    if (auto rule = group_rule(canonical_id, positions, entries)) {
      rules.push_back(traces::apply_cache_write_policy(json::value(std::move(*rule))));
    }
  }
  return rules;
}

// Does one refresh in a fixed order: read both caches, download, write prices, write capabilities,
// update model lists, reload prices, write the state file. An early return leaves what was already
// written in place and skips the state file. `above` is held by reference across suspensions, so
// it must outlive the coroutine. Callers need the serialisation that run_metadata_refresh adds.
net::Awaitable<Outcome> refresh_metadata(core::MetadataHandle service, core::CoreHandle core, core::Subsystems& above,
                                         json::value request) {
  if (!service.config) co_return std::unexpected(std::string(msg::kMetadataOff));
  const core::MetadataConfig config = *service.config;
  const std::vector<std::string> topics = normalize_metadata_topics(core::member_or_null(request, "topics"));
  if (topics.empty()) co_return std::unexpected(std::string(msg::kMetadataTopicsInvalid));
  const bool wants_capabilities = has_topic(topics, "models") || has_topic(topics, "capabilities");
  const bool wants_prices = has_topic(topics, "pricing");
  const fs::path capabilities_path = service.data_root / kCapabilitiesCacheFile;
  const fs::path prices_path = traces::price_cache_path(service.data_root);

  // An unreadable cache ends the run before any network traffic. The raw bytes are kept because
  // the guarded replacement later takes them as the previous content.
  auto capability_bytes = core::read_regular_file(capabilities_path, core::kGuardedTargetCap);
  if (!capability_bytes) co_return std::unexpected(capability_bytes.error());
  json::value capabilities = json::object{{"version", 1}, {"parvex", json::array{}}};
  if (*capability_bytes) {
    auto parsed = core::parse_json(**capability_bytes);
    // A file that does not parse or has another version is not an error; the empty document above
    // stands in for it. Either way `capabilities` is an object, which the get_object calls further
    // down rely on.
    if (parsed && parsed->is_object() && counts_as_version(*parsed, "version", 1)) capabilities = std::move(*parsed);
  }
  capabilities.get_object().erase("litellm");

  auto price_bytes = core::read_regular_file(prices_path, core::kGuardedTargetCap);
  if (!price_bytes) co_return std::unexpected(price_bytes.error());
  std::optional<std::string> previous_etag;
  // A 304 brings no document, and capabilities are not rebuilt from the price cache. The stored
  // tag is therefore used only when prices are the sole thing wanted.
  if (wants_prices && !wants_capabilities && *price_bytes) {
    auto parsed = core::parse_json(**price_bytes);
    // With either version different, no tag is sent, so the full registry arrives and the price
    // cache is rebuilt in the current layout.
    if (parsed && counts_as_version(*parsed, "version", 2) && counts_as_version(*parsed, "referenceCatalogVersion", 1)) {
      if (auto tag = core::as_string(core::member(*parsed, "etag"))) previous_etag = std::string(*tag);
    }
  }

  std::vector<std::string> errors;
  bool write_capabilities = false;
  auto downloading = download_registry(config, previous_etag);
  auto answer = co_await std::move(downloading);
  // A failed download is recorded and the run continues, since the model lists can still be
  // refreshed from their own providers. A 304 matches neither branch and leaves the price file,
  // including its "fetchedAt", as it was.
  if (!answer) {
    errors.push_back(std::move(answer.error()));
  } else if (!answer->not_modified) {
    if (wants_capabilities) {
      json::array records = read_model_capability(answer->document);
      // An empty result counts as an error, so that a registry of unexpected shape cannot wipe the
      // records already cached.
      if (records.empty()) {
        errors.emplace_back(msg::kRegistryNoCapabilities);
      } else {
        capabilities.get_object()["parvex"] = std::move(records);
        write_capabilities = true;
      }
    }
    if (wants_prices) {
      json::array rules = registry_price_rules(answer->document);
      // As with capabilities, no rules means the existing price file stays.
      if (rules.empty()) {
        errors.emplace_back(msg::kRegistryNoPrices);
      } else {
        json::object cache;
        // A null tag is not a string, so the next run finds none and downloads in full.
        cache["etag"] = answer->etag ? json::value(*answer->etag) : json::value(nullptr);
        cache["fetchedAt"] = metadata_time_text(std::chrono::system_clock::now());
        cache["referenceCatalogVersion"] = 1;
        cache["rules"] = std::move(rules);
        cache["sourceUrl"] = config.registry_url;
        cache["version"] = 2;
        std::error_code ec;
        fs::create_directories(prices_path.parent_path(), ec);
        if (ec) co_return std::unexpected(core::io_error_text(ec.value()));
        // The last check before the price file is replaced. If the file did not exist, the
        // previous content is passed as empty text.
        if (co_await abandoned()) co_return std::unexpected(std::string(msg::kMetadataStopped));
        auto written = core::replace_file_guarded(prices_path, price_bytes->value_or(""), core::write_json(cache));
        if (!written) co_return std::unexpected(written.error());
      }
    }
  }

  if (write_capabilities) {
    capabilities.get_object()["savedAt"] = metadata_time_text(std::chrono::system_clock::now());
    // The file is replaced and the revision raised under one hold, so code that takes this lock
    // does not see new capabilities with the old revision. Cancellation is checked after the lock
    // because the wait for it can be long.
    core::CoreLock::Hold hold = co_await core->lock();
    if (co_await abandoned()) co_return std::unexpected(std::string(msg::kMetadataStopped));
    auto written =
        core::replace_file_guarded(capabilities_path, capability_bytes->value_or(""), core::write_json(capabilities));
    if (!written) co_return std::unexpected(written.error());
    // Model lists fetched before this moment are resolved again when applied.
    core->state_while_held(hold).metadata_revision += 1;
  }

  std::uint64_t refreshed_models = 0;
  if (wants_capabilities) {
    // The first pass works on stored model lists, the second asks the providers. Capabilities are
    // written before both, so the lists are resolved against the new records.
    for (bool refresh : {false, true}) {
      std::vector<ModelFetchJob> jobs;
      {
        // The jobs are prepared under the lock and the scope then releases it, so the slow fetches
        // below do not block other users of the core state.
        core::CoreLock::Hold hold = co_await core->lock();
        const core::Vorna& state = core->state_while_held(hold);
        const bool running = core::gateway_running(state);
        for (const std::string& id : pass_connection_ids(state, refresh, running)) {
          auto job = prepare_model_fetch(state, "fetchProviderModels", json::object{{"providerId", id}, {"refresh", refresh}},
                                         running);
          // Unlike a failed fetch, a job that cannot be prepared ends the whole refresh.
          if (!job) co_return std::unexpected(std::move(job.error()));
          jobs.push_back(std::move(*job));
        }
      }
      for (ModelFetchJob& job : jobs) {
        // The stop flag is separate from coroutine cancellation and is looked at before each
        // fetch, so a long list of connections ends early.
        if (service.stop->load(std::memory_order_seq_cst)) co_return std::unexpected(std::string(msg::kMetadataStopped));
        auto fetching = fetch_connection_models(job);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
          errors.push_back(std::move(fetched.error()));
          continue;
        }
        // Taken now because the list is moved away below. A connection handled in both passes
        // counts twice: 5 models, then 7, add 12.
        const std::size_t count = fetched->size();
        // The state may have changed during the fetch, so it is obtained anew, along with whether
        // the gateway runs, and the job goes along for apply_fetched_models to judge the result
        // by.
        core::CoreLock::Hold hold = co_await core->lock();
        if (co_await abandoned()) co_return std::unexpected(std::string(msg::kMetadataStopped));
        core::Vorna& held = core->state_while_held(hold);
        auto applied = apply_fetched_models(held, job, std::move(*fetched), core::gateway_running(held));
        if (!applied) {
          errors.push_back(std::move(applied.error()));
        } else {
          refreshed_models += count;
        }
      }
    }
  }

  {
    // Reloads the prices on each run that gets this far, also when pricing was not requested or
    // its download failed.
    core::CoreLock::Hold hold = co_await core->lock();
    if (co_await abandoned()) co_return std::unexpected(std::string(msg::kMetadataStopped));
    above.reload_reference_prices();
  }

  json::object state = state_document(request, topics, errors, capabilities, refreshed_models);
  if (co_await abandoned()) co_return std::unexpected(std::string(msg::kMetadataStopped));
  // Written last, so the file describes a run whose other steps are over. If this write fails, the
  // caller gets the error although caches and lists are already updated.
  auto written = core::write_file_guarded(service.data_root / kRefreshStateFile, core::write_json(state));
  if (!written) co_return std::unexpected(written.error());
  co_return json::value(std::move(state));
}

net::Awaitable<Outcome> run_metadata_refresh(core::MetadataHandle service, core::CoreHandle core,
                                             core::Subsystems& above, json::value request) {
  // Taken before any cache is read and held until the inner refresh returns. A second run
  // therefore waits and then reads the files as the first one left them, rather than working from
  // outdated bytes.
  core::CoreLock::Hold serial = co_await service.refresh_lock->lock();
  auto refreshing = refresh_metadata(std::move(service), std::move(core), above, std::move(request));
  co_return co_await std::move(refreshing);
}

}  // namespace qv::catalog
