/*
 * Decides whether an ID token proves this sign-in. check_id_token reads the header first, fetches
 * the key set and passes token and keys to verify_id_token, which picks one key by kid, builds an
 * OpenSSL key from its JSON, checks the signature over the raw text and only then reads the
 * claims. The small helpers give an empty optional or false for malformed input, and the functions
 * above them turn that into fixed messages. No state is kept between calls, so each check fetches
 * the key set anew.
 */
#include "accounts/oauth_id_token.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

constexpr std::string_view kKeySetPath = "/.well-known/jwks.json";
constexpr int kMinRsaBits = 2048;
// Length of x and y in a key and of r and s in a signature, so a raw signature is 64 bytes.
constexpr std::size_t kP256CoordinateBytes = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

enum class Family { rsa, ec, other };

// `key` is null when the family is other, so check the family before using it.
struct VerificationKey {
  Pkey key;
  Family family = Family::other;
};

// Views into the caller's token text, which must outlive them.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signed_part;
  std::string_view signature;
};

// Cuts at the last two dots: a.b.c gives signature c, signed part a.b, header a and payload b. The
// signed part must stay the exact received text, since the signature covers those bytes and not
// the decoded JSON.
std::optional<TokenParts> split_token(std::string_view token) {
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  TokenParts parts;
  parts.signed_part = token.substr(0, last);
  parts.signature = token.substr(last + 1);
  const auto middle = parts.signed_part.rfind('.');
  if (middle == std::string_view::npos) return std::nullopt;
  parts.header = parts.signed_part.substr(0, middle);
  parts.payload = parts.signed_part.substr(middle + 1);
  return parts;
}

std::optional<json::object> decode_json_part(std::string_view part) {
  auto bytes = decode_base64url(part);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->get_object());
}

std::optional<std::string> text_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder holds only references to the pushed numbers and bytes until this call, so callers
  // keep them alive up to here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(raw);
}

Bignum bignum_of(const std::string& bytes) {
  return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

std::expected<VerificationKey, std::string> rsa_key(const json::object& jwk) {
  const std::string invalid(msg::kSigningKeyInvalid);
  auto n_text = text_member(jwk, "n");
  auto e_text = text_member(jwk, "e");
  if (!n_text || !e_text) return std::unexpected(invalid);
  auto n_bytes = decode_base64url(*n_text);
  auto e_bytes = decode_base64url(*e_text);
  if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) return std::unexpected(invalid);
  Bignum n = bignum_of(*n_bytes);
  Bignum e = bignum_of(*e_bytes);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(invalid);
  }
  Pkey key = key_from_params("RSA", bld.get());
  // Short moduli can be factored; a key set that offers one is not trusted.
  if (!key || EVP_PKEY_get_bits(key.get()) < kMinRsaBits) return std::unexpected(invalid);
  return VerificationKey{std::move(key), Family::rsa};
}

std::expected<VerificationKey, std::string> ec_key(const json::object& jwk) {
  const std::string invalid(msg::kSigningKeyInvalid);
  auto curve = text_member(jwk, "crv");
  auto x_text = text_member(jwk, "x");
  auto y_text = text_member(jwk, "y");
  // A missing crv passes, since the curve is fixed to P-256 below; a different one is refused.
  if ((curve && *curve != "P-256") || !x_text || !y_text) return std::unexpected(invalid);
  auto x = decode_base64url(*x_text);
  auto y = decode_base64url(*y_text);
  // Coordinates are fixed width: one whose leading zero byte was dropped has 31 bytes and is
  // refused rather than padded.
  if (!x || !y || x->size() != kP256CoordinateBytes || y->size() != kP256CoordinateBytes) {
    return std::unexpected(invalid);
  }
  // Uncompressed point form: the byte 04, then x, then y, 65 bytes in all.
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::unexpected(invalid);
  }
  Pkey key = key_from_params("EC", bld.get());
  if (!key) return std::unexpected(invalid);
  // A point off the curve would leak the verifier's secrets in other protocols
  // and never verifies honestly here: refuse it as a damaged key.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::unexpected(invalid);
  return VerificationKey{std::move(key), Family::ec};
}

