#pragma once

// Models that an upstream has retired while its model list still shows them. An
// error answer that says so marks the model, per connection, for seven days in
// retired-models.json of the data folder; a later complete answer clears the
// mark. Catalogs built meanwhile carry `runtimeRetired` on the model so that the
// client model lists leave it out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/settings.hpp"
#include "traces/trace_store.hpp"

namespace qv::catalog {

// How long a mark lasts after its last recording.
inline constexpr std::uint64_t kRetiredMarkMs = 604'800'000;

std::filesystem::path retired_models_path(const std::filesystem::path& data_folder);

// SHA-256 (hex) of the connection id, NUL, the catalog identity, NUL, the model id as given.
std::string retired_model_key(std::string_view connection_id, std::string_view catalog_identity,
                              std::string_view model_id);

// Whether an upstream error answer (its status and parsed body) says that the
// requested model is retired. Answers about billing or limits never do.
bool is_retired_model_error(unsigned status, const boost::json::value& body);

// With `clear` false, marks the model when the error says it is retired; with
// `clear` true, removes its mark (writing nothing when there is none). Does
// nothing when an id or the identity is empty. Callers treat a failure as not
// fatal to the request they record.
std::expected<void, std::string> record_retired_model(const std::filesystem::path& data_folder,
                                                      std::string_view connection_id,
                                                      std::string_view catalog_identity, std::string_view model_id,
                                                      unsigned status, const boost::json::value& body, bool clear);

// The catalog entries (a JSON array) with `runtimeRetired` set on models whose
// mark is live and removed elsewhere; any other value comes back unchanged.
// Never writes the file.
std::expected<boost::json::value, std::string> load_retired_models(const std::filesystem::path& data_folder,
                                                                   std::string_view connection_id,
                                                                   std::string_view catalog_identity,
                                                                   boost::json::value entries);
std::expected<boost::json::value, std::string> load_retired_models(const std::filesystem::path& data_folder,
                                                                   const core::Provider& connection,
                                                                   boost::json::value entries);

// Lets the trace store mark and clear models as it records upstream attempts. The
// file work is queued on the blocking pool, since the store reports from the
// gateway's network threads; a failed write is logged and never fails the request.
void attach_retired_model_records(traces::TraceStore& store);

}  // namespace qv::catalog
