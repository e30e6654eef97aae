/*
 * Adds the gateway to a client's YAML files and takes it out again, working on the text so that
 * the user's own lines and comments stay as they are. Parsed YAML decides what may be edited.
 * render_harness_entries appends a marked block of two items to each profile file and puts one key
 * line into the credentials file, returning the new texts without writing them. The two restore
 * functions take the current text with what was recorded at that time, and refuse when the managed
 * parts no longer hold the values that were put there.
 */
#include "clients/harness_config.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/json/array.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "clients/messages.hpp"
#include "clients/yaml_config.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// The tag of a scalar that was quoted in the file.
constexpr const char* kQuotedScalarTag = "!";

// Reads a plain decimal number with an optional plus sign. A quoted "1" is text to YAML and gives
// nullopt, as do a sign alone and a negative number.
std::optional<std::uint64_t> yaml_unsigned(const YAML::Node& node) {
  if (!node || !node.IsScalar() || node.Tag() == kQuotedScalarTag) return std::nullopt;
  const std::string& text = node.Scalar();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64 (18446744073709551616),
  // so the loop cannot overflow. A number of twenty digits is refused even where it would still
  // fit.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// A missing node counts as null. That test stands first because yaml-cpp can throw when an invalid
// node is asked for its type. The quoted word "null" is text and not null.
bool yaml_is_null(const YAML::Node& node) {
  if (!node || node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() == kQuotedScalarTag) return false;
  const std::string& text = node.Scalar();
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// A scalar that YAML's core schema reads as text.
std::optional<std::string> yaml_text(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  if (node.Tag() == kQuotedScalarTag) return node.Scalar();
  // Reached for unquoted scalars only: a plain 1, null or true has no text value, while the same
  // characters in quotes were returned above.
  if (yaml_is_null(node) || yaml_unsigned(node)) return std::nullopt;
  const std::string lowered = platform::lower_ascii(node.Scalar());
  if (lowered == "true" || lowered == "false") return std::nullopt;
  return node.Scalar();
}

bool is_blank(std::string_view text) { return platform::trim_space(text).empty(); }

// Tells whether a place can become a map, or be extended as one, without losing a value of the
// user's. A scalar or a list there fails the test.
bool missing_null_or_map(const YAML::Node& node) { return yaml_is_null(node) || node.IsMap(); }

YAML::Node yaml_string(std::string_view text) { return json_to_yaml(json::value(text)); }

std::string without_empty_list_lines(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (differs_from_empty_list(line)) kept += with_line_end(line);
  }
  return kept;
}

// Both markers stand on lines of their own, and the body is made to end in a line feed so that the
// end marker cannot join the last item. restore_harness_block parses this text again and searches
// for the markers together with their line feeds, so the layout here and the removal there must
// agree.
std::string block_text(const YAML::Node& provider_patch, const YAML::Node& model_patch) {
  YAML::Node patches(YAML::NodeType::Sequence);
  patches.push_back(provider_patch);
  patches.push_back(model_patch);
  std::string body = write_yaml(patches);
  if (!body.ends_with('\n')) body += '\n';
  return std::string(kHarnessBlockBegin) + "\n" + body + std::string(kHarnessBlockEnd) + "\n";
}

// Takes copies of the two elements the gateway needs to change, or fresh ones where the file has
// none, edits the copies and appends them behind the user's items. As the last element with an id
// counts, the copies apply while the originals remain in the file for the restore.
std::expected<json::object, std::string> profile_entry(const std::filesystem::path& path,
                                                       const json::object& provider) {
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  const bool existed = read->has_value();
  const std::string before = existed ? **read : std::string();
  // Blank text would parse to null and fail the list test, so a missing or empty file is read as
  // an empty list.
  auto document = parse_yaml_config(is_blank(before) ? std::string_view("[]") : std::string_view(before));
  if (!document) return std::unexpected(document.error());
  if (!document->IsSequence()) return std::unexpected(std::string(msg::kHarnessNotPatchList));

  // The last element with each id wins; the file's own elements stay untouched.
  std::optional<YAML::Node> found_provider;
  std::optional<YAML::Node> found_model;
  for (const YAML::Node& element : *document) {
    if (!element.IsMap()) continue;
    auto id = yaml_text(element["id"]);
    // emplace makes a new handle each time. Plain assignment to a YAML::Node that is already set
    // would redirect the earlier element inside the document.
    if (id == "llm-pi-ai") found_provider.emplace(element);
    if (id == "agent-default-model") found_model.emplace(element);
  }
  // Copies of a YAML::Node share their data, so a deep clone is needed to keep the edits below out
  // of the parsed document.
  YAML::Node provider_patch =
      found_provider ? YAML::Clone(*found_provider)
                     : json_to_yaml(json::object{
                           {"id", "llm-pi-ai"}, {"name", "@deepseek-ai/dsh-llm-pi-ai"}, {"config", json::object{}}});
  YAML::Node model_patch = found_model ? YAML::Clone(*found_model)
                                       : json_to_yaml(json::object{{"id", "agent-default-model"}, {"config", json::object{}}});

  const auto shape_error = [] { return std::unexpected(std::string(msg::kHarnessModelShape)); };
  // All shapes are checked before the first edit, so a "config" or "providers" that holds a scalar
  // or a list ends in an error instead of being overwritten by a map.
  if (!provider_patch.IsMap() || !model_patch.IsMap()) return shape_error();
  if (!missing_null_or_map(provider_patch["config"]) || !missing_null_or_map(model_patch["config"])) {
    return shape_error();
  }
  if (provider_patch["config"].IsMap() && !missing_null_or_map(provider_patch["config"]["providers"])) {
    return shape_error();
  }

  if (!provider_patch["config"].IsMap()) provider_patch["config"] = YAML::Node(YAML::NodeType::Map);
  if (!provider_patch["config"]["providers"].IsMap()) {
    provider_patch["config"]["providers"] = YAML::Node(YAML::NodeType::Map);
  }
  // Only the entry under the gateway's own id is replaced; other providers copied from the user's
  // element stay in the copy.
  provider_patch["config"]["providers"][std::string(kHarnessProviderId)] = json_to_yaml(provider);

  if (!model_patch["config"].IsMap()) model_patch["config"] = YAML::Node(YAML::NodeType::Map);
  model_patch["config"]["provider"] = yaml_string(kHarnessProviderId);
  model_patch["config"]["model"] = yaml_string(kHarnessModelId);
  // The setting goes from the copy alone; the user's original element, still in the file, keeps
  // it.
  if (model_patch["config"]["reasoningEffort"]) model_patch["config"].remove("reasoningEffort");

  std::string block = block_text(provider_patch, model_patch);
  // A text that already carries the begin marker is refused. A second block would otherwise be
  // stacked on the first, and "before" would record managed text as the user's own.
  if (before.find(kHarnessBlockBegin) != std::string::npos) {
    return std::unexpected(std::string(msg::kHarnessAlreadyManaged));
  }
  // An empty list is usually written as "[]", and block items cannot follow that in the same list,
  // so such lines are dropped and the file's other lines kept.
  std::string content = document->size() > 0 ? before : without_empty_list_lines(before);
  if (!content.empty() && !content.ends_with('\n')) content += '\n';
  content += block;
  if (auto reread = parse_yaml_config(content); !reread) return std::unexpected(reread.error());

  return json::object{{"file", path.string()}, {"before", before},     {"beforeExisted", existed},
                      {"content", content},    {"yamlBlock", true},    {"block", block}};
}

// Every match of `pattern` in `text`.
int count_matches(std::string_view text, const RE2& pattern) {
  int count = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t position = 0;
  while (position <= text.size() &&
         pattern.Match(input, position, input.size(), RE2::UNANCHORED, &match, 1)) {
    ++count;
    std::size_t end = static_cast<std::size_t>(match.data() - input.data()) + match.size();
    // An empty match moves on by one character, since otherwise the same position would match
    // again without end.
    position = match.empty() ? end + 1 : end;
  }
  return count;
}

// The regular expressions below spell the variable's name out, so changing kGatewayKeyVariable
// means changing them as well.
const std::string kKeyLine = std::string(kGatewayKeyVariable) + ": " + std::string(kPlaceholderKey);

}  // namespace

