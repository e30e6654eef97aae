#pragma once

// The model catalogue of Codex's own sign-in, shown when no connection is
// selected for Codex: the ChatGPT plan's models (from the service, or from the
// models_cache.json Codex keeps) or the OpenAI API's list for an API key. The
// model Codex is configured with stays choosable even when the catalogue does
// not list it. The request carries the sign-in's token, so it follows no
// redirect and is never logged.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "catalog/model_fetch.hpp"
#include "catalog/provider_model_list.hpp"
#include "clients/codex_inspection.hpp"
#include "net/awaitable.hpp"

namespace qv::clients {

struct OfficialCatalogLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(8)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(8)};
  // As for every model list of the catalog; a longer answer is unreadable.
  std::size_t body_cap = catalog::kModelListBodyCap;
};

// The catalogue address of the sign-in's upstream, without its query.
std::string official_catalog_url(const core::Provider& upstream);

// The ChatGPT form: `models` of the document. `strict` (an answer of the service)
// refuses a document without that list; Codex's own cache simply lists nothing then.
std::expected<boost::json::array, std::string> map_official_chatgpt_catalog(const boost::json::value& document,
                                                                            std::string_view configured_model,
                                                                            bool strict);
// The API form: `data` of the document.
std::expected<boost::json::array, std::string> map_official_api_catalog(const boost::json::value& document,
                                                                        std::string_view configured_model);

net::Awaitable<std::expected<boost::json::array, std::string>> fetch_official_model_catalog(
    CodexLoginSnapshot snapshot, OfficialCatalogLimits limits = {});

// The official source of the model-list operations. `verification`: a line-mode
// run, whose Codex configuration may name a local test service.
std::shared_ptr<const catalog::OfficialCatalog> make_official_catalog(bool verification);

}  // namespace qv::clients
