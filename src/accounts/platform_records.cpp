/*
 * Turns the text of the account files into typed records and checks the form of two stored names.
 * Each parser pairs a table of keys with a fill function: read_store reads an array element
 * against the table, and a FieldWalk then hands the values to the fill function, which copies them
 * into a new record. A changed field therefore has to be changed in the record, the table and the
 * fill function together, and the tables list their keys in the order of the fill calls.
 */
#include "accounts/platform_records.hpp"

#include <array>

#include "accounts/record_reader.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

using Failure = std::unexpected<std::string>;

// `Record` must be default-constructible, since `fill` receives an empty one to write into. The
// table's length is part of its type, so one template serves tables of different sizes.
template <typename Record, std::size_t N, typename Fill>
std::expected<std::vector<Record>, std::string> read_store(std::string_view content,
                                                           const std::array<FieldSpec, N>& specs, Fill fill) {
  return read_record_list<Record>(content, [&](const json::value& element) -> std::expected<Record, std::string> {
    auto fields = RecordFields::read(element, specs);
    // A failure in the table step ends this element before a walk exists; its message is passed on
    // unchanged.
    if (!fields) return Failure(fields.error());
    FieldWalk walk(*fields);
    Record record;
    fill(walk, record);
    // `fill` returns nothing, so an error met during the walk shows only here. Without this check
    // a partly filled record would be returned as a good one.
    if (walk.failed()) return Failure(walk.error());
    return record;
  });
}

// Plain comparisons do not depend on the locale and take a negative char, which std::isxdigit does
// not accept without a cast.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes of a multi-byte UTF-8 character lie outside these ranges, so accented letters are refused.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<std::vector<Registration>, std::string> parse_grok_registrations(std::string_view content) {
  static constexpr std::array<FieldSpec, 3> specs{{{"id"}, {"label"}, {"email"}}};
  return read_store<Registration>(content, specs, [](FieldWalk& walk, Registration& r) {
    walk.text("id", r.id);
    walk.text("label", r.label);
    walk.text("email", r.email);
  });
}

std::expected<std::vector<CopilotAccount>, std::string> parse_copilot_accounts(std::string_view content) {
  static constexpr std::array<FieldSpec, 9> specs{{{"id"},
                                                   {"label"},
                                                   {"subject"},
                                                   {"login"},
                                                   {"github"},
                                                   {"access"},
                                                   {"expires"},
                                                   {"api"},
                                                   {"needs_login"}}};
  return read_store<CopilotAccount>(content, specs, [](FieldWalk& walk, CopilotAccount& a) {
    walk.text("id", a.id);
    walk.text("label", a.label);
    walk.text("subject", a.subject);
    walk.text("login", a.login);
    walk.text("github", a.github);
    walk.text("access", a.access);
    walk.count("expires", a.expires);
    walk.text("api", a.api);
    walk.flag("needs_login", a.needs_login);
  });
}

std::expected<std::vector<ClaudeAccount>, std::string> parse_claude_accounts(std::string_view content) {
  static constexpr std::array<FieldSpec, 5> specs{{{"id"}, {"label"}, {"email"}, {"directory"}, {"signed_out"}}};
  return read_store<ClaudeAccount>(content, specs, [](FieldWalk& walk, ClaudeAccount& a) {
    walk.text("id", a.id);
    walk.text("label", a.label);
    walk.text("email", a.email);
    walk.text("directory", a.directory);
    walk.flag("signed_out", a.signed_out);
  });
}

std::expected<std::vector<CursorAccount>, std::string> parse_cursor_accounts(std::string_view content) {
  static constexpr std::array<FieldSpec, 6> specs{
      {{"id"}, {"label"}, {"email"}, {"token"}, {"expires"}, {"signed_out"}}};
  return read_store<CursorAccount>(content, specs, [](FieldWalk& walk, CursorAccount& a) {
    walk.text("id", a.id);
    walk.text("label", a.label);
    walk.text("email", a.email);
    walk.text("token", a.token);
    walk.count("expires", a.expires);
    walk.flag("signed_out", a.signed_out);
  });
}

std::expected<std::vector<OfficialEntry>, std::string> parse_official_entries(std::string_view content) {
  static constexpr std::array<FieldSpec, 2> specs{{{"id"}, {"auth"}}};
  return read_store<OfficialEntry>(content, specs, [](FieldWalk& walk, OfficialEntry& e) {
    walk.text("id", e.id);
    // Takes the login document as a JSON value without naming a key or a type, so its inner shape
    // is not checked here.
    walk.any(e.auth);
  });
}

bool is_valid_grok_id(std::string_view id) {
  constexpr std::string_view prefix = "grok-";
  // The length is compared first: 5 characters of prefix plus 36 make 41, so the loop below sees
  // exactly 36 characters.
  if (id.size() != prefix.size() + 36 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size())) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_valid_claude_directory(std::string_view directory) {
  if (!directory.starts_with("claude-")) return false;
  // The loop runs over the prefix too, whose letters and hyphen pass. Path separators and dots do
  // not: "claude-../x" is refused at its first dot.
  for (char c : directory) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace qv::accounts
