#pragma once

// Whatever a catalog entry's origin (a service's model list, imported ids, the
// official or subscription catalogues), it is resolved the same way before it is
// stored, shown or used: each main capability from the registry, else the Codex
// client's own data, else a fixed fallback, with the source of every value kept
// beside it, and the protocols its family is known to serve when the service
// declared none.

#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::catalog {

inline constexpr std::uint64_t kFallbackContextWindow = 262'144;
inline constexpr std::uint64_t kFallbackMaxOutputTokens = 8'192;

// The resolved entry. `cache_document` is the registry capability cache;
// `registry` is the registry's capability of this model (empty when it has none).
boost::json::object resolve_model_capabilities(boost::json::object entry, const boost::json::value& cache_document,
                                               const boost::json::object& registry);

// Each object element of `entries` resolved in place, with one registry index
// built for the whole list; other elements are left as they are.
void resolve_catalog_entries(boost::json::array& entries, const boost::json::value& cache_document);
boost::json::array resolve_catalog_entries_copy(const boost::json::array& entries,
                                                const boost::json::value& cache_document);

// The verified list's row for a model id: its stripped form, else its match key
// (among rows whose own id has no "/" when `direct_only`); null when none.
const boost::json::object* builtin_model_record(std::string_view model_id, bool direct_only);

// "none" 0 … "max" 6, exactly as written; the largest value for anything else.
std::uint64_t reasoning_effort_rank(std::string_view level);

// Loads the built-in verified list once; every lookup here calls it.
void init_catalog_tables();

}  // namespace qv::catalog
