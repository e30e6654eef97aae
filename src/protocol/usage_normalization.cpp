/*
 * Reduces the many shapes in which providers report token usage to one set of counts, and names
 * what is missing, defaulted, derived or contradictory. normalize_usage first gathers each count
 * from its synonyms, then decides whether input includes the cache, and from there settles cache
 * counts, lifetimes and totals. The order matters, since each step fills gaps that the next one
 * reads. An empty Count means unknown and passes through the arithmetic as unknown, so that it
 * never turns into a zero by accident. The remaining functions choose the request body to go with
 * the usage, or find the usage in a list of events.
 */
#include "protocol/usage_normalization.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/json_access.hpp"
#include "protocol/input_items.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

using Count = std::optional<std::uint64_t>;

using core::kCountLimit;

Count count_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    std::string_view text = trim_unicode_space(value->get_string());
    if (text.empty()) return std::nullopt;
    // Only plain digits pass, so " 12 " gives 12 while "-1", "1.5" and "12k" give nothing.
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars reports a number too large for 64 bits through ec; smaller ones must still lie
    // below kCountLimit.
    if (ec != std::errc() || end != text.data() + text.size() || number >= kCountLimit) return std::nullopt;
    return number;
  }
  return core::as_count(value);
}

// Providers fill several synonyms, some with a zero placeholder: the first
// non-zero valid one wins, zero only when every valid one is zero.
Count pick_usage_count(std::initializer_list<const json::value*> candidates) {
  Count result;
  for (const json::value* candidate : candidates) {
    Count count = count_of(candidate);
    if (!count) continue;
    if (*count != 0) return count;
    // Remembers a valid zero but keeps looking. Candidates 0 and 7 give 7, 0 and an unreadable one
    // give 0, and without a valid one the result stays empty.
    result = 0;
  }
  return result;
}

// An unknown operand makes the sum unknown, and so does a sum that reaches kCountLimit.
Count add(Count a, Count b) {
  if (!a || !b || *a >= kCountLimit || *b >= kCountLimit || *a + *b >= kCountLimit) return std::nullopt;
  return *a + *b;
}

Count subtract(Count a, Count b) {
  // A difference below zero is unknown, since unsigned 5 - 8 would wrap to a huge count.
  if (!a || !b || *b > *a) return std::nullopt;
  return *a - *b;
}

// A value that is there but unreadable counts as present. This keeps the defaults in
// normalize_usage from turning a malformed count into zero.
bool present(const json::value* value) { return value != nullptr && !value->is_null(); }

bool any_present(std::initializer_list<const json::value*> values) {
  for (const json::value* value : values) {
    if (present(value)) return true;
  }
  return false;
}

// Skips nulls and other non-objects, so an empty synonym does not hide a filled one behind it.
const json::value* first_object(std::initializer_list<const json::value*> values) {
  for (const json::value* value : values) {
    if (value != nullptr && value->is_object()) return value;
  }
  return nullptr;
}

json::value count_value(Count count) {
  // An unknown count is written as JSON null, which keeps it apart from a reported 0.
  if (!count) return nullptr;
  return static_cast<std::int64_t>(*count);
}

// Each of the three protocols is known under two names; the comparison is exact and
// case-sensitive.
bool is_anthropic(std::string_view protocol) { return protocol == "messages" || protocol == "anthropic-messages"; }
bool is_chat(std::string_view protocol) {
  return protocol == "chat-completions" || protocol == "openai-chat-completions";
}
bool is_responses(std::string_view protocol) { return protocol == "responses" || protocol == "openai-responses"; }

constexpr std::string_view kCacheWriteKeys[] = {
    "cache_write_tokens", "cache_creation_tokens", "cache_creation_input_tokens", "cacheCreationTokens",
    "cache_creation", "cache_write_5m_tokens", "cache_write_1h_tokens", "claude_cache_creation_5_m_tokens",
    "claude_cache_creation_1_h_tokens"};

