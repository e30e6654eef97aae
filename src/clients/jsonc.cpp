/*
 * Edits one member of a commented JSON text by finding byte positions in a blanked copy and
 * splicing the original. parse_jsonc makes the copy in two passes, then demands strict JSON and
 * unique names; find_jsonc_member and jsonc_value_end rely on that copy, since they know neither
 * comments nor trailing commas. jsonc_set_member walks the path over the copy and then inserts,
 * removes or replaces in the original text. Positions hold for one text only, so after an edit the
 * copy has to be made anew.
 */
#include "clients/jsonc.hpp"

#include <set>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/string.hpp>

#include "core/json_events.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// One limit for the parsers and for the recursion in reject_duplicates_at, whose stack use it
// bounds.
constexpr std::size_t kMaxDepth = 128;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one value for its extent only; nothing is built.
struct ValueSkipper : core::JsonEventSink {};

// Bytes that may follow a number, true, false or null. Anything else means the token ran on, as in
// `12x`, where the parser by itself would stop contentedly after 12.
bool ends_scalar(char c) {
  return is_json_space(c) || c == '"' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Pass 1: comments become spaces; whitespace inside a block comment stays so that
// the lines of the file keep their places.
std::expected<std::string, std::string> blank_comments(std::string_view text) {
  std::string out(text);
  const std::size_t n = out.size();
  bool in_string = false;
  std::size_t i = 0;
  while (i < n) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte as well, so that the quote in `\"` does not end the string.
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    // The loop stops in front of the newline, so the line break survives and the next line is read
    // as code again.
    if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      while (i < n && out[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      out[i] = out[i + 1] = ' ';
      // The closing star must lie past the opening one: "/*/" closes nothing.
      std::size_t j = i + 2;
      while (j + 1 < n && !(out[j] == '*' && out[j + 1] == '/')) {
        // Overwriting byte by byte keeps the length, also where a comment holds multi-byte
        // characters.
        if (!is_json_space(out[j])) out[j] = ' ';
        ++j;
      }
      if (j + 1 >= n) return std::unexpected(std::string(msg::kJsoncUnclosedComment));
      out[j] = out[j + 1] = ' ';
      i = j + 2;
      continue;
    }
    ++i;
  }
  return out;
}

// Pass 2: a comma whose next non-whitespace byte closes its object or array.
void blank_trailing_commas(std::string& code) {
  bool in_string = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t next = skip_json_whitespace(code, i + 1);
      if (next < code.size() && (code[next] == '}' || code[next] == ']')) code[i] = ' ';
    }
  }
}

std::expected<std::string, std::string> decode_name(std::string_view code, std::size_t start, std::size_t end) {
  auto token = core::parse_json(code.substr(start, end - start));
  if (!token) return std::unexpected(token.error());
  if (!token->is_string()) return std::unexpected(std::string(core::msg::kJsonInvalid));
  return std::string(token->get_string());
}

// Walks the value depth first with one set of names per object, so {"a":{"a":1}} passes and
// {"a":1,"a":2} fails. It checks names rather than syntax: scalars pass, and a missing comma
// simply ends the walk. Strict parsing therefore has to come first, as it does in parse_jsonc.
std::expected<void, std::string> reject_duplicates_at(std::string_view code, std::size_t position, std::size_t depth) {
  std::size_t at = skip_json_whitespace(code, position);
  if (at >= code.size()) return {};
  if (code[at] != '[' && code[at] != '{') return {};
  if (depth >= kMaxDepth) return std::unexpected(std::string(core::msg::kJsonTooDeep));
  if (code[at] == '[') {
    // The cursor stands on the opening bracket or on a comma, so the next element is looked for
    // one byte further on.
    std::size_t cursor = at;
    while (true) {
      std::size_t element = skip_json_whitespace(code, cursor + 1);
      if (element < code.size() && code[element] == ']') return {};
      if (auto checked = reject_duplicates_at(code, element, depth + 1); !checked) return checked;
      auto end = jsonc_value_end(code, element);
      if (!end) return std::unexpected(end.error());
      cursor = skip_json_whitespace(code, *end);
      if (cursor >= code.size() || code[cursor] != ',') return {};
    }
  }
  std::set<std::string, std::less<>> names;
  std::size_t cursor = at;
  while (true) {
    std::size_t key = skip_json_whitespace(code, cursor + 1);
    if (key < code.size() && code[key] == '}') return {};
    auto key_end = jsonc_value_end(code, key);
    if (!key_end) return std::unexpected(key_end.error());
    auto name = decode_name(code, key, *key_end);
    if (!name) return std::unexpected(name.error());
    if (!names.insert(std::move(*name)).second) return std::unexpected(std::string(msg::kJsoncDuplicateName));
    // The + 1 steps over the colon, which strict parsing beforehand guarantees.
    std::size_t value = skip_json_whitespace(code, skip_json_whitespace(code, *key_end) + 1);
    if (auto checked = reject_duplicates_at(code, value, depth + 1); !checked) return checked;
    auto value_end = jsonc_value_end(code, value);
    if (!value_end) return std::unexpected(value_end.error());
    cursor = skip_json_whitespace(code, *value_end);
    if (cursor >= code.size() || code[cursor] != ',') return {};
  }
}

