// The release manifest's rules: versions, addresses, the signed envelope and
// the candidate rules, each as a table of cases.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/release_identity.hpp"
#include "maintenance/release_manifest.hpp"
#include "maintenance/update_source.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

namespace json = boost::json;

// Exactly three decimal numbers are accepted, with at most one v in front. Each part must fit in
// 64 bits: 18446744073709551615 is the largest such number, and one more is refused instead of
// wrapping round to 0. Signs, spaces and empty parts are refused as well.
TEST(ReleaseIdentityTest, VersionRule) {
  struct Case {
    std::string_view text;
    std::optional<VersionTriple> expected;
  };
  const Case cases[] = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {"v1.2.3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ULL, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.expected) << c.text;
  // Parts compare as numbers, so 10 beats 9 in the second place. Compared as text, 1.10.0 would
  // sort before 1.9.9 and an update would look like a downgrade.
  EXPECT_GT(*parse_version_triple("1.10.0"), *parse_version_triple("1.9.9"));
}

// The flag decides which kind of file fits: a portable copy takes the bare Linux program, an
// installed one takes a setup program. The Linux name therefore passes with the flag and fails
// without it. The setup ending is matched with its letter case.
TEST(ReleaseIdentityTest, BuildArtifactChoice) {
  struct Case {
    std::string_view name;
    bool portable;
    bool expected;
  };
  const Case cases[] = {
      {"Mje-Wnnz-linux-x64", true, true},
      {"Mje-Wnnz-windows-x64.exe", true, false},
      {"Mje-Wnnz-linux-x64-setup.exe", true, false},
      {"Mje-Wnnz-windows-x64-setup.exe", false, true},
      {"Qel Vask Setup.exe", false, true},
      {"Mje-Wnnz-linux-x64", false, false},
      {"Mje-Wnnz-windows-x64-SETUP.exe", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_build_artifact(c.name, c.portable), c.expected) << c.name;
}

TEST(UpdateSourceTest, AddressRules) {
  struct Case {
    std::string_view text;
    bool loopback_http;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"https://updates.example.com/updates/stable", false, nullptr},
      {"HTTPS://Updates.Example.COM/x", false, nullptr},
      {"http://127.0.0.1:8080/u", true, nullptr},
      {"http://localhost:1/u", true, nullptr},
      {"http://LOCALHOST:1/u", true, nullptr},
      {"http://127.0.0.1:8080/u", false, msg::kUpdateUrlNotAllowed},
      {"http://[::1]:8080/u", true, msg::kUpdateUrlNotAllowed},
      {"http://127.0.0.2/u", true, msg::kUpdateUrlNotAllowed},
      {"http://example.com/u", true, msg::kUpdateUrlNotAllowed},
      {"https://user@updates.example.com/", false, msg::kUpdateUrlNotAllowed},
      {"https://:secret@updates.example.com/", false, msg::kUpdateUrlNotAllowed},
      {"ftp://updates.example.com/", true, msg::kUpdateUrlNotAllowed},
      {"", false, msg::kUpdateUrlInvalid},
      {"/updates/stable", false, msg::kUpdateUrlInvalid},
      {"https://", false, msg::kUpdateUrlInvalid},
  };
  for (const Case& c : cases) {
    UpdateSource source;
    source.loopback_http = c.loopback_http;
    auto checked = validate_update_url(c.text, source);
    if (c.error == nullptr) {
      // The text after << is evaluated when the check fails, so error() is not called on an
      // accepted address.
      EXPECT_TRUE(checked.has_value()) << c.text << ": " << checked.error();
    } else {
      // The word "accepted" takes the place of the missing error, so an address that slips through
      // shows up as a readable mismatch.
      EXPECT_EQ(checked.has_value() ? std::string("accepted") : checked.error(), c.error) << c.text;
    }
  }
  // The accepted address comes back with scheme and host in lower case, so later comparisons need
  // not care how it was typed.
  EXPECT_EQ(validate_update_url("HTTPS://Updates.Example.COM/x", {})->buffer(), "https://updates.example.com/x");
  // Trailing slashes are dropped before the file name is added, both of them here, so the result
  // has no empty path segment.
  EXPECT_EQ(manifest_address("https://u.example.com/updates/stable//"),
            "https://u.example.com/updates/stable/release.json");
}

TEST(UpdateSourceTest, TestOverridesOnlyInsideAnExplicitIsolatedRoot) {
  test::TempDir root;
  test::TempDir elsewhere;
  test::write_text(root / "key.json", "{\"keys\":[]}");
  test::write_text(elsewhere / "key.json", "{\"keys\":[]}");
  // Set for the whole test, including the ordinary start below, which has to ignore it.
  test::ScopedEnv server("QEL_VASK_UPDATE_SERVER_URL", "http://127.0.0.1:9/updates");
  const std::string root_text = root.path().string();
  // The command line expects the program's name first, so it is put in front of the arguments of
  // each case.
  auto source_for = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "qel-vask");
    return update_source_for(core::CommandLine(std::move(args)), root.path());
  };

  // A start with an ordinary data folder. Although the variable is set, the source is not marked
  // as isolated and its key document is not the one from the test file.
  auto installed = source_for({"--data-root", root_text});
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->base_address, "");  // the build names no update service
  EXPECT_FALSE(installed->explicit_isolated);
  EXPECT_NE(installed->key_document, "{\"keys\":[]}");

  // Without the marker the folder is not an isolated root yet.
  EXPECT_EQ(source_for({"--vorna-root", root_text, "--rpc", "--update-test-key", (root / "key.json").string()}).error(),
            msg::kTestKeyOutsideIsolated);
  // Nothing but this marker file changes between the refused call above and the accepted one
  // below. Both overrides then take effect: the address from the variable and the key from the
  // file.
  test::write_text(root / ".qel-tarn-vorna", "isolated-tarn-vorna-v1\n");
  auto isolated = source_for({"--vorna-root", root_text, "--rpc", "--update-test-key", (root / "key.json").string()});
  ASSERT_TRUE(isolated.has_value()) << isolated.error();
  EXPECT_EQ(isolated->base_address, "http://127.0.0.1:9/updates");
  EXPECT_EQ(isolated->key_document, "{\"keys\":[]}");
  EXPECT_TRUE(isolated->loopback_http);
  EXPECT_TRUE(isolated->explicit_isolated);

  // Three keys outside the rule: a file in another folder, the root folder itself, and a path that
  // begins with the root but climbs out through "..". A plain comparison of the text's beginning
  // would let the third one in.
  for (const std::string& key : {(elsewhere / "key.json").string(), root_text, root_text + "/../" +
                                 elsewhere.path().filename().string() + "/key.json"}) {
    EXPECT_EQ(source_for({"--vorna-root", root_text, "--rpc", "--update-test-key", key}).error(),
              msg::kTestKeyOutsideIsolated)
        << key;
  }
  // The option without a value gives the same error; it does not fall back to the built-in key.
  EXPECT_EQ(source_for({"--vorna-root", root_text, "--update-test-key"}).error(), msg::kTestKeyOutsideIsolated);
}

