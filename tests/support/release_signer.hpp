#pragma once

// The tests' own release key: an Ed25519 key pair made for the test, its key
// document for "--update-test-key", and release manifests signed with it, served
// by the fake upstream as the update service would.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "support/fake_upstream.hpp"

namespace qv::test {

class ReleaseSigner {
 public:
  explicit ReleaseSigner(std::string key_id = "release-ed25519-v1");

  // {"schemaVersion":1,"algorithm":"Ed25519","keys":[{"id":...,"publicKey":...}]}.
  std::string key_document() const;
  // The envelope around exactly these payload bytes.
  std::string envelope(std::string_view payload_bytes) const;
  std::string envelope(const boost::json::object& payload) const;
  // The envelope as a 200 JSON answer.
  FakeAnswer manifest(const boost::json::object& payload) const;

  const std::string& key_id() const { return key_id_; }

 private:
  std::string key_id_;
  std::string public_key_;  // 32 bytes
  std::string secret_key_;  // 64 bytes
};

// A payload of version `version` with releaseSeries "native-v1" and one Linux
// file of `file_bytes` served at `file_url`.
boost::json::object release_payload(std::string_view version, std::string_view file_url, std::string_view file_bytes);

}  // namespace qv::test