// Going through the JSON writer escapes quotes, backslashes and control characters in the name.
std::string json_name(std::string_view name) { return core::write_json(json::string(name)); }

// A new member goes on its own line, indented by two spaces, right before the
// object's closing brace; comments in front of the brace stay where they were.
std::expected<std::string, std::string> insert_member(std::string_view text, std::string_view code, std::size_t object,
                                                      std::string_view name, const json::value& value) {
  auto end = jsonc_value_end(code, object);
  if (!end) return std::unexpected(end.error());
  // The end position lies just past the object, so its closing brace is one byte back.
  std::size_t brace = *end - 1;
  auto current = parse_jsonc_value(text.substr(object, *end - object));
  if (!current) return std::unexpected(current.error());
  bool non_empty = current->is_object() && !current->get_object().empty();
  // After the loop, [gap, brace) is the blank run in front of the brace in the code text. In the
  // file the same bytes may hold whitespace, comments and a trailing comma.
  std::size_t gap = brace;
  while (gap > 0 && is_json_space(code[gap - 1])) --gap;
  // A comma of the file inside the gap that is not in a comment is a trailing
  // comma the code text blanked: after a member it already separates the new one;
  // in an empty object ("{,}") it would stand before the new member and make the
  // file unreadable, so it goes.
  auto uncommented = blank_comments(text);
  if (!uncommented) return std::unexpected(uncommented.error());
  std::string out;
  bool has_trailing_comma = false;
  for (std::size_t i = 0; i < brace; ++i) {
    bool blanked_comma = i >= gap && (*uncommented)[i] == ',';
    has_trailing_comma = has_trailing_comma || blanked_comma;
    if (!(blanked_comma && !non_empty)) out += text[i];
  }
  // Adding b to {"a":1} needs this comma, while {"a":1,} already brings its own; both then read
  // {"a":1, before the new line. For {,} the loop dropped the comma, so the new member follows the
  // opening brace directly.
  if (non_empty && !has_trailing_comma) out += ',';
  out += "\n  ";
  out += json_name(name);
  out += ": ";
  core::append_json(out, value);
  out += '\n';
  out += text.substr(brace);
  return out;
}

// Takes one separating comma along with the member: from {"a":1,"b":2}, removing a cuts `"a":1,`
// and removing b cuts `,"b":2`. Comments between the member and that comma go too. A sole member
// takes no comma, so {"a":1,} becomes {,}, which parse_jsonc still reads and insert_member
// expects.
std::string remove_member(std::string_view text, const JsoncMember& member) {
  std::size_t from = member.key_start;
  std::size_t to = member.value_end;
  if (member.followed_by_comma) {
    to = member.after_value + 1;
  } else if (member.has_previous_comma) {
    from = member.previous_comma;
  }
  std::string out(text.substr(0, from));
  out += text.substr(to);
  return out;
}

}  // namespace

std::size_t skip_json_whitespace(std::string_view code, std::size_t position) {
  while (position < code.size() && is_json_space(code[position])) ++position;
  return position;
}

// Lets the parser consume a single value and takes the number of bytes used as its extent. More
// text may follow the value, which is how the callers step through members and elements.
std::expected<std::size_t, std::string> jsonc_value_end(std::string_view code, std::size_t position) {
  std::size_t start = skip_json_whitespace(code, position);
  if (start >= code.size()) return std::unexpected(std::string(msg::kJsoncValueMissing));
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<ValueSkipper> parser(options);
  json::error_code ec;
  // `false` says that no more input will come, so a number at the very end of the text counts as
  // complete.
  std::size_t used = parser.write_some(false, code.data() + start, code.size() - start, ec);
  if (ec || !parser.done()) return std::unexpected(std::string(core::msg::kJsonInvalid));
  // The reader may have passed over whitespace after the value; a value never ends in it.
  std::size_t end = start + used;
  while (end > start && is_json_space(code[end - 1])) --end;
  // Strings, arrays and objects carry their own closing byte; only the other values need the byte
  // after them checked.
  char first = code[start];
  bool scalar = first != '"' && first != '[' && first != '{';
  if (scalar && end < code.size() && !ends_scalar(code[end])) {
    return std::unexpected(std::string(core::msg::kJsonInvalid));
  }
  return end;
}

