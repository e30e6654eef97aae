#pragma once

// The signed release manifest "release.json": an Ed25519 envelope around a JSON
// payload, verified against the trusted key document on every fetch; there is no
// unsigned form, not even for a local verification service. Then the candidate
// and payload rules.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "maintenance/update_source.hpp"
#include "net/awaitable.hpp"

namespace qv::maintenance {

// Both the manifest body and its decoded payload are bounded by this.
inline constexpr std::size_t kManifestCap = 1'048'576;
inline constexpr std::chrono::seconds kManifestTimeLimit{12};

// The payload of a well-signed envelope, parsed; the key is looked up by the
// envelope's keyId before any signature work.
std::expected<boost::json::value, std::string> verify_release_envelope(std::string_view body,
                                                                       std::string_view key_document);

// The candidate rules and the payload's version, channel and tag; `base` is the
// parsed base address the manifest came from.
std::expected<void, std::string> check_release_payload(const boost::json::value& payload,
                                                       const boost::urls::url& base, const UpdateSource& source);

// Fetches, verifies and checks the manifest of the source's base address.
net::Awaitable<std::expected<boost::json::object, std::string>> fetch_release_manifest(UpdateSource source);

}  // namespace qv::maintenance