// The model is offered under a fixed id, with the real model name as its display name, so profile
// files refer to kHarnessModelId whichever model is routed. A limit that is missing or zero in the
// catalog is left out, not written as zero.
json::object harness_provider_object(const HarnessInputs& inputs) {
  json::object model{{"id", kHarnessModelId}, {"name", inputs.model}};
  if (auto window = core::as_unsigned(inputs.catalog_entry.if_contains("contextWindow")); window && *window != 0) {
    model["contextWindow"] = *window;
  }
  if (auto output = core::as_unsigned(inputs.catalog_entry.if_contains("maxOutputTokens")); output && *output != 0) {
    model["maxTokens"] = *output;
  }
  // Only the two listed kinds pass: text, audio and image become text and image, while audio alone
  // leaves nothing and falls back to text.
  json::array input;
  if (const json::array* modalities = core::as_array(inputs.catalog_entry.if_contains("inputModalities"))) {
    for (const json::value& modality : *modalities) {
      if (modality == "text" || modality == "image") input.push_back(modality);
    }
  }
  if (input.empty()) input.emplace_back("text");
  model["input"] = std::move(input);

  std::string base = inputs.entry_address;
  if (inputs.protocol == "anthropic-messages" && base.ends_with("/v1")) base.resize(base.size() - 3);
  return json::object{{"displayName", "Qel Vask"},  {"apiKeyEnv", kGatewayKeyVariable}, {"api", inputs.protocol},
                      {"baseURL", base},            {"models", json::array{std::move(model)}}};
}