// Makes a variant of an envelope by changing one member and leaving the rest alone. A null value
// removes the member, so with_member(good, "keyId", nullptr) yields an envelope without a key id,
// and a member cannot be set to null this way. The text must be a JSON object, because the parse
// result is used unchecked.
std::string with_member(std::string_view envelope, std::string_view key, json::value value) {
  json::object object = core::parse_json(envelope)->as_object();
  if (value.is_null()) {
    object.erase(key);
  } else {
    object[key] = std::move(value);
  }
  return core::write_json(object);
}

// The expected errors show the order of the checks: format, schema and algorithm, key, Base64,
// size, signature, and last the signed content. A case that breaks a late rule must satisfy the
// earlier ones, or it would get an earlier error.
TEST(ReleaseEnvelopeTest, OnlyTheTrustedKeysSignatureOverThePayloadPasses) {
  const test::ReleaseSigner signer;
  // A second signer whose key is not in the document used for checking. Its envelope fails at the
  // signature and not at the key lookup, so its key id is one that the document knows.
  const test::ReleaseSigner stranger;
  const std::string payload = R"({"version":"1.0.1"})";
  const std::string good = signer.envelope(payload);
  std::string flipped_payload = payload;
  // Byte 2 is the v of "version", and flipping its lowest bit makes it a w. The payload is still
  // valid JSON, so nothing but the signature can reveal the change.
  flipped_payload[2] ^= 0x01;
  const std::string flipped = with_member(good, "payload", json::value(core::encode_base64(flipped_payload)));
  // One byte over the cap. The envelope made from it is properly signed, so the refusal comes from
  // its size.
  const std::string big_payload(kManifestCap + 1, ' ');

  struct Case {
    std::string name;
    std::string body;
    const char* error;
  };
  // Some neighbouring cases differ in one respect. The number 1.0 is not taken for the integer 1.
  // "e30" lacks its padding and is refused as Base64, while the encoded "abc" decodes well but is
  // no signature, so it fails one step later. Text that is not JSON is reported as such once its
  // signature has passed.
  const Case cases[] = {
      {"good", good, nullptr},
      {"not JSON", "{", msg::kSignatureFormat},
      {"schema 2", with_member(good, "schemaVersion", 2), msg::kSignatureMissing},
      {"schema 1.0", with_member(good, "schemaVersion", 1.0), msg::kSignatureMissing},
      {"other algorithm", with_member(good, "algorithm", "RSA"), msg::kSignatureMissing},
      {"unsigned payload itself", payload, msg::kSignatureMissing},
      {"no key id", with_member(good, "keyId", nullptr), msg::kKeyUntrusted},
      // The key is looked up first: a garbled signature is never examined.
      {"unknown key id", with_member(with_member(good, "keyId", "release-ed25519-v2"), "signature", "!"),
       msg::kKeyUntrusted},
      {"key id of another type", with_member(good, "keyId", 1), msg::kKeyUntrusted},
      {"payload not Base64", with_member(good, "payload", "e30"), msg::kSignatureBase64},
      {"signature not Base64", with_member(good, "signature", "@@@@"), msg::kSignatureBase64},
      {"payload too large", signer.envelope(big_payload), msg::kSignatureData},
      {"flipped payload byte", flipped, msg::kSignatureFailed},
      {"signed by another key", stranger.envelope(payload), msg::kSignatureFailed},
      {"short signature", with_member(good, "signature", json::value(core::encode_base64("abc"))), msg::kSignatureFailed},
      {"no signature", with_member(good, "signature", nullptr), msg::kSignatureFailed},
      {"signed bytes not JSON", signer.envelope("not json"), msg::kManifestFormat},
  };
  for (const Case& c : cases) {
    auto verified = verify_release_envelope(c.body, signer.key_document());
    if (c.error == nullptr) {
      ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
      // The payload is already in compact form, so writing the verified value again must give
      // exactly the same text.
      EXPECT_EQ(core::write_json(*verified), payload);
    } else {
      EXPECT_EQ(verified.has_value() ? std::string("verified") : verified.error(), c.error) << c.name;
    }
  }
  // The built-in key document trusts a key whose private half nobody holds.
  EXPECT_EQ(verify_release_envelope(good, "").error(), msg::kKeyUntrusted);
  // The key id is found, but the key decodes to five bytes where Ed25519 needs 32. The error is
  // therefore about the data and not about an untrusted key.
  const std::string short_key =
      R"({"keys":[{"id":"release-ed25519-v1","publicKey":")" + core::encode_base64("short") + R"("}]})";
  EXPECT_EQ(verify_release_envelope(good, short_key).error(), msg::kSignatureData);
}

