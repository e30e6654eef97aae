#include "desktop/host.hpp"

namespace qv::desktop {
namespace {

struct Origin {
  std::string_view scheme;
  std::string_view authority;
};

// scheme://authority of an absolute address; none for addresses without one
// (about:blank, data:), which belong to no page of ours.
std::optional<Origin> origin_of(std::string_view uri) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin{uri.substr(0, colon), uri.substr(colon + 3)};
  const auto end = origin.authority.find_first_of("/?#");
  if (end != std::string_view::npos) origin.authority = origin.authority.substr(0, end);
  // Credentials in the address would let "http://127.0.0.1:1@elsewhere" pass for the page's host.
  if (origin.authority.find('@') != std::string_view::npos) return std::nullopt;
  return origin;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool same_origin(std::string_view page_url, std::string_view uri) {
  const auto page = origin_of(page_url);
  const auto target = origin_of(uri);
  if (!page || !target) return false;
  return equal_ignoring_case(page->scheme, target->scheme) && equal_ignoring_case(page->authority, target->authority);
}

std::string host_object_script() {
  // The native side answers every message with the JSON text {ok, value} or {ok,
  // error}; a native error text rejects the promise with that very text.
  return R"js((() => {
  if (window.__QEL_HOST__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorna;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (command, args) =>
    Promise.resolve(post({ command: String(command), args: args === undefined ? {} : args })).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value === undefined ? null : answer.value;
      throw answer.error;
    });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return () => { listeners.get(name)?.delete(entry); };
  };
  const emit = (event, payload) => {
    for (const entry of [...(listeners.get(event) ?? [])]) {
      try { entry({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__QEL_HOST__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__QEL_HOST_EMIT__', { value: emit });
})();)js";
}

std::string host_event_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__QEL_HOST_EMIT__&&window.__QEL_HOST_EMIT__(\"";
  script += event;
  script += "\",";
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace qv::desktop