// Changes or adds one line by pattern, chosen from four cases: the key exists, "refs:" opens a
// block, "refs: {}" is empty, or there is no "refs" yet. The result is parsed again at the end,
// because a line pattern cannot know which mapping it has hit.
std::expected<CredentialsEdit, std::string> edit_harness_credentials(std::string_view text) {
  const bool blank = is_blank(text);
  auto document = parse_yaml_config(blank ? std::string_view("{}") : text);
  if (!document) return std::unexpected(document.error());
  if (!document->IsMap()) return std::unexpected(std::string(msg::kHarnessCredentialsShape));
  auto version = yaml_unsigned((*document)["version"]);
  // "version: 2" fails here. A file with content but no version, or with a quoted "1", has no
  // readable number and fails on the next line; only a blank file may lack one.
  if (version && *version != 1) return std::unexpected(std::string(msg::kHarnessCredentialsShape));
  if (!blank && !version) return std::unexpected(std::string(msg::kHarnessCredentialsVersion));

  const YAML::Node refs = (*document)["refs"];
  std::optional<std::string> before_key;
  if (refs && refs.IsMap()) before_key = yaml_text(refs[std::string(kGatewayKeyVariable)]);

  // A blank file starts from this skeleton, whose "refs:" line is then found by refs_line below,
  // so it needs no case of its own.
  std::string content = blank ? std::string("version: 1\nrefs:\n") : std::string(text);
  static const RE2 key_line(R"((?m)^([ \t]+)QEL_VASK_GATEWAY_KEY:[^\r\n]*)");
  static const RE2 refs_line(R"((?m)^refs:[ \t]*(?:#[^\r\n]*)?\r?$)");
  static const RE2 empty_refs_line(R"((?m)^(refs:[ \t]*)\{\}([ \t]*(?:#[^\r\n]*)?)(\r?)$)");

  re2::StringPiece first;
  if (before_key) {
    // Exactly one line must match. Zero means the key is written in another form, such as inside
    // braces on the "refs" line, and two would leave open which one belongs to "refs".
    if (count_matches(content, key_line) != 1) return std::unexpected(std::string(msg::kHarnessKeyLineUnsafe));
    RE2::Replace(&content, key_line, "\\1" + kKeyLine);
  } else if (refs_line.Match(content, 0, content.size(), RE2::UNANCHORED, &first, 1)) {
    // The match takes in a carriage return but not the line feed, so the new line slips in as the
    // first entry: "refs:", then the key, then the entries that were there.
    std::size_t end = static_cast<std::size_t>(first.data() - content.data()) + first.size();
    content.insert(end, "\n  " + kKeyLine);
  } else if (refs && refs.IsMap() && refs.size() == 0) {
    if (count_matches(content, empty_refs_line) != 1) return std::unexpected(std::string(msg::kHarnessRefsUnsafe));
    // "refs: {} # note" loses its braces, keeps the note and gets the key on the next line. The
    // third group is the carriage return, repeated so that both lines end alike.
    RE2::Replace(&content, empty_refs_line, "\\1\\2\\3\n  " + kKeyLine + "\\3");
  } else if (yaml_is_null(refs)) {
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    content += "refs:\n  " + kKeyLine + "\n";
  } else {
    // A filled map in braces, such as "refs: {A: x}", ends here, since it has no line after which
    // an entry could be put.
    return std::unexpected(std::string(msg::kHarnessRefsUnsafe));
  }

  auto reread = parse_yaml_config(content);
  if (!reread) return std::unexpected(reread.error());
  const YAML::Node written = (*reread)["refs"];
  // Proves that the key arrived under "refs" with the expected value, and not merely somewhere in
  // the text.
  if (!written.IsMap() || yaml_text(written[std::string(kGatewayKeyVariable)]) != std::string(kPlaceholderKey)) {
    return std::unexpected(std::string(msg::kHarnessKeyNotWritten));
  }
  return CredentialsEdit{std::move(content), std::move(before_key)};
}

