/*
 * Creates an Ed25519 key pair and wraps release payloads in signed envelopes that the published
 * key document can verify. The constructor makes the keys, key_document() exports the public one,
 * and every envelope is signed with the secret one. manifest() turns a payload into an HTTP answer
 * for the fake upstream, and release_payload() builds a payload to pass to it.
 */
#include "support/release_signer.hpp"

#include <stdexcept>

#include <sodium.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"

namespace qv::test {

namespace json = boost::json;

ReleaseSigner::ReleaseSigner(std::string key_id) : key_id_(std::move(key_id)) {
  // sodium_init() returns 1 when the library is already initialised, so a second signer in one
  // process is fine and only a negative result is an error.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  // Both buffers need their full size first, because crypto_sign_keypair() writes straight into
  // them.
  public_key_.resize(crypto_sign_PUBLICKEYBYTES);
  secret_key_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key_.data()),
                      reinterpret_cast<unsigned char*>(secret_key_.data()));
}

std::string ReleaseSigner::key_document() const {
  json::object key{{"id", key_id_}, {"publicKey", core::encode_base64(public_key_)}};
  json::object document{{"schemaVersion", 1}, {"algorithm", "Ed25519"}, {"keys", json::array{key}}};
  return core::write_json(document, core::JsonStyle::pretty);
}

// The signature covers the raw payload bytes, not their base64 text, and none of the other
// envelope fields. A verifier has to decode `payload` before checking it.
std::string ReleaseSigner::envelope(std::string_view payload_bytes) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(payload_bytes.data()), payload_bytes.size(),
                       reinterpret_cast<const unsigned char*>(secret_key_.data()));
  json::object envelope{{"schemaVersion", 1},
                        {"algorithm", "Ed25519"},
                        {"keyId", key_id_},
                        {"payload", core::encode_base64(payload_bytes)},
                        {"signature", core::encode_base64(signature)}};
  return core::write_json(envelope);
}

// The payload is serialised once, so the signed bytes and the embedded bytes are identical.
std::string ReleaseSigner::envelope(const json::object& payload) const { return envelope(core::write_json(payload)); }

FakeAnswer ReleaseSigner::manifest(const json::object& payload) const {
  return FakeAnswer::json(200, envelope(payload));
}

// Only the Linux entry takes its size and hash from `file_bytes`. The Windows entry has fixed ones
// and comes first in the list, so a reader must choose by platform instead of taking the first
// file.
json::object release_payload(std::string_view version, std::string_view file_url, std::string_view file_bytes) {
  json::object file{{"platform", "linux"},
                    {"arch", "x64"},
                    {"kind", "portable"},
                    {"name", "Mje-Wnnz-linux-x64"},
                    {"url", file_url},
                    {"size", file_bytes.size()},
                    {"sha256", core::sha256_hex(file_bytes)}};
  json::object windows{{"platform", "windows"},
                       {"arch", "x64"},
                       {"kind", "portable"},
                       {"name", "Mje-Wnnz-windows-x64.exe"},
                       {"url", file_url},
                       {"size", 10},
                       {"sha256", std::string(64, 'a')}};
  return json::object{{"schemaVersion", 1},
                      {"channel", "release"},
                      {"version", version},
                      {"tag", "v" + std::string(version)},
                      {"releaseSeries", "native-v1"},
                      {"changelog", "notes"},
                      {"publishedAt", "2026-12-01"},
                      {"files", json::array{windows, file}}};
}

}  // namespace qv::test
