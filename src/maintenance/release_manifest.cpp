/*
 * Fetches a release manifest, checks its Ed25519 signature and then judges its content.
 * fetch_release_manifest drives the whole path: it validates the base address, gathers the body up
 * to a size cap, passes it to verify_release_envelope and hands the resulting payload to
 * check_release_payload, which turns to check_candidate when the payload has a candidate member.
 * The payload is parsed only after the signature over its decoded bytes holds, so the content
 * rules work on signed data. Failures travel as message texts in std::expected, and nothing is
 * kept between calls.
 */
#include "maintenance/release_manifest.hpp"

#include <set>

#include <sodium.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/release_identity.hpp"
#include "maintenance/update_transfer.hpp"

namespace qv::maintenance {
namespace {

namespace json = boost::json;

// The number may be stored as a signed or an unsigned integer, so both forms are tried. A missing
// value, the text "1" and the floating-point 1.0 all give false.
bool is_integer_one(const json::value* value) {
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() == 1;
  if (value->is_uint64()) return value->get_uint64() == 1;
  return false;
}

// A missing value and one of another type both become empty text, so callers can compare with a
// non-empty expected text without a null check. The view borrows from the JSON value and must not
// outlive it.
std::string_view text_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The entry of the key document's "keys" whose id equals the envelope's keyId.
const json::value* trusted_key(const json::value& keys_document, const json::value* key_id) {
  const json::array* keys = core::as_array(core::member(keys_document, "keys"));
  // Without a keyId there is nothing to look up, so the result is the same as for an unknown key.
  if (keys == nullptr || key_id == nullptr) return nullptr;
  for (const json::value& entry : *keys) {
    const json::value* id = core::member(entry, "id");
    // JSON values are compared, so a numeric id does not match a keyId given as text. The first
    // match wins, and the pointer refers into keys_document, which must stay alive while it is
    // used.
    if (id != nullptr && *id == *key_id) return &entry;
  }
  return nullptr;
}

std::expected<void, std::string> check_candidate(const json::value& payload, const json::value& candidate,
                                                 const boost::urls::url& base, const UpdateSource& source) {
  const std::string_view commit = text_or_empty(core::member(candidate, "commit"));
  // The commit is put into the address before its form is checked; the test below needs both the
  // 40 hexadecimal digits and the matching base, so a malformed commit still fails.
  const std::string expected_base = "https://" + source.download_host + "/candidates/" + std::string(commit);
  const bool sound = source.explicit_isolated && is_integer_one(core::member(candidate, "schemaVersion")) &&
                     core::is_true(core::member(candidate, "only")) && is_lower_hex_of_len(commit, 40) &&
                     is_lower_hex_of_len(text_or_empty(core::member(candidate, "sourceFingerprint")), 64) &&
                     without_trailing_slashes(base.buffer()) == expected_base;
  if (!sound) return std::unexpected(std::string(msg::kCandidateOnlyIsolated));
  const json::array* files = core::as_array(core::member(payload, "files"));
  if (files == nullptr) return std::unexpected(std::string(msg::kCandidateFilesInvalid));
  // This count, the distinct names and the match of each entry with a row together prove full
  // coverage: four entries with four different row names leave none of the four rows out.
  if (files->size() != kReleaseIdentities.size()) return std::unexpected(std::string(msg::kCandidateFilesCount));
  std::set<std::string_view> names;
  for (const json::value& entry : *files) {
    const ReleaseIdentity* identity = nullptr;
    for (const ReleaseIdentity& row : kReleaseIdentities) {
      if (text_or_empty(core::member(entry, "platform")) == row.platform &&
          text_or_empty(core::member(entry, "arch")) == row.arch &&
          text_or_empty(core::member(entry, "kind")) == row.kind) {
        identity = &row;
      }
    }
    if (identity == nullptr) return std::unexpected(std::string(msg::kCandidateIdentity));
    const std::string_view name = text_or_empty(core::member(entry, "name"));
    const std::string expected_url = expected_base + "/" + std::string(identity->name);
    // The insert comes last in the condition, so a name enters the set only once it matches its
    // row; a second entry for the same row then fails on the insert.
    if (name != identity->name || text_or_empty(core::member(entry, "url")) != expected_url ||
        !names.insert(name).second) {
      return std::unexpected(std::string(msg::kCandidateNotOwnSource));
    }
  }
  return {};
}

}  // namespace

std::expected<json::value, std::string> verify_release_envelope(std::string_view body,
                                                                std::string_view key_document) {
  auto envelope = core::parse_json(body);
  if (!envelope) return std::unexpected(std::string(msg::kSignatureFormat));
  const json::value* algorithm = core::member(*envelope, "algorithm");
  if (!is_integer_one(core::member(*envelope, "schemaVersion")) || algorithm == nullptr ||
      !algorithm->is_string() || algorithm->get_string() != "Ed25519") {
    return std::unexpected(std::string(msg::kSignatureMissing));
  }
  auto keys = core::parse_json(key_document);
  const json::value* key = keys ? trusted_key(*keys, core::member(*envelope, "keyId")) : nullptr;
  // A key document that does not parse ends here too, with the same message as an unknown keyId.
  if (key == nullptr) return std::unexpected(std::string(msg::kKeyUntrusted));

  auto public_key = core::decode_base64(text_or_empty(core::member(*key, "publicKey")));
  if (!public_key) return std::unexpected(std::string(msg::kSignatureBase64));
  auto payload = core::decode_base64(text_or_empty(core::member(*envelope, "payload")));
  if (!payload) return std::unexpected(std::string(msg::kSignatureBase64));
  auto signature = core::decode_base64(text_or_empty(core::member(*envelope, "signature")));
  if (!signature) return std::unexpected(std::string(msg::kSignatureBase64));
  // The key's length must be settled before verification, because libsodium takes a bare pointer
  // and reads a fixed number of bytes from it.
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES || payload->size() > kManifestCap) {
    return std::unexpected(std::string(msg::kSignatureData));
  }
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The signature's size is tested before the call that reads crypto_sign_BYTES bytes
  // from it; keep this order.
  if (sodium_init() < 0 || signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  reinterpret_cast<const unsigned char*>(public_key->data())) != 0) {
    return std::unexpected(std::string(msg::kSignatureFailed));
  }
  // The very bytes that were verified are parsed, so no other copy of the payload can slip in
  // between.
  auto parsed = core::parse_json(*payload);
  if (!parsed) return std::unexpected(std::string(msg::kManifestFormat));
  return std::move(*parsed);
}