// The last path is the credentials file and all before it are profile files, so a single path
// means credentials only. Every profile gets the same provider object.
std::expected<std::vector<json::object>, std::string> render_harness_entries(const HarnessInputs& inputs) {
  std::vector<json::object> entries;
  if (inputs.paths.empty()) return entries;
  const json::object provider = harness_provider_object(inputs);
  for (std::size_t index = 0; index + 1 < inputs.paths.size(); ++index) {
    auto entry = profile_entry(inputs.paths[index], provider);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  const std::filesystem::path& credentials = inputs.paths.back();
  auto read = core::read_regular_file(credentials, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  const bool existed = read->has_value();
  const std::string before = existed ? **read : std::string();
  auto edit = edit_harness_credentials(before);
  if (!edit) return std::unexpected(edit.error());
  // "beforeKey" is null when no text value stood under the key. restore_harness_credentials uses
  // this to choose between deleting the line and writing the old value back.
  entries.push_back(json::object{{"file", credentials.string()},
                                 {"before", before},
                                 {"beforeExisted", existed},
                                 {"content", std::move(edit->content)},
                                 {"yamlMapping", true},
                                 {"beforeKey", edit->before_key ? json::value(*edit->before_key) : json::value()}});
  return entries;
}


namespace {

// One list item of a patch file: its first line starts with "- " in the first
// column, and it runs to the next such line or to the end of the text.
struct ListItem {
  std::size_t start = 0;
  std::size_t end = 0;
  YAML::Node value;
};

// For "- id: a", "  config: 1", "- id: b" on three lines the starts are 0 and 20. Indented dashes
// belong to nested lists and are passed over, and text ahead of the first start belongs to no
// item.
std::vector<std::size_t> item_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t line = 0;
  while (line < text.size()) {
    if (text.substr(line).starts_with("- ")) starts.push_back(line);
    std::size_t next = text.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return starts;
}

// The comment lines of a removed item, except the marker lines of the managed block.
std::string kept_comment_lines(std::string_view item) {
  // An item's range runs up to the next item, so comments the user wrote after a managed item fall
  // inside it and would be lost with it.
  std::string kept;
  while (!item.empty()) {
    std::size_t end = item.find('\n');
    std::string_view line = end == std::string_view::npos ? item : item.substr(0, end + 1);
    item.remove_prefix(line.size());
    std::string_view trimmed = platform::trim_space(line);
    if (trimmed.starts_with('#') && line.find("Qel Vask managed models") == std::string_view::npos) kept += line;
  }
  return kept;
}

// The search resumes where the piece was cut, so neighbouring copies are found too. The piece must
// not be empty, or the loop would not end.
void erase_all(std::string& text, std::string_view piece) {
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

bool holds_list_content(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = platform::trim_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && !line.starts_with('#')) return true;
  }
  return false;
}

// Two items without an id do not match each other; the ids are compared as parsed values, so their
// layout is of no account.
bool same_id(const YAML::Node& a, const YAML::Node& b) {
  if (!a.IsMap() || !b.IsMap()) return false;
  const YAML::Node left = a["id"];
  const YAML::Node right = b["id"];
  return left && right && yaml_values_equal(left, right);
}

}  // namespace

// Cuts the current text into items, pairs each element of the recorded block with one of them and
// removes those. Items the user added since the takeover stay, while a managed item that is gone
// or altered stops the restore before any text is changed.
std::expected<std::string, std::string> restore_harness_block(std::string_view current, std::string_view before,
                                                              std::string_view block) {
  // A text already equal to the old one is a success, even if the recorded block is damaged, so a
  // restore can be repeated.
  if (current == before) return std::string(current);
  if (block.empty()) return std::unexpected(std::string(msg::kHarnessEvidenceDamaged));
  auto managed = parse_yaml_config(block);
  if (!managed) return std::unexpected(managed.error());

  std::vector<ListItem> items;
  const std::vector<std::size_t> starts = item_starts(current);
  for (std::size_t index = 0; index < starts.size(); ++index) {
    ListItem item{starts[index], index + 1 < starts.size() ? starts[index + 1] : current.size(), {}};
    auto parsed = parse_yaml_config(current.substr(item.start, item.end - item.start));
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->IsSequence() || parsed->size() == 0) return std::unexpected(std::string(msg::kHarnessNotItemList));
    item.value = (*parsed)[0];
    items.push_back(std::move(item));
  }
  if (!managed->IsSequence()) return std::unexpected(std::string(msg::kHarnessEvidenceDamaged));

  // The takeover appends its block after the user's items, and may have copied a
  // user item with the same id into it: the managed item is the last one with that id.
  std::vector<std::size_t> marked;
  for (const YAML::Node& element : *managed) {
    std::optional<std::size_t> found;
    for (std::size_t index = items.size(); index-- > 0;) {
      // An item already paired is skipped, so two managed elements cannot claim the same one.
      if (std::find(marked.begin(), marked.end(), index) != marked.end()) continue;
      if (same_id(items[index].value, element)) {
        found = index;
        break;
      }
    }
    if (!found) return std::unexpected(std::string(msg::kHarnessItemRemoved));
    if (!yaml_values_equal(items[*found].value, element)) return std::unexpected(std::string(msg::kHarnessItemChanged));
    marked.push_back(*found);
  }
  std::sort(marked.begin(), marked.end());

  std::string text(current);
  // Works from the last item to the first, because the offsets were taken from the unedited text:
  // cutting 20 to 50 first leaves an item at 0 to 20 where it was.
  for (auto index = marked.rbegin(); index != marked.rend(); ++index) {
    const ListItem& item = items[*index];
    text.replace(item.start, item.end - item.start, kept_comment_lines(current.substr(item.start, item.end - item.start)));
  }
  // The begin marker stands ahead of the first managed item, in the range of the user's item
  // before it or of none, so removing the managed items does not reach it.
  erase_all(text, std::string(kHarnessBlockBegin) + "\n");
  erase_all(text, std::string(kHarnessBlockEnd) + "\n");
  // With only comments or blank lines left the text would no longer parse as a list, so an
  // explicit empty one is added. A file the takeover created thus comes back as "[]".
  if (!holds_list_content(text)) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += "[]\n";
  }
  return text;
}