bool has_cache_write_key(const json::value* object) {
  if (object == nullptr || !object->is_object()) return false;
  for (std::string_view key : kCacheWriteKeys) {
    // The key alone is enough, whatever its value, because an item that mentions cache writes at
    // all cannot prove that there were none.
    if (object->get_object().contains(key)) return true;
  }
  return false;
}

// Some gateways in front of the Responses API itemise billing per request in
// "x_details"; when those items account exactly for the reported counts and none
// mentions a cache write, the answer had no cache write.
bool billing_details_confirm(const json::value& usage, std::uint64_t input, std::uint64_t output,
                             std::uint64_t cache_read) {
  const json::value* details = member(usage, "x_details");
  if (details == nullptr || !details->is_array() || details->get_array().empty()) return false;
  // The sums start at a known 0, because add() gives nothing once either side is unknown.
  Count input_sum = 0, output_sum = 0, cached_sum = 0;
  for (const json::value& element : details->get_array()) {
    if (core::json_str(element, "x_billing_type") != "response_api") return false;
    const json::value* prompt_details = member(element, "prompt_tokens_details");
    Count element_input = core::as_count(member(element, "input_tokens"));
    Count element_output = core::as_count(member(element, "output_tokens"));
    Count element_cached = core::as_count(member(prompt_details, "cached_tokens"));
    // One item with an unreadable count spoils the proof, as the sums could no longer account for
    // everything.
    if (!element_input || !element_output || !element_cached) return false;
    if (has_cache_write_key(&element) || has_cache_write_key(prompt_details)) return false;
    input_sum = add(input_sum, element_input);
    output_sum = add(output_sum, element_output);
    cached_sum = add(cached_sum, element_cached);
    if (!input_sum || !output_sum || !cached_sum) return false;
  }
  // Items with input 100 and 50, output 10 and 5, cached 20 and 0 confirm a report of 150, 15 and
  // 20. The loop has already returned if a sum became unknown, so all three can be read here.
  return *input_sum == input && *output_sum == output && *cached_sum == cache_read;
}

// Keeps the names whose flag is set, in the order given.
json::array names_array(std::initializer_list<std::pair<bool, const char*>> flags) {
  json::array names;
  for (auto [set, name] : flags) {
    if (set) names.push_back(json::string(name));
  }
  return names;
}

}  // namespace

