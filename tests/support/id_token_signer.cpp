/*
 * Makes an RSA key pair, issues RS256 tokens with it and publishes the public half as a key set. A
 * token is the encoded header and claims joined by a dot, then the encoded signature over exactly
 * that text. The header and the key set both name the key "k1", so the two must change together.
 */
#include "support/id_token_signer.hpp"

#include <boost/json/array.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace qv::test {
namespace {

namespace json = boost::json;

// OpenSSL allocates the number because the pointer starts null, so it is freed here. The bytes are
// big-endian without leading zeros.
std::string bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key, name, &number);
  std::string out(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(number);
  return out;
}

}  // namespace

std::string b64url(std::string_view bytes) {
  // For example, the bytes FB FF encode to "+/8=" and leave here as "-_8".
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

IdTokenSigner::IdTokenSigner()
    : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free) {}

std::string IdTokenSigner::key_set() const {
  json::object jwk{{"kty", "RSA"}, {"kid", "k1"}, {"alg", "RS256"},
                   {"n", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_N))},
                   {"e", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  return core::write_json(json::object{{"keys", json::array{jwk}}});
}

std::string IdTokenSigner::token(const json::object& claims) const {
  const std::string signed_part = b64url(R"({"alg":"RS256","kid":"k1"})") + "." + b64url(core::write_json(claims));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(signed_part.data());
  // With no buffer this call only reports the largest signature size; the second call signs and
  // sets the real length.
  EVP_DigestSign(ctx, nullptr, &length, data, signed_part.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, data, signed_part.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  return signed_part + "." + b64url(signature);
}

}  // namespace qv::test
