#pragma once

// The scan that both steps of the configuration import run: which stores of other
// tools and clients are looked at and in which order, how a picked file of
// unknown kind is recognised, and how every item gets its status and its
// fingerprint. The scan only reads; every preview and every import scans the
// files again, and the preview is tied to the settings it was made against by
// the digest of settings.json's bytes.

#include <expected>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "clients/client_locations.hpp"
#include "migration/import_endpoint.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::migration {

// Explicit sources one request may name.
inline constexpr std::size_t kExplicitSourceLimit = 64;

// One scanned store.
struct ImportSource {
  std::string source;
  std::string name;
  std::string path;
  bool found = false;
  std::string error;  // a store with an error has no items
  std::vector<ImportItem> items;
};

struct ImportScan {
  std::string target_digest;  // SHA-256 of settings.json as read at the start
  std::vector<ImportSource> sources;
};

// What the scan needs besides the core state: the accounts of the subscription
// accounts view (each with accountKey and authKind) and the environment the
// clients' files are found through.
struct ImportScanInputs {
  boost::json::array accounts;
  clients::ClientEnvironment env;
};

// `argument` is the request object, with an optional `sources` list of
// {source, path} objects or [source, path] pairs. Blocking file work; the caller
// holds the core lock.
std::expected<ImportScan, std::string> scan_import_sources(core::Vorna& core, const boost::json::value& argument,
                                                           const ImportScanInputs& inputs);

// The preview as the page reads it: {targetDigest, sources}.
boost::json::object preview_json(const ImportScan& scan);

}  // namespace qv::migration
