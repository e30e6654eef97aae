#pragma once

// The public model registry's view of models: flat registry model records made
// from a registry catalog, the capability cache that the metadata refresh writes
// (with the built-in registry snapshot standing in until it has), and an index
// that finds what the registry says about a model id in whichever form a client
// or provider spells it: with or without a vendor prefix or a date stamp, with
// dots or dashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::catalog {

inline constexpr std::string_view kCapabilitiesCacheFile = "model-capabilities-cache.json";
inline constexpr std::size_t kMaxRegistryRecords = 50'000;
inline constexpr std::size_t kMaxRegistryModelKeyBytes = 512;
inline constexpr std::size_t kMaxListedStringBytes = 128;
inline constexpr std::uint64_t kUnrankedPriority = 99;

// The capability cache document ({"version": 1, "parvex": [...]} and what else the
// file holds, "litellm" dropped), the built-in fallback when the file is absent,
// damaged, outdated or empty, or the message of a failed read.
std::expected<boost::json::value, std::string> load_model_capabilities_cache(const std::filesystem::path& data_folder);

// The registry model records of a whole registry catalog (provider key to
// {"models": model key to registry record}); an empty list for anything else.
boost::json::array read_model_capability(const boost::json::value& catalog);

// The strings of a JSON array, each at most 128 bytes and not blank, lower-cased,
// without repeats; anything else gives an empty list.
std::vector<std::string> normalize_string_list(const boost::json::value& value);

// 0 when the registry provider is the model's own vendor, 1 for a Bedrock and 2
// for an Azure service, 99 otherwise; lower is preferred.
std::uint64_t reference_priority(std::string_view provider_key, std::string_view model_id);

struct RegistryKey {
  bool path_flag = false;  // true: the key is a last path segment
  std::string text;
  bool operator==(const RegistryKey&) const = default;
};

struct RegistryKeyHash {
  std::size_t operator()(const RegistryKey& key) const noexcept;
};

struct RegistryIndex {
  struct Entry {
    std::size_t record = 0;
    std::uint64_t priority = 0;
    bool ambiguous = false;
  };
  boost::json::array records;
  std::vector<std::string> identities;
  // From the strongest to the weakest: primary names; names and aliases; their
  // compact keys; compact keys without a date stamp; those only of dated names.
  std::array<std::unordered_map<RegistryKey, Entry, RegistryKeyHash>, 5> maps;
};

RegistryIndex build_registry_index(const boost::json::value& cache_document);

// The record that the model id leads to; nullptr when none does, or when equally
// preferred records of different models claim it.
const boost::json::object* registry_index_lookup(const RegistryIndex& index, std::string_view model_id);

// The capability of the model's record, following its canonical id once; an
// empty object when the registry has none.
boost::json::object registry_capability(const RegistryIndex& index, std::string_view model_id);

}  // namespace qv::catalog
