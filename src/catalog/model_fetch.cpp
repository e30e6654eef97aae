/*
 * Takes one model list load through prepare_model_fetch, fetch_connection_models and
 * apply_fetched_models, with a ModelFetchJob carrying the copied state between them. The job is a
 * snapshot: the fetch step works on its copies alone, and the apply step compares those copies
 * with the core as it is by then. Three kinds of job share the path: the official catalogue, a
 * subscription account and an ordinary connection. Only the last is written to a cache file and
 * can lead to client rewrites; the other two hand their entries straight back.
 */
#include "catalog/model_fetch.hpp"

#include <algorithm>
#include <utility>

#include "catalog/capability_resolution.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "catalog/messages.hpp"
#include "catalog/model_cache_file.hpp"
#include "catalog/provider_model_list.hpp"
#include "catalog/registry_index.hpp"
#include "core/client_rewrite_hooks.hpp"
#include "core/client_routes.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"

namespace qv::catalog {

namespace json = boost::json;

namespace {

json::value selected_codex_value(const core::Vorna& core) {
  return core::member_or_null(core.settings.selected, "codex");
}

// The result points into the core's settings, so it is good only while the lock is held and the
// connections stay unchanged. Code that outlives either must copy the record, as preparation does.
const core::Provider* find_connection(const core::Vorna& core, std::string_view id) {
  const auto& connections = core.settings.connections;
  auto found = std::find_if(connections.begin(), connections.end(),
                            [&](const core::Provider& connection) { return connection.id == id; });
  return found == connections.end() ? nullptr : &*found;
}

std::string not_available(std::string_view operation) {
  return std::string(core::msg::kOperationNotAvailable) + std::string(operation);
}

}  // namespace

// Reads the core without changing it. For a subscription connection the job leaves here without
// its subscription_source; the caller must set that before fetching.
std::expected<ModelFetchJob, std::string> prepare_model_fetch(const core::Vorna& core, std::string_view operation,
                                                              const json::value& args, bool gateway_running,
                                                              std::shared_ptr<const OfficialCatalog> official) {
  ModelFetchJob job;
  job.is_fetch_models = operation == "fetchModels";
  job.selected_codex = selected_codex_value(core);
  const json::value& refresh = core::member_or_null(args, "refresh");
  job.refresh = refresh.is_bool() && refresh.get_bool();
  if (job.is_fetch_models) {
    // The caller says which selection it was looking at. With nothing selected both sides are
    // null, so leaving the argument out then passes, while leaving it out with a connection
    // selected is refused.
    if (core::member_or_null(args, "expectedProviderId") != job.selected_codex) {
      return std::unexpected(std::string(msg::kConnectionSwitched));
    }
    job.connection = core::selected_codex_connection(core);
    if (!job.connection) {
      // Nothing is selected for Codex, so only the official catalogue could answer. The job keeps
      // both the source, which fetches, and the catalog, which is asked for the source again at
      // application.
      if (!official) return std::unexpected(not_available(operation));
      auto source = official->take(core, job.refresh);
      if (!source) return std::unexpected(std::move(source.error()));
      job.official_source = std::move(*source);
      job.official_catalog = std::move(official);
    }
  } else {
    const json::value& id = core::member_or_null(args, "providerId");
    const core::Provider* connection = id.is_string() ? find_connection(core, id.get_string()) : nullptr;
    if (connection == nullptr) return std::unexpected(std::string(msg::kConnectionDeletedReload));
    job.connection = *connection;
  }
  // Stays false for an official job, which has no connection.
  job.subscription = job.connection && !job.connection->subscription_account_id.empty();
  job.context = catalog_context(core, gateway_running);
  // The fetch runs outside the lock, where a late result cannot yet be told from a good one, so it
  // must not store anything. Application builds its own context for the write.
  job.context.writes_suppressed = true;
  job.metadata_revision = core.metadata_revision;
  job.repair_revision = core.model_cache_repair_revision;
  return job;
}

// The job is taken by value so that it lives in the coroutine's frame across every suspension; a
// reference could dangle once the caller moved on.
net::Awaitable<std::expected<json::array, std::string>> fetch_connection_models(ModelFetchJob job) {
  // Must come before the connection check, because an official job has no connection and would be
  // refused there.
  if (job.official_source) {
    auto fetching = job.official_source->fetch();
    co_return co_await std::move(fetching);
  }
  if (!job.connection) co_return std::unexpected(std::string(msg::kConnectionDeleted));
  // A subscription account's catalogue comes through the subscription layer.
  if (job.subscription) {
    if (!job.subscription_source) {
      co_return std::unexpected(not_available(job.is_fetch_models ? "fetchModels" : "fetchProviderModels"));
    }
    auto asking = job.subscription_source->fetch_subscription_models(*job.connection);
    auto models = co_await std::move(asking);
    if (!models) co_return std::unexpected(std::move(models.error()));
    if (!models->is_array()) co_return std::unexpected(std::string(msg::kSubscriptionCatalogInvalid));
    co_return std::move(models->get_array());
  }
  // Built in its own statement: g++ 12 mishandles temporaries inside a co_await expression.
  auto fetching = fetch_provider_model_list(ModelFetchRequest{job.context, *job.connection, job.refresh});
  co_return co_await std::move(fetching);
}

std::expected<json::array, std::string> apply_fetched_models(core::Vorna& core, const ModelFetchJob& job,
                                                             json::array entries, bool gateway_running) {
  // Checked before anything else, for all three kinds of job: a repair since preparation refuses
  // the result even if the connection is untouched.
  if (core.model_cache_repair_revision != job.repair_revision) {
    return std::unexpected(std::string(msg::kCacheRepairedLate));
  }
  if (job.official_source) {
    if (!job.official_catalog) return std::unexpected(std::string(msg::kOfficialChangedLate));
    auto now = job.official_catalog->take(core, job.refresh);
    if (!now) return std::unexpected(std::move(now.error()));
    // Sources are compared by their records, not by pointer, since take may return a new object
    // for an unchanged configuration. The selection is compared too, so picking a connection
    // during the fetch refuses the list.
    if (selected_codex_value(core) != job.selected_codex || (*now)->record() != job.official_source->record()) {
      return std::unexpected(std::string(msg::kOfficialChangedLate));
    }
    // The official catalogue is shown, never stored.
    return entries;
  }
  // Looked up afresh by id; the copy in the job may describe a connection that no longer exists.
  const core::Provider* current = job.connection ? find_connection(core, job.connection->id) : nullptr;
  if (current == nullptr) return std::unexpected(std::string(msg::kConnectionDeletedLate));
  // The whole serialised records must match, so a change to any field that serialisation writes
  // refuses the result, not only one to the address or key. A switch of the Codex selection
  // matters only to fetchModels, since fetchProviderModels names its connection itself.
  if (core::serialize_provider(*current) != core::serialize_provider(*job.connection) ||
      (job.is_fetch_models && selected_codex_value(core) != job.selected_codex)) {
    return std::unexpected(std::string(msg::kConnectionChangedLate));
  }
  // Returns ahead of the write below. The subscription layer gave a raw list, which is turned into
  // catalog entries only here, with the format the connection has now.
  if (job.subscription) return parse_subscription_catalog(job.context, current->codex_api_format, json::value(entries));

  CatalogContext context = catalog_context(core, gateway_running);
  if (core.metadata_revision != job.metadata_revision) {
    // The registry changed during the fetch: resolve again with what it says now.
    auto cache_document = load_model_capabilities_cache(context.data_folder);
    if (!cache_document) return std::unexpected(cache_document.error());
    entries = resolve_catalog_entries_copy(entries, *cache_document);
    apply_codex_model_fields(context.codex_home, current->codex_api_format, entries);
  }
  // Runs after the entries are resolved again, so that the file and the returned list agree. A
  // failed write withholds the entries and leaves the clients as they were.
  if (auto written = write_model_cache_file(context, *current, entries); !written) {
    return std::unexpected(written.error());
  }
  // While the gateway runs the clients are routed through it and need nothing.
  if (!gateway_running) {
    // A copy: the rewrites may save the settings that hold the connection.
    const core::Provider connection = *current;
    if (auto rewritten = core::rewrite_direct_clients(core, connection); !rewritten) {
      return std::unexpected(rewritten.error());
    }
  }
  return entries;
}

}  // namespace qv::catalog
