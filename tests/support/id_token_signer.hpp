#pragma once

// A stand-in authorization service's signing key: sign-in tests hand out ID
// tokens signed with it and publish its key set where the program looks for it.

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <openssl/evp.h>

namespace qv::test {

// Unpadded base64url, the encoding of every part of a JSON web token.
std::string b64url(std::string_view bytes);

// An RS256 key (key id "k1") with its public key set.
struct IdTokenSigner {
  IdTokenSigner();

  // {"keys":[<the public key>]}, as a JWKS endpoint answers.
  std::string key_set() const;
  // A signed token carrying `claims`.
  std::string token(const boost::json::object& claims) const;

  std::shared_ptr<EVP_PKEY> key;
};

}  // namespace qv::test
