/*
 * Decides from a catalog entry alone whether a model belongs in a client's list. Retirement is
 * read from a flag and a status, while the chat test weighs several hints in a fixed order: the
 * name, the declared kind, the task types, the output kinds and last a name pattern. Spellings are
 * normalised before they are compared, so the tables hold only lower-case forms. An entry that
 * gives no hint counts as a current chat model.
 */
#include "catalog/model_filters.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "catalog/builtin_tables.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

constexpr std::array<std::string_view, 4> kRetiredStatuses{"shutdown", "retired", "discontinued", "offline"};

constexpr std::array<std::string_view, 10> kNonChatKinds{"image",  "video",     "embedding", "embeddings", "rerank",
                                                         "reranking", "speech", "audio",     "3d",         "translation"};

// Written in the form task_type_form produces, lower-case letters and digits only. A new entry
// with a hyphen or a capital would never match.
constexpr std::array<std::string_view, 22> kNonChatTaskTypes{
    "textembedding",  "imageembedding",  "multimodalembedding", "embedding",        "embeddings",
    "rerank",         "reranking",       "texttoimage",         "imagetoimage",     "imagegeneration",
    "texttovideo",    "imagetovideo",    "multimodaltovideo",   "videogeneration",  "videoextension",
    "videoediting",   "imageto3d",       "textto3d",            "texttospeech",     "speechsynthesis",
    "transcription",  "speechtotext"};

// The model's own name: the last path segment of the trimmed id, ASCII lower-cased.
std::string model_name(const json::value& entry) {
  // An id of " Vendor/Text-Model " gives "text-model"; without a slash the whole trimmed id is the
  // name.
  const std::string id = core::json_str(entry, "id");
  std::string_view name = platform::trim_space(id);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return platform::lower_ascii(name);
}

bool is_translation_name(std::string_view name) {
  constexpr std::string_view kTranslation = "doubao-seed-translation";
  // The hyphen keeps the match to the family: the bare name and "doubao-seed-translation-x" pass,
  // "doubao-seed-translations" does not.
  return name == kTranslation || (name.starts_with(kTranslation) && name.substr(kTranslation.size()).starts_with('-'));
}

// Makes spellings of one task equal: "Text-to-Image", "text_to_image" and "TEXT TO IMAGE" all
// become "texttoimage".
std::string task_type_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    const char lowered = platform::lower_ascii(c);
    if ((lowered >= 'a' && lowered <= 'z') || (lowered >= '0' && lowered <= '9')) out.push_back(lowered);
  }
  return out;
}

// Whether the task types decide the question: true when every one is a non-chat
// task, false when one is a chat task, nothing when there are none.
std::optional<bool> task_types_non_chat(const json::value& entry) {
  const json::array* types = core::as_array(core::member(entry, "taskTypes"));
  if (types == nullptr) return std::nullopt;
  bool any = false;
  bool all_non_chat = true;
  for (const json::value& type : *types) {
    // An element that is not text is passed over, so a list of such elements alone counts as
    // having no task types.
    if (!type.is_string()) continue;
    const std::string form = task_type_form(type.get_string());
    // Punctuation alone names no task.
    if (form.empty()) continue;
    any = true;
    // One task outside the table is enough to make the answer false: "embedding" beside "chat"
    // leaves a chat model.
    if (!is_one_of(form, kNonChatTaskTypes)) all_non_chat = false;
  }
  if (!any) return std::nullopt;
  return all_non_chat;
}

// True when the entry names its output kinds and text is not among them.
bool lacks_text_output(const json::value& entry) {
  const json::array* outputs = core::as_array(core::member(entry, "outputModalities"));
  // The nested list is read only when the entry has no array of its own; an empty array at the top
  // is not replaced by it.
  if (outputs == nullptr) outputs = core::as_array(core::at_path(entry, {"providerCapabilities", "outputModalities"}));
  // An empty list says nothing about the outputs, so it must not rule the model out.
  if (outputs == nullptr || outputs->empty()) return false;
  return std::none_of(outputs->begin(), outputs->end(), [](const json::value& kind) {
    return kind.is_string() && platform::lower_ascii(kind.get_string()) == "text";
  });
}

}  // namespace

bool is_retired_model(const json::value& entry) {
  if (core::is_true(core::member(entry, "runtimeRetired"))) return true;
  auto status = core::as_string(core::member(entry, "lifecycleStatus"));
  // The status must equal a listed word apart from case: "Offline" counts, "offline soon" does
  // not.
  return status && is_one_of(platform::lower_ascii(*status), kRetiredStatuses);
}

bool is_non_chat_model(const json::value& entry) {
  const std::string name = model_name(entry);
  if (is_translation_name(name)) return true;
  if (is_one_of(platform::lower_ascii(core::json_str(entry, "modelKind")), kNonChatKinds)) return true;
  const std::optional<bool> tasks_non_chat = task_types_non_chat(entry);
  if (tasks_non_chat == true) return true;
  // Stands before the chat-task answer, so a model with a chat task whose outputs are only "image"
  // is still left out.
  if (lacks_text_output(entry)) return true;
  // A declared chat task outranks the name pattern below, which would otherwise drop a chat model
  // for a word in its name.
  if (tasks_non_chat == false) return false;
  // Reached only when no task types were given. The first name is compared whole; the pattern may
  // match just a part of the name.
  return name == "qwen-vl-ocr" || re2::RE2::PartialMatch(name, non_chat_model_pattern());
}

bool cursor_model_offered(const boost::json::value& element) {
  // Only a real boolean counts, so a missing member or one of another type never excludes the
  // model.
  const auto flag = [&](std::string_view key, bool wanted) {
    const boost::json::value* value = core::member(element, key);
    return value != nullptr && value->is_bool() && value->get_bool() == wanted;
  };
  if (flag("isHidden", true) || flag("isChatOnly", true) || flag("onlySupportsCmdK", true) ||
      flag("supportsAgent", false)) {
    return false;
  }
  return core::as_string(core::member(element, "name")).has_value();
}

}  // namespace qv::catalog