bool has_one_hour_cache_ttl(const json::value& value) {
  if (value.is_array()) {
    for (const json::value& element : value.get_array()) {
      if (has_one_hour_cache_ttl(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  // Looks at this object's own cache_control first, then searches all members at any depth, since
  // the marker may sit on a tool, a message or a content block.
  if (core::json_str(member_or_null(value, "cache_control"), "ttl") == "1h") return true;
  for (const auto& entry : value.get_object()) {
    if (has_one_hour_cache_ttl(entry.value())) return true;
  }
  return false;
}

NormalizedUsage normalize_usage(const json::value& holder, std::string_view protocol, const json::value& request_body) {
  const json::value* usage = member(holder, "usage");
  if (usage == nullptr || !usage->is_object()) {
    // Without a usage object only this member is returned; the count members are left out
    // altogether, not set to null.
    return {{"incompleteFields", json::array{"input", "cacheRead", "cacheWrite", "output", "total"}}};
  }
  const json::value* u = usage;
  const json::value* pd = first_object(
      {member(u, "prompt_tokens_details"), member(u, "input_tokens_details"), member(u, "input_token_details")});
  const json::value* cd = first_object(
      {member(u, "completion_tokens_details"), member(u, "output_tokens_details"), member(u, "output_token_details")});
  const json::value* cc = member(u, "cache_creation");

  Count input = pick_usage_count(
      {member(u, "input_tokens"), member(u, "prompt_tokens"), member(u, "input"), member(u, "prompt")});
  Count output = pick_usage_count(
      {member(u, "output_tokens"), member(u, "completion_tokens"), member(u, "output"), member(u, "completion")});
  // The lifetime parts are read apart from the write totals, because a provider may report either
  // form or both.
  Count write5m = pick_usage_count({member(cc, "ephemeral_5m_input_tokens"), member(pd, "cache_write_5m_tokens"),
                                    member(u, "claude_cache_creation_5_m_tokens")});
  Count write1h = pick_usage_count({member(cc, "ephemeral_1h_input_tokens"), member(pd, "cache_write_1h_tokens"),
                                    member(u, "claude_cache_creation_1_h_tokens")});
  // Counts at the top level and in the details object stay separate, so that the style chosen
  // below can decide which one is believed first.
  Count write_top = pick_usage_count({member(u, "cache_creation_input_tokens"), member(u, "cache_creation_tokens"),
                                      member(u, "cacheCreationTokens"), member(cc, "input_tokens"),
                                      member(cc, "tokens")});
  Count write_detail = pick_usage_count({member(pd, "cache_creation_tokens"), member(pd, "cache_creation_input_tokens"),
                                         member(pd, "cache_write_tokens")});
  Count read_detail = pick_usage_count(
      {member(pd, "cached_tokens"), member(pd, "cache_read_tokens"), member(pd, "cache_read_input_tokens")});
  Count read_top = pick_usage_count({member(u, "cache_read_input_tokens"), member(u, "cache_read_tokens"),
                                     member(u, "cacheReadTokens"), member(u, "prompt_cache_hit_tokens"),
                                     member(u, "cached_tokens")});
  Count total = pick_usage_count({member(u, "total_tokens"), member(u, "total")});
  Count reasoning = pick_usage_count({member(u, "reasoning_tokens"), member(cd, "reasoning_tokens"),
                                      member(cd, "reasoning"), member(cd, "thinking_tokens"),
                                      member(u, "thinking_tokens")});

  // Cache write total.
  Count write_total = write_top ? write_top : add(write5m, write1h);

  // Anthropic counts input without the cache; OpenAI includes it.
  const json::object& usage_object = u->get_object();
  // The shape of the usage can mark it as Anthropic style even under another protocol name. This
  // choice decides below whether cache tokens are added to the input or taken out of it.
  bool anthropic = is_anthropic(protocol) || usage_object.contains("cache_creation_input_tokens") ||
                   usage_object.contains("cache_creation_tokens") || (cc != nullptr && cc->is_object());

  // Which of the synonyms is trusted first differs by style.
  Count cache_read, cache_write;
  if (anthropic) {
    // A non-zero top-level count wins, then any detail count, then a top-level zero: 0 at the top
    // with 30 in the details gives 30.
    cache_read = read_top && *read_top != 0 ? read_top : read_detail ? read_detail : read_top;
    // write_total is the top-level count or else the sum of both lifetime parts; a single part
    // leaves it unknown.
    cache_write = write_total && *write_total != 0 ? write_total : write_detail ? write_detail : write_total;
  } else {
    // The same choice with the places swapped: the details object is asked first, the top level
    // second.
    cache_read = read_detail && *read_detail != 0 ? read_detail : read_top ? read_top : read_detail;
    cache_write = write_detail && *write_detail != 0 ? write_detail : write_total ? write_total : write_detail;
  }

  // A provider that never mentions a cache category did not use it.
  bool provider_defaults = (is_chat(protocol) || is_anthropic(protocol)) && (input || output);
  // Silence about cache writes is not enough for a Responses answer; its billing items must add up
  // as well. A missing cache read gets no default there at all.
  bool confirmed_no_write = !provider_defaults && is_responses(protocol) && input && output && cache_read &&
                            billing_details_confirm(*u, *input, *output, *cache_read);
  bool default_read = false, default_write = false;
  // Zero is filled in only when none of the synonyms holds a value. An unreadable one leaves the
  // count unknown, and it is then listed as incomplete.
  if (provider_defaults && !cache_read &&
      !any_present({member(pd, "cached_tokens"), member(pd, "cache_read_tokens"), member(pd, "cache_read_input_tokens"),
                    member(u, "cache_read_input_tokens"), member(u, "cache_read_tokens"), member(u, "cacheReadTokens"),
                    member(u, "prompt_cache_hit_tokens"), member(u, "cached_tokens")})) {
    cache_read = 0;
    default_read = true;
  }
  // The lifetime parts are in this list too: a lone five-minute part leaves cache_write unknown,
  // yet it shows that something was written, so zero would be wrong.
  if ((provider_defaults || confirmed_no_write) && !cache_write &&
      !any_present({member(u, "cache_creation_input_tokens"), member(u, "cache_creation_tokens"),
                    member(u, "cacheCreationTokens"), member(cc, "input_tokens"), member(cc, "tokens"),
                    member(pd, "cache_creation_tokens"), member(pd, "cache_creation_input_tokens"),
                    member(pd, "cache_write_tokens"), member(cc, "ephemeral_5m_input_tokens"),
                    member(cc, "ephemeral_1h_input_tokens"), member(pd, "cache_write_5m_tokens"),
                    member(pd, "cache_write_1h_tokens"), member(u, "claude_cache_creation_5_m_tokens"),
                    member(u, "claude_cache_creation_1_h_tokens")})) {
    cache_write = 0;
    default_write = true;
  }

  // Lifetime split of the cache write.
  bool derived_ttl = false;
  if (cache_write) {
    // The missing part is the rest of the total: 100 written with 30 for one hour leaves 70 for
    // five minutes. A part larger than the total derives nothing.
    if (!write5m && write1h && *write1h <= *cache_write) write5m = *cache_write - *write1h;
    if (!write1h && write5m && *write5m <= *cache_write) write1h = *cache_write - *write5m;
    // Needs the request body as an object; normalize_usage_default passes null, so there the split
    // stays unknown.
    if (anthropic && *cache_write != 0 && !write5m && !write1h && request_body.is_object() &&
        !has_one_hour_cache_ttl(request_body)) {
      // A request that asked for no one-hour lifetime wrote everything with the default five minutes.
      write5m = *cache_write;
      write1h = 0;
      derived_ttl = true;
    }
  }

  // Counts the provider left out, recovered from its total.
  Count cache_sum = add(cache_read ? cache_read : Count(0), cache_write ? cache_write : Count(0));
  bool derived_input = false, derived_output = false;
  // Both cache counts must be known, by report or by default; otherwise the remainder could
  // silently contain cache tokens.
  if (total && cache_read && cache_write && cache_sum) {
    // In the OpenAI style the input already contains the cache, so nothing more is taken off the
    // total.
    Count cache_in_total = anthropic ? cache_sum : Count(0);
    if (output && !input &&
        !any_present(
            {member(u, "input_tokens"), member(u, "prompt_tokens"), member(u, "input"), member(u, "prompt")})) {
      // Anthropic style: total 180, output 30, cache read 40 and write 10 give input 180 - 30 - 50
      // = 100. In the OpenAI style the same total and output give 150.
      input = subtract(subtract(total, output), cache_in_total);
      // Parts that exceed the total leave the count unknown, and it is then not listed as derived.
      derived_input = input.has_value();
    } else if (input && !output &&
               !any_present({member(u, "output_tokens"), member(u, "completion_tokens"), member(u, "output"),
                             member(u, "completion")})) {
      // The mirror case: total 180, input 100 and cache 50 leave output 30.
      output = subtract(subtract(total, input), cache_in_total);
      derived_output = output.has_value();
    }
  }

  // Anthropic reports input without the cache, OpenAI with it; derive the other form.
  Count input_uncached, input_total;
  // With cache read 40 and write 10, an Anthropic input of 100 gives a total input of 150, and an
  // OpenAI input of 150 gives 100 uncached. An unknown cache count enters cache_sum as 0 but is
  // still listed as incomplete.
  if (anthropic) {
    input_uncached = input;
    input_total = add(input, cache_sum);
  } else {
    input_total = input;
    input_uncached = subtract(input, cache_sum);
  }
  // A reported total is kept as it is, even if it differs from the sum of the parts.
  Count total_tokens = total ? total : add(input_total, output);

  NormalizedUsage result;
  result["inputTokens"] = count_value(input);
  result["inputUncachedTokens"] = count_value(input_uncached);
  result["inputTotalTokens"] = count_value(input_total);
  result["outputTokens"] = count_value(output);
  result["cacheReadTokens"] = count_value(cache_read);
  result["cacheCreationTokens"] = count_value(cache_write);
  result["cacheCreation5mTokens"] = count_value(write5m);
  result["cacheCreation1hTokens"] = count_value(write1h);
  result["reasoningTokens"] = count_value(reasoning);
  result["totalTokens"] = count_value(total_tokens);
  result["inputIncludesCache"] = !anthropic;
  // Input is judged by its uncached form, so an OpenAI input of 10 with 40 cached tokens is listed
  // here although inputTokens holds 10.
  result["incompleteFields"] = names_array({{!input_uncached, "input"},
                                            {!cache_read, "cacheRead"},
                                            {!cache_write, "cacheWrite"},
                                            {!output, "output"},
                                            {!total_tokens, "total"}});
  json::array defaults = names_array({{default_read, "cacheRead"}, {default_write, "cacheWrite"}});
  // This member and the derived and invalid lists are written only when they have something to
  // name.
  if (!defaults.empty()) result["optionalDefaults"] = std::move(defaults);
  json::array derived =
      names_array({{derived_ttl, "cacheWriteTtl"}, {derived_input, "input"}, {derived_output, "output"}});
  if (!derived.empty()) result["derivedFields"] = std::move(derived);
  // Reported lifetime parts that contradict the reported total.
  if (cache_write && write5m && write1h) {
    Count parts = add(write5m, write1h);
    // A total of 100 with parts of 80 and 30 is flagged, since 80 + 30 = 110. The three counts
    // stay in the result as reported.
    if (!parts || *parts != *cache_write) result["invalidFields"] = json::array{"cacheWriteTtl"};
  }
  return result;
}

NormalizedUsage normalize_usage_default(const json::value& holder, std::string_view protocol) {
  // The null body switches off only the lifetime guess; all other counts come out as with a
  // request.
  return normalize_usage(holder, protocol, json::value());
}

NormalizedUsage trace_record_usage(const json::value& holder, std::string_view protocol, const json::value& record) {
  const json::value* upstream_body = member(member_or_null(record, "upstream"), "requestBody");
  // The body recorded under upstream is preferred, and the one under request is the fallback.
  // Either serves only to look for a one-hour lifetime.
  if (upstream_body != nullptr && upstream_body->is_object()) return normalize_usage(holder, protocol, *upstream_body);
  return normalize_usage(holder, protocol, member_or_null(member_or_null(record, "request"), "body"));
}

std::optional<json::object> last_event_usage(const json::array& events) {
  // Searches from the end, so the latest event with a usage object wins; usage from different
  // events is not merged.
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    const json::value& parsed = member_or_null(*event, "json");
    // Within one event, usage nested in "response" goes before a top-level one.
    const json::value* usage = member(member_or_null(parsed, "response"), "usage");
    if (usage != nullptr && usage->is_object()) return usage->get_object();
    usage = member(parsed, "usage");
    if (usage != nullptr && usage->is_object()) return usage->get_object();
  }
  return std::nullopt;
}

std::optional<json::object> last_event_usage(const json::value& events) {
  // Anything but an array counts as having no events.
  if (!events.is_array()) return std::nullopt;
  return last_event_usage(events.get_array());
}

}  // namespace qv::protocol