std::expected<VerificationKey, std::string> build_key(const json::object& jwk) {
  const std::string kty = text_member(jwk, "kty").value_or("");
  if (kty == "RSA") return rsa_key(jwk);
  if (kty == "EC") return ec_key(jwk);
  // An unknown kty is no error here; signature_holds refuses the family before it touches the null
  // key, so the caller reports a rejected token and not a bad key.
  return VerificationKey{nullptr, Family::other};
}

// ES256 signatures are the raw r and s; OpenSSL verifies their DER form.
std::optional<std::string> der_signature(const std::string& raw) {
  if (raw.size() != 2 * kP256CoordinateBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  Bignum r(BN_bin2bn(bytes, kP256CoordinateBytes, nullptr));
  Bignum s(BN_bin2bn(bytes + kP256CoordinateBytes, kP256CoordinateBytes, nullptr));
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  // On success set0 takes over r and s, so they are released below; without that they would be
  // freed twice. On failure they still belong to the Bignums.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which must go back through
  // OPENSSL_free once copied.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool signature_holds(const VerificationKey& key, const std::string& alg, const TokenParts& parts) {
  // The family must fit the algorithm, so an RSA key cannot check an ES256 token. Any alg but
  // RS256 counts as EC here, which relies on read_id_token_header having let only the two through.
  if (key.family != (alg == "RS256" ? Family::rsa : Family::ec)) return false;
  auto signature = decode_base64url(parts.signature);
  if (!signature) return false;
  if (alg == "ES256") {
    signature = der_signature(*signature);
    if (!signature) return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) != 1) return false;
  // Only 1 means a match: 0 is a wrong signature and a negative value an error, so a plain truth
  // test would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(parts.signed_part.data()),
                          parts.signed_part.size()) == 1;
}

bool audience_holds(const json::value& aud, std::string_view audience) {
  if (aud.is_string()) return aud.get_string() == audience;
  if (!aud.is_array()) return false;
  return std::ranges::any_of(aud.get_array(), [audience](const json::value& entry) {
    return entry.is_string() && entry.get_string() == audience;
  });
}

bool claims_hold(const json::object& claims, const IdTokenExpectation& expected, std::uint64_t now) {
  // Presence is checked first because at("aud") below throws on a missing member. The content of
  // sub is left to verify_id_token.
  for (std::string_view required : {"exp", "iss", "aud", "sub"}) {
    if (!claims.contains(required)) return false;
  }
  auto exp = core::as_number(claims.if_contains("exp"));
  // With now at 1000, an exp of 940 still passes and 939 does not; an nbf of 1060 passes and 1061
  // does not. nbf is optional, but a value that is not a number fails.
  if (!exp || static_cast<double>(now) > *exp + static_cast<double>(kIdTokenLeewaySecs)) return false;
  if (const json::value* nbf = claims.if_contains("nbf")) {
    auto not_before = core::as_number(nbf);
    if (!not_before || *not_before > static_cast<double>(now + kIdTokenLeewaySecs)) return false;
  }
  auto iss = text_member(claims, "iss");
  if (!iss || *iss != expected.issuer) return false;
  return audience_holds(claims.at("aud"), expected.audience);
}

// A key that says it is for another use or another algorithm is not this token's key.
bool key_serves(const json::object& jwk, const std::string& alg) {
  auto use = text_member(jwk, "use");
  // contains() catches a `use` that is not text: it refuses the key instead of passing as absent.
  // A key with neither use nor alg serves both algorithms.
  if (jwk.contains("use") && (!use || *use != "sig")) return false;
  auto key_alg = text_member(jwk, "alg");
  if (jwk.contains("alg") && (!key_alg || *key_alg != alg)) return false;
  return true;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // The standard alphabet's + and / and any padding are refused first, or they would pass
  // unnoticed once - and _ are mapped onto them.
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  // Four characters carry three bytes, so a single one left over cannot hold a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  // Pads to a multiple of four: 43 characters get one =, 42 get two, and 44 none thanks to the
  // outer modulo.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return core::decode_base64(standard);
}