std::expected<void, std::string> check_release_payload(const json::value& payload, const boost::urls::url& base,
                                                       const UpdateSource& source) {
  // The candidate mark and the address must agree both ways: a marked payload has to meet the
  // candidate rules, and one served by the download host under "/candidates/" may not lack the
  // mark.
  if (const json::value* candidate = core::member(payload, "candidate")) {
    if (auto checked = check_candidate(payload, *candidate, base, source); !checked) return checked;
  } else if (!source.download_host.empty() && base.encoded_host() == source.download_host &&
             base.encoded_path().starts_with("/candidates/")) {
    return std::unexpected(std::string(msg::kCandidateMissingSource));
  }
  const json::value* version = core::member(payload, "version");
  const std::string_view version_text = text_or_empty(version);
  const json::value* tag = core::member(payload, "tag");
  // The tag is the version text with a "v" in front, so version "1.4.2" needs the tag "v1.4.2".
  const bool sound = is_integer_one(core::member(payload, "schemaVersion")) &&
                     text_or_empty(core::member(payload, "channel")) == "release" &&
                     parse_version_triple(version_text) &&
                     tag != nullptr && tag->is_string() && tag->get_string() == "v" + std::string(version_text);
  if (!sound) return std::unexpected(std::string(msg::kManifestVersionChannel));
  return {};
}

// The source is taken by value, so the coroutine owns its copy across the suspensions below.
net::Awaitable<std::expected<json::object, std::string>> fetch_release_manifest(UpdateSource source) {
  auto base = validate_update_url(source.base_address, source);
  if (!base) co_return std::unexpected(base.error());
  net::HttpClientOptions options;
  options.bypass_proxies = source.loopback_http;
  const auto deadline = std::chrono::steady_clock::now() + kManifestTimeLimit;
  auto getting = get_update_resource(manifest_address(source.base_address), options, source, deadline);
  auto answer = co_await std::move(getting);
  if (!answer) {
    // Only a refused address keeps its own message; other request failures share one general text.
    co_return std::unexpected(answer.error().refused_address ? answer.error().message
                                                             : std::string(msg::kManifestRequestFailed));
  }
  if (answer->response.status() >= 400) {
    co_return std::unexpected(msg::kManifestHttpStatus + std::to_string(answer->response.status()));
  }
  std::string body;
  for (;;) {
    auto reading = answer->response.read_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(chunk.error().detail);
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // The sum is tested before appending, so the body never grows beyond the cap; exactly
    // kManifestCap bytes still pass.
    if (body.size() + chunk->size() > kManifestCap) co_return std::unexpected(std::string(msg::kManifestTooLarge));
    body += *chunk;
  }
  auto payload = verify_release_envelope(body, source.key_document);
  if (!payload) co_return std::unexpected(payload.error());
  if (auto checked = check_release_payload(*payload, *base, source); !checked) co_return std::unexpected(checked.error());
  // The check above has already found required members in the payload, so it is an object by now.
  co_return std::move(payload->get_object());
}

}  // namespace qv::maintenance
