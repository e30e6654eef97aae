#pragma once

// Loading a catalog takes seconds of network time, while what the catalog
// belongs to sits behind the core lock. A fetch therefore copies what it needs
// under the lock, fetches without it, and takes the lock again to refuse a
// result that arrives too late (the connection changed, was deleted or
// switched, or the caches were repaired meanwhile) before it stores anything.

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "catalog/catalog_identity.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"

namespace qv::catalog {

// The model list of a subscription connection, which the subscription accounts
// above the catalog answer by asking one of the platform's accounts.
class SubscriptionModelSource {
 public:
  virtual ~SubscriptionModelSource() = default;
  virtual net::Awaitable<std::expected<boost::json::value, std::string>> fetch_subscription_models(
      core::Provider connection) = 0;
};

// The Codex client's own official catalogue, for "fetchModels" while no
// connection is selected for Codex. Reading the Codex sign-in and asking the
// official service belong to the client integration above the catalog, which
// hands the model-list operations one implementation.
class OfficialModelSource {
 public:
  virtual ~OfficialModelSource() = default;
  // The connection record the source was built from, serialised; null without
  // one. A late result is refused when it differs at application.
  virtual boost::json::value record() const = 0;
  virtual net::Awaitable<std::expected<boost::json::array, std::string>> fetch() const = 0;
};

class OfficialCatalog {
 public:
  virtual ~OfficialCatalog() = default;
  // Under the core lock: the source as the Codex configuration gives it now, or
  // the message of the sign-in check.
  virtual std::expected<std::shared_ptr<const OfficialModelSource>, std::string> take(const core::Vorna& core,
                                                                                     bool refresh) const = 0;
};

struct ModelFetchJob {
  CatalogContext context;                 // writes suppressed
  std::optional<core::Provider> connection;
  bool subscription = false;              // the connection belongs to a subscription account
  // Set by the caller for a subscription connection; without it such a list is not available.
  std::shared_ptr<SubscriptionModelSource> subscription_source;
  // Set for "fetchModels" without a Codex connection; the catalog it came from
  // checks the source again when the result is applied.
  std::shared_ptr<const OfficialModelSource> official_source;
  std::shared_ptr<const OfficialCatalog> official_catalog;
  std::uint64_t metadata_revision = 0;
  std::uint64_t repair_revision = 0;
  boost::json::value selected_codex;      // selected.codex at preparation; null when absent
  bool refresh = false;
  bool is_fetch_models = false;
};

// Under the core lock: "fetchModels" or "fetchProviderModels" with the
// operation's argument object. Without `official`, a "fetchModels" that finds no
// Codex connection is not available.
std::expected<ModelFetchJob, std::string> prepare_model_fetch(
    const core::Vorna& core, std::string_view operation, const boost::json::value& args, bool gateway_running,
    std::shared_ptr<const OfficialCatalog> official = nullptr);

// Without the core lock.
net::Awaitable<std::expected<boost::json::array, std::string>> fetch_connection_models(ModelFetchJob job);

// Under the core lock again: the entries to hand to the caller, stored as the
// connection's catalog, or the message of a late result that was refused.
std::expected<boost::json::array, std::string> apply_fetched_models(core::Vorna& core, const ModelFetchJob& job,
                                                                    boost::json::array entries, bool gateway_running);

}  // namespace qv::catalog