bool same_secret(std::string_view left, std::string_view right) {
  // CRYPTO_memcmp reads the same length from both sides, so unequal lengths must stop here.
  if (left.size() != right.size()) return false;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::expected<IdTokenHeader, std::string> read_id_token_header(std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return std::unexpected(std::string(msg::kIdTokenInvalid));
  auto header = decode_json_part(parts->header);
  if (!header) return std::unexpected(std::string(msg::kIdTokenInvalid));
  auto alg = text_member(*header, "alg");
  if (!alg) return std::unexpected(std::string(msg::kIdTokenInvalid));
  if (*alg != "RS256" && *alg != "ES256") return std::unexpected(std::string(msg::kIdTokenAlgorithm));
  return IdTokenHeader{*alg, text_member(*header, "kid")};
}

std::expected<json::object, std::string> verify_id_token(std::string_view token, const json::value& key_set,
                                                         const IdTokenExpectation& expected, std::uint64_t now) {
  auto header = read_id_token_header(token);
  if (!header) return std::unexpected(header.error());
  const json::array* keys = core::as_array(core::member(key_set, "keys"));
  if (!key_set.is_object() || keys == nullptr) return std::unexpected(std::string(msg::kSigningKeyInvalid));
  // Needed before the search: an absent kid would compare equal to that of a key that has none.
  if (!header->kid) return std::unexpected(std::string(msg::kIdTokenNoKid));
  const json::object* chosen = nullptr;
  // The first key with this kid that also serves the algorithm wins; later ones are not tried even
  // if the signature then fails.
  for (const json::value& entry : *keys) {
    if (!entry.is_object()) continue;
    const json::object& jwk = entry.get_object();
    if (text_member(jwk, "kid") == header->kid && key_serves(jwk, header->alg)) {
      chosen = &jwk;
      break;
    }
  }
  if (chosen == nullptr) return std::unexpected(std::string(msg::kSigningKeyMismatch));
  auto key = build_key(*chosen);
  if (!key) return std::unexpected(key.error());

  const std::string rejected(msg::kIdTokenRejected);
  // Dereferenced unchecked below, because read_id_token_header already split this same token.
  auto parts = split_token(token);
  if (!signature_holds(*key, header->alg, *parts)) return std::unexpected(rejected);
  // Read after the signature holds, so no claim is used from a payload that was not signed.
  auto claims = decode_json_part(parts->payload);
  if (!claims || !claims_hold(*claims, expected, now)) return std::unexpected(rejected);

  // A missing or non-text member becomes empty; an empty subject is refused, since accounts are
  // matched by it.
  const std::string nonce = text_member(*claims, "nonce").value_or("");
  const std::string subject = text_member(*claims, "sub").value_or("");
  if (!same_secret(nonce, expected.nonce) || subject.empty()) {
    return std::unexpected(std::string(msg::kIdentityNotThisLogin));
  }
  return std::move(*claims);
}

net::Awaitable<std::expected<json::object, std::string>> check_id_token(SubscriptionStores& stores, std::string token,
                                                                       IdTokenExpectation expected) {
  // Checked before the request so that a malformed token or an unaccepted algorithm costs no
  // fetch; verify_id_token reads the header again.
  auto header = read_id_token_header(token);
  if (!header) co_return std::unexpected(header.error());
  net::HttpClient client(co_await boost::asio::this_coro::executor, stores.http);
  net::HttpRequest request;
  request.url = stores.auth_base + std::string(kKeySetPath);
  request.headers = {{"accept", "application/json"}};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::string(msg::kIdentityUnverifiable));
  auto key_set = co_await token_endpoint_error(*response);
  if (!key_set) co_return std::unexpected(key_set.error());
  co_return verify_id_token(token, *key_set, expected, core::now_unix_secs());
}

}  // namespace qv::accounts
