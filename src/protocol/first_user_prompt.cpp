/*
 * Searches a request body for the first text with the role "user", trying "input", then
 * "messages", then "contents". An "input" that is a string or an array settles the search, as does
 * a "messages" array, even when nothing is found there; a value of another type falls through to
 * the next key. Results are views into the body or into the caller's buffer, so both must outlive
 * the view.
 */
#include "protocol/first_user_prompt.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

// A plain string is returned in place, without a copy. Parts are joined by line breaks into `out`,
// which is cleared first because the caller reuses it from item to item: texts "a" and "b" with an
// image between them give "a\nb".
std::string_view content_text(const json::value& content, std::string& out) {
  if (content.is_string()) return content.get_string();
  out.clear();
  bool first = true;
  if (const json::array* parts = content.if_array()) {
    for (const json::value& part : *parts) {
      const json::object* object = part.if_object();
      if (object == nullptr) continue;
      const json::value* text = object->if_contains("text");
      if (text == nullptr || !text->is_string()) continue;
      std::string type = core::json_str(part, "type");
      // A part with an empty type still counts, as it has a string "text".
      if (!type.empty() && type != "text" && type != "input_text" && type != "output_text") continue;
      if (!first) out += "\n";
      out += text->as_string();
      first = false;
    }
  }
  return out;
}

bool injected_block(std::string_view text) {
  std::string_view rest = platform::trim_space_start(text);
  if (rest.empty()) return true;  // empty or white space only
  if (rest.starts_with("<environment_context>") || rest.starts_with("<external_codex_apps_open_page>") ||
      rest.starts_with("<codex_apps_")) {
    return true;
  }
  return rest.starts_with("# AGENTS.md instructions for ") && rest.find("<INSTRUCTIONS>") != std::string_view::npos &&
         rest.find("</INSTRUCTIONS>") != std::string_view::npos;
}

}  // namespace

std::string first_user_prompt(const json::value& body) {
  std::string joined;
  const std::string_view prompt = first_user_prompt_view(body, joined);
  // Equal pointers mean the text was joined, so the buffer is moved instead of copied. A skipped
  // block may still lie in `joined`, but an empty result has a null pointer, does not match and
  // gives an empty string.
  return prompt.data() == joined.data() ? std::move(joined) : std::string(prompt);
}

std::string_view first_user_prompt_view(const json::value& body, std::string& joined) {
  const json::object* object = body.if_object();
  if (object == nullptr) return {};
  if (const json::value* input = object->if_contains("input")) {
    if (input->is_string()) return input->get_string();
    if (const json::array* items = input->if_array()) {
      for (const json::value& item : *items) {
        // The role test has to precede as_object, which throws on a value that is not an object.
        if (core::json_str(item, "role") != "user") continue;
        const json::value* content = item.as_object().if_contains("content");
        if (content == nullptr) continue;
        const std::string_view text = content_text(*content, joined);
        if (!injected_block(text)) return text;
      }
      return {};
    }
  }
  if (const json::value* messages = object->if_contains("messages"); messages && messages->is_array()) {
    for (const json::value& message : messages->as_array()) {
      if (core::json_str(message, "role") != "user") continue;
      const json::value* content = message.as_object().if_contains("content");
      // The first user message decides here, even if its text is empty; the test for injected
      // blocks applies to "input" arrays alone.
      return content ? content_text(*content, joined) : std::string_view();
    }
    return {};
  }
  if (const json::value* contents = object->if_contains("contents"); contents && contents->is_array()) {
    for (const json::value& element : contents->as_array()) {
      if (core::json_str(element, "role") != "user") continue;
      // Gemini texts are gathered in the buffer even when there is a single part, so this view
      // does not point into the body.
      std::string& out = joined;
      out.clear();
      bool first = true;
      if (const json::value* parts = element.as_object().if_contains("parts"); parts && parts->is_array()) {
        for (const json::value& part : parts->as_array()) {
          const json::object* part_object = part.if_object();
          const json::value* text = part_object ? part_object->if_contains("text") : nullptr;
          if (text == nullptr || !text->is_string()) continue;
          if (!first) out += "\n";
          out += text->as_string();
          first = false;
        }
      }
      return out;
    }
  }
  return {};
}

}  // namespace qv::protocol
