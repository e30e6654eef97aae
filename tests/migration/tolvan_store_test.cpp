// Tolvan's provider list: one item per usable key and address, its names, what
// is passed over, Tolvan's own port, and the limits.

#include "migration/tolvan_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "migration/folder_snapshot.hpp"
#include "migration/item_checks.hpp"
#include "migration/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::migration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(TolvanProviders, ItemsPerKeyAndAddress) {
  test::TempDir dir;
  const fs::path list = dir / "providers.json";
  // The first provider covers the most: two addresses that differ only by a trailing slash, a key
  // of its own, and two further keys, of which the last is limited to chat and switched off.
  test::write_text(list, R"({"providers": [
    {"name": "N", "responses": "https://n.example/v1/", "chat": "https://n.example/v1", "key": "sk-own",
     "keys": [{"key": "sk-two"}, {"key": "sk-three", "protocol": "chat", "off": true}], "models": ["m2", "m1"]},
    {"id": "named", "anthropic": "https://a.example", "keyName": "Main", "key": "sk-a", "off": true},
    {"name": "Hidden", "hidden": true, "chat": "https://h.example", "key": "sk-h"},
    {"name": "Headers", "chat": "https://h.example", "key": "sk-h", "headers": {"X-A": "1"}},
    {"name": "Body", "chat": "https://h.example", "key": "sk-h", "extraBody": {"a": 1}},
    {"name": "Gem", "gemini": "https://g.example", "key": "sk-g"},
    {"name": "Bare", "key": "sk-b"},
    {"chat": "https://x.example", "key": "sk-x"},
    {"name": "Local", "chat": "http://127.0.0.1:4464/v1", "key": "sk-l"}
  ]})");
  // The reader is given only the path of the provider list, so it finds the port in the settings
  // file beside it. This has to be written before the read.
  test::write_text(dir / "settings.json", R"({"port": 70000})");
  const auto before = snapshot(dir.path());

  auto items = read_tolvan_providers(list);
  ASSERT_TRUE(items) << items.error();
  // Nine providers give twelve items. Keys are the outer loop and addresses the inner one: "N"
  // gives two for its own key, two for key 2 and one for key 3. The protocol is added to the name
  // when the provider has several addresses, even if the key uses just one. A missing name falls
  // back to the id, then to "Imported". Unsupported items have no address or protocol, and only
  // the hidden provider gives nothing.
  EXPECT_EQ(seen(*items),
            (std::vector<Seen>{
                {"N (responses)", "https://n.example/v1", "responses", "new", ""},
                {"N (chat)", "https://n.example/v1", "chat-completions", "new", ""},
                {"N Key 2 (responses)", "https://n.example/v1", "responses", "new", ""},
                {"N Key 2 (chat)", "https://n.example/v1", "chat-completions", "new", ""},
                {"N Key 3 (chat)", "https://n.example/v1", "chat-completions", "paused", msg::kPausedInSource},
                {"named Main", "https://a.example", "anthropic-messages", "paused", msg::kPausedInSource},
                {"Headers", "", "", "unsupported", msg::kCustomHeadersOrBody},
                {"Body", "", "", "unsupported", msg::kCustomHeadersOrBody},
                {"Gem", "", "", "unsupported", msg::kGeminiUnsupported},
                {"Bare", "", "", "unsupported", msg::kNeedsSubscriptionLogin},
                {"Imported", "https://x.example", "chat-completions", "new", ""},
                // A port of 70000 in Tolvan's settings is no port: 3425 stands, and
                // 70000 cut to 16 bits (4464) is an ordinary local server.
                {"Local", "http://127.0.0.1:4464/v1", "chat-completions", "new", ""},
            }));
  // The source lists m2 before m1, so the models come out sorted.
  EXPECT_EQ((*items)[0].models, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE((*items)[2].candidate);
  EXPECT_EQ((*items)[2].candidate->bearer_token, "sk-two");
  // All keys in the list above share this prefix, so one search covers them all.
  expect_secret_kept_out(*items, "sk-");
  EXPECT_EQ(snapshot(dir.path()), before);

  // Now the port matches the address of "Local", the last provider, so the same entry turns from
  // an ordinary server into Tolvan's own proxy, which can't be imported.
  test::write_text(dir / "settings.json", R"({"port": 4464})");
  auto with_port = read_tolvan_providers(list);
  ASSERT_TRUE(with_port);
  EXPECT_EQ(seen(with_port->back()), (Seen{"Local", "", "", "unsupported", msg::kLocalProxy}));
  fs::remove(dir / "settings.json");
  test::write_text(list, R"({"providers": [{"name": "L", "chat": "http://localhost:3425", "key": "k"}]})");
  auto default_port = read_tolvan_providers(list);
  ASSERT_TRUE(default_port);
  EXPECT_EQ(seen(default_port->front()).reason, msg::kLocalProxy);
}

TEST(TolvanProviders, StoreErrors) {
  test::TempDir dir;
  const fs::path list = dir / "providers.json";
  // The key is present but holds an object instead of an array, which is reported just like a
  // missing list.
  test::write_text(list, R"({"providers": {}})");
  EXPECT_EQ(error_of(read_tolvan_providers(list)), msg::kTolvanProvidersMissing);

  json::array keys;
  // With one address these keys would make only 100 items, far below the item limit, so the error
  // can only come from the number of keys in one provider.
  for (int i = 0; i < 100; ++i) keys.push_back(json::object{{"key", "k" + std::to_string(i)}});
  test::write_text(list, core::write_json(json::object{
                             {"providers", json::array{json::object{{"chat", "https://c.example"}, {"keys", keys}}}}}));
  EXPECT_EQ(error_of(read_tolvan_providers(list)), msg::kTooManyKeys);

  // Three items per provider: the 1,001st ends the store, and exactly 1,000 are read.
  json::array providers;
  // 334 providers with three addresses each make 1,002 items, so the limit is crossed within the
  // last provider. Each has a different key, while the shared name does no harm.
  for (int i = 0; i < 334; ++i) {
    providers.push_back(json::object{{"name", "P"},
                                     {"responses", "https://r.example"},
                                     {"chat", "https://c.example"},
                                     {"anthropic", "https://a.example"},
                                     {"key", "k" + std::to_string(i)}});
  }
  test::write_text(list, core::write_json(json::object{{"providers", providers}}));
  EXPECT_EQ(error_of(read_tolvan_providers(list)), msg::kTooManyItems);
  // Dropping one provider leaves 333 times 3, or 999 items. The replacement has a single address
  // and adds exactly one, which lands on the limit.
  providers.pop_back();
  providers.push_back(json::object{{"name", "P"}, {"chat", "https://c.example"}, {"key", "last"}});
  test::write_text(list, core::write_json(json::object{{"providers", providers}}));
  auto full = read_tolvan_providers(list);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 1000u);
}

}  // namespace
}  // namespace qv::migration