std::expected<void, std::string> reject_duplicate_json_keys(std::string_view code, std::size_t position) {
  return reject_duplicates_at(code, position, 0);
}

std::expected<std::string, std::string> parse_jsonc(std::string_view text) {
  auto code = blank_comments(text);
  if (!code) return code;
  blank_trailing_commas(*code);
  // Duplicate names are let through here because the walk below refuses them with a message of its
  // own.
  if (!core::parse_json(*code, {.max_depth = kMaxDepth, .reject_duplicate_keys = false})) {
    return std::unexpected(std::string(msg::kJsoncUnreadable));
  }
  if (auto unique = reject_duplicate_json_keys(*code, 0); !unique) return std::unexpected(unique.error());
  return code;
}

std::expected<json::value, std::string> parse_jsonc_value(std::string_view text) {
  auto code = parse_jsonc(text);
  if (!code) return std::unexpected(code.error());
  auto value = core::parse_json(*code, {.max_depth = kMaxDepth, .reject_duplicate_keys = false});
  if (!value) return std::unexpected(std::string(msg::kJsoncUnreadable));
  return std::move(*value);
}

// Steps from comma to comma, decoding each name until one matches. The first match is returned,
// and it is the only one once parse_jsonc has refused duplicates. All positions are absolute in
// `code`, not relative to `object`.
std::expected<std::optional<JsoncMember>, std::string> find_jsonc_member(std::string_view code, std::size_t object,
                                                                         std::string_view name) {
  std::size_t start = skip_json_whitespace(code, object);
  if (start >= code.size() || code[start] != '{') return std::unexpected(std::string(msg::kJsoncNotObject));
  JsoncMember member;
  std::size_t cursor = start;
  while (true) {
    std::size_t key = skip_json_whitespace(code, cursor + 1);
    if (key < code.size() && code[key] == '}') return std::nullopt;
    auto key_end = jsonc_value_end(code, key);
    if (!key_end) return std::unexpected(key_end.error());
    auto decoded = decode_name(code, key, *key_end);
    if (!decoded) return std::unexpected(decoded.error());
    std::size_t colon = skip_json_whitespace(code, *key_end);
    if (colon >= code.size() || code[colon] != ':') return std::unexpected(std::string(msg::kJsoncMissingColon));
    std::size_t value = skip_json_whitespace(code, colon + 1);
    auto value_end = jsonc_value_end(code, value);
    if (!value_end) return std::unexpected(value_end.error());
    std::size_t after = skip_json_whitespace(code, *value_end);
    bool comma = after < code.size() && code[after] == ',';
    if (*decoded == name) {
      member.key_start = key;
      member.value_start = value;
      member.value_end = *value_end;
      member.after_value = after;
      member.followed_by_comma = comma;
      return member;
    }
    if (!comma) return std::nullopt;
    // Noted only when moving past a member, so the first one has no previous comma, and
    // remove_member can cut the comma in front of a last one.
    member.previous_comma = after;
    member.has_previous_comma = true;
    cursor = after;
  }
}

std::expected<std::string, std::string> jsonc_set_member(std::string_view text, const JsonPath& path,
                                                         const std::optional<json::value>& value) {
  // An empty path means the whole document, so the old text is not even parsed.
  if (path.empty()) return value ? core::write_json(*value) : std::string("{}");
  auto code = parse_jsonc(text);
  if (!code) return code;
  std::size_t object = 0;
  // Descends to the object that holds the last name. A level that exists but is not an object
  // makes the next find_jsonc_member fail; it is not overwritten.
  for (std::size_t level = 0; level + 1 < path.size(); ++level) {
    auto found = find_jsonc_member(*code, object, path[level]);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      object = (*found)->value_start;
      continue;
    }
    if (!value) return std::string(text);
    // Each missing level is first written as {} and then filled by the same rule.
    JsonPath outer(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(level) + 1);
    // Setting a, b, c on `{}` first writes a as {}, then b as {} inside it, then c. The insertion
    // moved the positions, so each call parses its text afresh; it finds at least one level more
    // than the last, which ends the recursion.
    auto with_level = jsonc_set_member(text, outer, json::value(json::object()));
    if (!with_level) return with_level;
    return jsonc_set_member(*with_level, path, value);
  }
  auto found = find_jsonc_member(*code, object, path.back());
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (!value) return std::string(text);
    return insert_member(text, *code, object, path.back(), *value);
  }
  const JsoncMember& member = **found;
  if (!value) return remove_member(text, member);
  // Only the value's own bytes are exchanged: the name, the spacing after the colon and comments
  // around the value stay.
  std::string out(text.substr(0, member.value_start));
  core::append_json(out, *value);
  out += text.substr(member.value_end);
  return out;
}

}  // namespace qv::clients
