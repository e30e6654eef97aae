/*
 * Checks ID token verification with real signatures: keys are generated through OpenSSL, published
 * as JWKs in a key set, and used to sign tokens that verify_id_token must accept or refuse with a
 * particular message. Helpers turn OpenSSL's output into the base64url and raw forms that JWK and
 * JWS use, and make_token joins them into a token. The fixture holds the key pairs for the whole
 * suite, while the key set is rebuilt on each call with two altered entries added. Time is passed
 * in as a constant, so the results don't depend on the clock. Two short tests at the end cover the
 * check of the revocation endpoint and HTML escaping.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/messages.hpp"
#include "accounts/oauth_id_token.hpp"
#include "accounts/oauth_login.hpp"
#include "accounts/sign_out.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"

namespace qv::accounts {
namespace {

namespace json = boost::json;

// The time claims below are offsets from this value, and it is also handed to verify_id_token as
// the current time.
constexpr std::uint64_t kNow = 1'800'000'000;
const IdTokenExpectation kExpected{"http://127.0.0.1:9", "client-a", "nonce-a"};

// Base64url without padding, made from ordinary base64: the bytes FB FF encode to "+/8=", lose the
// "=" and become "-_8".
std::string b64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads one number of the key as big-endian bytes. With pad 0 the length is the shortest that
// holds the number, as a JWK wants for n and e; with a positive pad the result has exactly that
// many bytes, with zeros in front.
std::string bn_bytes(const EVP_PKEY* key, const char* name, int pad = 0) {
  // Starting from null makes OpenSSL allocate the number, which this function then owns and frees
  // below.
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key, name, &number);
  std::string out(static_cast<std::size_t>(pad > 0 ? pad : BN_num_bytes(number)), '\0');
  if (pad > 0) BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), pad);
  else BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(number);
  return out;
}

struct TestKey {
  Pkey key;
  json::object jwk;
};

TestKey rsa_key(unsigned bits, const std::string& kid) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  json::object jwk{{"kty", "RSA"}, {"kid", kid}, {"use", "sig"},
                   {"n", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_N))},
                   {"e", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  return {std::move(key), std::move(jwk)};
}

// P-256 coordinates have a fixed width of 32 bytes in a JWK. Without the padding, a coordinate
// that happens to start with a zero byte would come out shorter, and the test would fail only with
// some of the generated keys.
TestKey ec_key(const std::string& kid) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  json::object jwk{{"kty", "EC"}, {"kid", kid}, {"crv", "P-256"},
                   {"x", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
                   {"y", b64url(bn_bytes(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
  return {std::move(key), std::move(jwk)};
}

// Signs with SHA-256 and returns the signature in the form a JWS carries: RSA output as it is, an
// EC signature as r followed by s.
std::string sign(const EVP_PKEY* key, bool ec, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key));
  std::size_t length = 0;
  // The call without a buffer only reports the largest possible length. The second call signs and
  // sets the actual length, which can be smaller because a DER-coded EC signature varies in size,
  // hence the resize afterwards.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  if (!ec) return signature;
  // d2i_ECDSA_SIG moves the pointer it is given past the parsed bytes, so it gets a separate one.
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  // Two halves of 32 bytes: r fills bytes 0 to 31 and s bytes 32 to 63, each padded with leading
  // zeros. The get0 calls only lend r and s, which belong to parsed, so it is freed after both are
  // copied.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(parsed);
  return raw;
}

// Claims that pass as they stand; each faulty case changes one thing from here. The audience is a
// list with the expected client second, so a check that looked only at the first entry would fail.
json::object good_claims() {
  return json::object{{"iss", kExpected.issuer}, {"aud", json::array{"other", kExpected.audience}},
                      {"sub", "user-1"},         {"exp", kNow + 3600},
                      {"nbf", kNow - 10},        {"nonce", kExpected.nonce}};
}

// The signature covers the encoded text "header.claims" with its dot, not the JSON itself, so the
// same string is signed and then sent.
std::string make_token(const EVP_PKEY* key, bool ec, json::object header, const json::object& claims) {
  const std::string signed_part =
      b64url(core::write_json(header)) + "." + b64url(core::write_json(json::value(claims)));
  return signed_part + "." + b64url(sign(key, ec, signed_part));
}

class IdTokenTest : public ::testing::Test {
 protected:
  // Key generation is costly, so the keys are made once before the first test of the suite and
  // freed after the last. The tests only read them.
  static void SetUpTestSuite() {
    rsa_ = new TestKey(rsa_key(2048, "rsa-1"));
    ec_ = new TestKey(ec_key("ec-1"));
    weak_ = new TestKey(rsa_key(1024, "rsa-weak"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete weak_;
  }
  // The set holds the three real public keys plus two altered copies under their own kid, so that
  // a token can pick each one by name.
  json::value key_set() const {
    json::object off_curve = ec_->jwk;
    off_curve["kid"] = "ec-bad";
    std::string y = *decode_base64url(std::string(off_curve["y"].get_string()));
    // Flipping the lowest bit moves y by one. A given x has at most two matching y values on the
    // curve, so the changed point is, for practical purposes, not on it, though its length and
    // encoding are still right.
    y.back() = static_cast<char>(y.back() ^ 1);
    off_curve["y"] = b64url(y);
    // The same RSA key, marked for encryption. A token signed with it would verify if the key were
    // chosen, so the refusal in the case "encryption key passed over" comes from the use field.
    json::object encryption = rsa_->jwk;
    encryption["kid"] = "rsa-enc";
    encryption["use"] = "enc";
    return json::object{{"keys", json::array{rsa_->jwk, ec_->jwk, weak_->jwk, off_curve, encryption}}};
  }
  static TestKey* rsa_;
  static TestKey* ec_;
  static TestKey* weak_;
};
TestKey* IdTokenTest::rsa_ = nullptr;
TestKey* IdTokenTest::ec_ = nullptr;
TestKey* IdTokenTest::weak_ = nullptr;

TEST_F(IdTokenTest, SignedTokensOfBothAlgorithmsPassWithTheirClaims) {
  for (bool ec : {false, true}) {
    const TestKey& key = ec ? *ec_ : *rsa_;
    json::object header{{"alg", ec ? "ES256" : "RS256"}, {"kid", key.jwk.at("kid")}};
    auto claims = verify_id_token(make_token(key.key.get(), ec, header, good_claims()), key_set(), kExpected, kNow);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->at("sub"), "user-1");
  }
}

// Each case departs from a good token in one respect and expects one exact message, which also
// pins down which check answers.
TEST_F(IdTokenTest, RefusesEveryFaultyTokenWithItsMessage) {
  struct Case {
    std::string name;
    json::object header;
    std::function<void(json::object&)> claims_edit;
    std::string expected;
    // Left out in the rows that don't change the token after signing.
    bool tamper = false;
  };
  auto none = [](json::object&) {};
  const std::vector<Case> cases = {
      {"HS256", {{"alg", "HS256"}, {"kid", "rsa-1"}}, none, msg::kIdTokenAlgorithm},
      {"RS512", {{"alg", "RS512"}, {"kid", "rsa-1"}}, none, msg::kIdTokenAlgorithm},
      {"none", {{"alg", "none"}, {"kid", "rsa-1"}}, none, msg::kIdTokenAlgorithm},
      {"no kid", {{"alg", "RS256"}}, none, msg::kIdTokenNoKid},
      {"unknown kid", {{"alg", "RS256"}, {"kid", "nobody"}}, none, msg::kSigningKeyMismatch},
      {"encryption key passed over", {{"alg", "RS256"}, {"kid", "rsa-enc"}}, none, msg::kSigningKeyMismatch},
      {"RSA key for ES256", {{"alg", "ES256"}, {"kid", "rsa-1"}}, none, msg::kIdTokenRejected},
      {"RSA-1024", {{"alg", "RS256"}, {"kid", "rsa-weak"}}, none, msg::kSigningKeyInvalid},
      {"off-curve point", {{"alg", "ES256"}, {"kid", "ec-bad"}}, none, msg::kSigningKeyInvalid},
      {"wrong iss", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c["iss"] = "https://other"; },
       msg::kIdTokenRejected},
      {"wrong aud", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c["aud"] = "client-b"; },
       msg::kIdTokenRejected},
      {"exp 61 s ago", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c["exp"] = kNow - 61; },
       msg::kIdTokenRejected},
      {"nbf in 61 s", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c["nbf"] = kNow + 61; },
       msg::kIdTokenRejected},
      {"no exp", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c.erase("exp"); },
       msg::kIdTokenRejected},
      {"wrong nonce", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c["nonce"] = "nonce-b"; },
       msg::kIdentityNotThisLogin},
      {"empty sub", {{"alg", "RS256"}, {"kid", "rsa-1"}}, [](json::object& c) { c["sub"] = ""; },
       msg::kIdentityNotThisLogin},
      {"tampered payload", {{"alg", "RS256"}, {"kid", "rsa-1"}}, none, msg::kIdTokenRejected, true},
  };
  for (const Case& test : cases) {
    // Fresh claims for each case, so that an edit doesn't carry over into the next one.
    json::object claims = good_claims();
    test.claims_edit(claims);
    const json::value* kid_value = test.header.if_contains("kid");
    // The kid also picks the private key for signing. A header without one gives an empty string
    // and falls back to the RSA key.
    const std::string kid(kid_value != nullptr && kid_value->is_string() ? kid_value->get_string() : "");
    const bool ec = kid.starts_with("ec");
    // Tokens for rsa-weak and ec-bad are signed with the private key their entry was made from, so
    // the expected message is about the published key and not about a signature from some
    // unrelated key.
    const EVP_PKEY* key = kid == "rsa-weak" ? weak_->key.get() : ec ? ec_->key.get() : rsa_->key.get();
    std::string token = make_token(key, ec, test.header, claims);
    // Swaps the middle part for claims naming user-2 and keeps the header and the old signature.
    // The new claims would pass by themselves; only the signature no longer fits.
    if (test.tamper) {
      json::object changed = claims;
      changed["sub"] = "user-2";
      const auto first = token.find('.');
      const auto last = token.rfind('.');
      token = token.substr(0, first + 1) + b64url(core::write_json(json::value(changed))) + token.substr(last);
    }
    auto result = verify_id_token(token, key_set(), kExpected, kNow);
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error(), test.expected) << test.name;
  }
}

// The counterpart of the 61-second case above: an expiry of 1'799'999'941 still passes at
// 1'800'000'000, while 1'799'999'939 is refused.
TEST_F(IdTokenTest, LeewayAcceptsAnExpiryFiftyNineSecondsAgo) {
  json::object claims = good_claims();
  claims["exp"] = kNow - 59;
  json::object header{{"alg", "RS256"}, {"kid", "rsa-1"}};
  EXPECT_TRUE(verify_id_token(make_token(rsa_->key.get(), false, header, claims), key_set(), kExpected, kNow));
}

TEST(RevocationEndpoint, OnlyTheServiceOriginWithoutUserOrQuery) {
  const std::string base = "https://auth.example.test";
  EXPECT_TRUE(check_revocation_endpoint("https://auth.example.test/oauth/revoke", base));
  // Origins are compared, not texts: the case of the host doesn't matter, and 443 is the default
  // port of https. The path is free.
  EXPECT_TRUE(check_revocation_endpoint("https://AUTH.example.test:443/revoke", base));
  // Each address differs from an accepted one in a single point: host, scheme, port, user part or
  // query.
  for (const char* refused : {"https://evil.example.test/revoke", "http://auth.example.test/revoke",
                              "https://auth.example.test:8443/revoke", "https://me@auth.example.test/revoke",
                              "https://auth.example.test/revoke?next=1"}) {
    auto checked = check_revocation_endpoint(refused, base);
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error(), msg::kRevocationEndpointInvalid) << refused;
  }
}

// If the ampersand were replaced last, the "&lt;" already written for "<" would turn into
// "&amp;lt;".
TEST(FailurePage, EscapesAmpersandFirst) {
  EXPECT_EQ(escape_html("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

}  // namespace
}  // namespace qv::accounts
