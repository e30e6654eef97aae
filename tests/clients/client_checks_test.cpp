/*
 * Covers the checks around a change to a client's configuration: whether a model name is
 * acceptable, whether the target path runs through a symbolic link, whether a route is enabled,
 * and how the evidence of a change is stored and classified. The link test works on real files in
 * a temporary folder; the others use values built in place.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/client_model.hpp"
#include "clients/messages.hpp"
#include "clients/wiring_evidence.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;

TEST(ValidateClientModel, LengthBlanksControlsAndShellCharacters) {
  struct Case {
    const char* name;
    std::string client;
    std::string model;
    bool valid;
  };
  // The limit is 256 bytes, counted with blanks included: 256 letters and one space make 257 and
  // fail. C2 85 encodes the control character U+0085 and is refused, while C2 A0, the non-breaking
  // space, passes. That literal is split before the 5 because a hex escape would otherwise take
  // the digit in. A dollar sign is refused for crush but not for opencode.
  const std::vector<Case> cases = {
      {"256 bytes", "opencode", std::string(256, 'm'), true},
      {"257 bytes", "opencode", std::string(257, 'm'), false},
      {"257 bytes with a trailing space", "opencode", std::string(256, 'm') + " ", false},
      {"spaces only", "opencode", "   ", false},
      {"empty", "opencode", "", false},
      {"leading space", "opencode", " gpt-5", true},
      {"tab", "opencode", "gpt\t5", false},
      {"line feed", "opencode", "gpt-5\n", false},
      {"delete", "opencode", "gpt\x7F", false},
      {"C1 control", "opencode", "gpt\xC2\x85", false},
      {"non-breaking space", "opencode", "gpt\xC2\xA0" "5", true},
      {"dollar for opencode", "opencode", "a$b", true},
      {"dollar for crush", "crush", "a$b", false},
      {"backquote for crush", "crush", "a`b", false},
      {"plain name for crush", "crush", "deepseek/v3", true},
  };
  for (const auto& c : cases) {
    auto checked = validate_client_model(c.client, c.model);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), msg::kInvalidModel) << c.name;
    }
  }
}

TEST(RejectLinkedConfigPath, AnyLinkOnThePathIsRefused) {
  test::TempDir dir;
  fs::create_directories(dir / "plain" / "folder");
  test::write_text(dir / "plain" / "folder" / "settings.json", "{}");
  fs::create_symlink(dir / "plain", dir / "linked");
  fs::create_symlink(dir / "plain" / "folder" / "settings.json", dir / "file-link.json");

  EXPECT_TRUE(reject_linked_config_path(dir / "plain" / "folder" / "settings.json"));
  // Neither the file nor its two parent folders exist; a missing tail is accepted as long as no
  // link lies on the way.
  EXPECT_TRUE(reject_linked_config_path(dir / "plain" / "new" / "deeper" / "config.json"));
  EXPECT_EQ(reject_linked_config_path(dir / "file-link.json").error(), msg::kLinkedConfigPath);
  // The file itself is a regular one. The link is a folder above it, so looking at the last
  // component alone would miss it.
  EXPECT_EQ(reject_linked_config_path(dir / "linked" / "folder" / "settings.json").error(), msg::kLinkedConfigPath);
  EXPECT_EQ(reject_linked_config_path(dir / "linked" / "missing.json").error(), msg::kLinkedConfigPath);
}

TEST(ClientRoute, OnlyFalseDisables) {
  // The parse result is dereferenced unchecked, so texts given to this helper must be valid JSON.
  auto read = [](std::string_view text) { return read_client_route(*core::parse_json(text)); };
  EXPECT_TRUE(read(R"({"providerId":"p","model":"m"})").enabled);
  // The text "false", the number 0, a missing field and even a null document all leave the route
  // enabled.
  EXPECT_TRUE(read(R"({"enabled":"false"})").enabled);
  EXPECT_TRUE(read(R"({"enabled":0})").enabled);
  EXPECT_TRUE(read("null").enabled);
  auto route = read(R"({"providerId":"p","model":"m","enabled":false,"acceptedDigest":"d"})");
  EXPECT_FALSE(route.enabled);
  EXPECT_EQ(route.provider_id, "p");
  EXPECT_EQ(route.model, "m");
  EXPECT_EQ(route.accepted_digest, "d");
}

TEST(WiringEvidence, FileIsOneCompactArrayAndEntriesTellTheirKind) {
  EXPECT_EQ(wiring_evidence_path("/data", "gemini-cli"), fs::path("/data/client-wiring-gemini-cli.json"));
  // The members in the last braces are stored beside the fixed fields in the same object, not in a
  // nested one.
  WiringEvidence toml{"/h/config.toml", true, "a = 1\n", "a = 2\n", {{"toml", true}, {"keys", {{"a"}}}}};
  WiringEvidence patches{"/h/s.json", false, "{}", "{\"m\":1}", {{"patches", boost::json::array()}, {"env", false}}};
  // Keys come out in alphabetical order, whatever the order in the structure, and the two entries
  // share one array.
  EXPECT_EQ(wiring_evidence_text({toml, patches}),
            R"([{"before":"a = 1\n","beforeExisted":true,"content":"a = 2\n","file":"/h/config.toml","keys":[["a"]],)"
            R"("toml":true},{"before":"{}","beforeExisted":false,"content":"{\"m\":1}","env":false,"file":"/h/s.json",)"
            R"("patches":[]}])");
  EXPECT_EQ(evidence_kind(evidence_entry_json(toml)), EvidenceKind::toml);
  // This entry has an env member, but it is false, so patches decides the kind.
  EXPECT_EQ(evidence_kind(evidence_entry_json(patches)), EvidenceKind::json_patches);
  // With env true the same empty patches array no longer decides: env comes first.
  EXPECT_EQ(evidence_kind({{"env", true}, {"patches", boost::json::array()}}), EvidenceKind::env);
  // A marker must be the boolean true. The text "true" in yamlBlock is passed over and yamlMapping
  // decides.
  EXPECT_EQ(evidence_kind({{"yamlBlock", "true"}, {"yamlMapping", true}}), EvidenceKind::yaml_mapping);
  EXPECT_EQ(evidence_kind({{"jsonGroup", true}}), EvidenceKind::json_group);
  EXPECT_EQ(evidence_kind({{"yamlBlock", true}}), EvidenceKind::yaml_block);
}

}  // namespace
}  // namespace qv::clients