std::expected<std::string, std::string> restore_harness_credentials(std::string_view current,
                                                                    const std::optional<std::string>& before_key) {
  auto document = parse_yaml_config(current);
  if (!document) return std::unexpected(document.error());
  std::optional<std::string> present;
  if (document->IsMap()) {
    const YAML::Node refs = (*document)["refs"];
    if (refs && refs.IsMap()) present = yaml_text(refs[std::string(kGatewayKeyVariable)]);
  }
  // If the old state is already there, including no key then and none now, nothing is changed. Any
  // other value than the placeholder was put there since, and is refused, not overwritten.
  if (present == before_key) return std::string(current);
  if (present != std::string(kPlaceholderKey)) return std::unexpected(std::string(msg::kHarnessKeyChanged));

  // Unlike the pattern used for editing, this one takes in the line ending, so an empty
  // replacement removes the line without leaving a blank one.
  static const RE2 key_line(R"((?m)^([ \t]+)QEL_VASK_GATEWAY_KEY:[^\r\n]*(?:\r?\n|$))");
  std::string text(current);
  if (count_matches(text, key_line) != 1) return std::unexpected(std::string(msg::kHarnessKeyLineUnknown));
  re2::StringPiece found[2];
  key_line.Match(text, 0, text.size(), RE2::UNANCHORED, found, 2);
  // The found pieces point into `text`, so the offset and the indentation have to be taken from
  // them before the text is replaced.
  const std::size_t at = static_cast<std::size_t>(found[0].data() - text.data());
  std::string replacement;
  if (before_key) {
    // The old value is written as a JSON string, which is also valid YAML. The quotes keep a key
    // such as 123 or true a text, though the user's own style of quoting is not brought back.
    replacement = std::string(found[1]) + std::string(kGatewayKeyVariable) + ": " +
                  core::write_json(json::value(*before_key)) + "\n";
  }
  text.replace(at, found[0].size(), replacement);

  auto reread = parse_yaml_config(text);
  if (!reread) return std::unexpected(reread.error());
  // Removing the only entry leaves "refs:" with nothing under it, which YAML reads as null.
  // Writing "{}" keeps it a map, and a comment on that line stays behind the braces.
  if (reread->IsMap() && yaml_is_null((*reread)["refs"])) {
    static const RE2 refs_line(R"((?m)^refs:[ \t]*(#[^\r\n]*)?\r?$)");
    RE2::Replace(&text, refs_line, "refs: {} \\1");
  }
  return text;
}

}  // namespace qv::clients