// Starts from a payload that passes and spoils one member per case. The tag has to be the letter v
// followed by the version, so 1.2.3 goes with v1.2.3 and neither with 1.2.3 nor with v1.2.4. All
// of these faults share one message.
TEST(ReleasePayloadTest, VersionChannelAndTagMustAgree) {
  const boost::urls::url base("https://updates.example.com/updates/stable");
  UpdateSource source;
  source.download_host = "downloads.example.com";
  json::object good{{"schemaVersion", 1}, {"channel", "release"}, {"version", "1.2.3"}, {"tag", "v1.2.3"}};
  struct Case {
    std::string name;
    std::string_view key;
    json::value value;  // null: the key removed
    const char* error;
  };
  const Case cases[] = {
      {"good", "", nullptr, nullptr},
      {"schema 2", "schemaVersion", 2, msg::kManifestVersionChannel},
      {"beta channel", "channel", "beta", msg::kManifestVersionChannel},
      {"no version", "version", nullptr, msg::kManifestVersionChannel},
      {"two-part version", "version", "1.2", msg::kManifestVersionChannel},
      {"tag without v", "tag", "1.2.3", msg::kManifestVersionChannel},
      {"tag of another version", "tag", "v1.2.4", msg::kManifestVersionChannel},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that a removed or changed member does not carry over into the
    // next one.
    json::object payload = good;
    if (!c.key.empty()) {
      if (c.value.is_null()) {
        payload.erase(c.key);
      } else {
        payload[c.key] = c.value;
      }
    }
    auto checked = check_release_payload(payload, base, source);
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), c.error == nullptr ? "" : c.error) << c.name;
  }
  // The same payload passes from the ordinary address. Under the candidates folder of the download
  // host it must also carry a candidate member, so a candidate build cannot be offered as an
  // ordinary release.
  EXPECT_EQ(check_release_payload(good, boost::urls::url("https://downloads.example.com/candidates/abc"), source)
                .error(),
            msg::kCandidateMissingSource);
}

// A candidate is accepted from an isolated source whose address ends in the candidate's own
// commit, with a full set of files below that address. Each case after the first breaks one of
// these conditions.
TEST(ReleasePayloadTest, CandidatesBelongToTheirOwnIsolatedSource) {
  const std::string commit(40, 'c');
  const std::string base_text = "https://downloads.example.com/candidates/" + commit;
  UpdateSource source;
  source.download_host = "downloads.example.com";
  source.explicit_isolated = true;
  // Takes the first rows of the release table and gives each the address it must have, the base
  // followed by its name. The count is capped by the table's size, so a larger number cannot read
  // past the end.
  auto files_for = [&](std::size_t count) {
    json::array files;
    for (std::size_t index = 0; index < count && index < kReleaseIdentities.size(); ++index) {
      const ReleaseIdentity& row = kReleaseIdentities[index];
      files.push_back(json::object{{"platform", row.platform},
                                   {"arch", row.arch},
                                   {"kind", row.kind},
                                   {"name", row.name},
                                   {"url", base_text + "/" + std::string(row.name)}});
    }
    return files;
  };
  // Wraps files and candidate in members that pass the release rules, so an error in the table
  // below comes from the candidate rules.
  auto payload_with = [&](json::value files, json::object candidate) {
    return json::object{{"schemaVersion", 1}, {"channel", "release"}, {"version", "1.2.3"}, {"tag", "v1.2.3"},
                        {"files", std::move(files)}, {"candidate", std::move(candidate)}};
  };
  const json::object candidate{
      {"schemaVersion", 1}, {"only", true}, {"commit", commit}, {"sourceFingerprint", std::string(64, 'f')}};
  json::array foreign_url = files_for(4);
  // Row 3 keeps its platform, kind and name, and its address alone moves to another host.
  foreign_url[3].as_object()["url"] = "https://elsewhere.example.com/Mje-Wnnz-linux-x64";
  json::array twice = files_for(4);
  // Row 2 becomes a copy of row 1. There are still four rows, so the count passes and the
  // repetition itself has to be noticed.
  twice[2] = twice[1];
  json::array unknown_row = files_for(4);
  unknown_row[3].as_object()["platform"] = "freebsd";
  json::object upper_commit = candidate;
  // Forty characters as before, but in capitals, which are not accepted as the commit of a base
  // address written in small letters.
  upper_commit["commit"] = std::string(40, 'C');

  struct Case {
    std::string name;
    json::object payload;
    std::string base;
    bool isolated;
    const char* error;
  };
  // The first case has a slash after the base and passes, so the ending makes no difference. Three
  // rows fail on their number before any row is examined. A repeated row gets the same error as a
  // file on another host.
  const Case cases[] = {
      {"every row", payload_with(files_for(4), candidate), base_text + "/", true, nullptr},
      {"not isolated", payload_with(files_for(4), candidate), base_text, false, msg::kCandidateOnlyIsolated},
      {"another commit's base", payload_with(files_for(4), candidate),
       "https://downloads.example.com/candidates/" + std::string(40, 'd'), true, msg::kCandidateOnlyIsolated},
      {"upper-case commit", payload_with(files_for(4), upper_commit), base_text, true, msg::kCandidateOnlyIsolated},
      {"files not a list", payload_with(json::object{}, candidate), base_text, true, msg::kCandidateFilesInvalid},
      {"only the three older rows", payload_with(files_for(3), candidate), base_text, true,
       msg::kCandidateFilesCount},
      {"unknown row", payload_with(unknown_row, candidate), base_text, true, msg::kCandidateIdentity},
      {"file elsewhere", payload_with(foreign_url, candidate), base_text, true, msg::kCandidateNotOwnSource},
      {"row twice", payload_with(twice, candidate), base_text, true, msg::kCandidateNotOwnSource},
  };
  for (const Case& c : cases) {
    // Set again for every case, because the cases share one source and an earlier value would
    // otherwise remain.
    source.explicit_isolated = c.isolated;
    auto checked = check_release_payload(c.payload, boost::urls::url(c.base), source);
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), c.error == nullptr ? "" : c.error) << c.name;
  }
}

}  // namespace
}  // namespace qv::maintenance
