/*
 * Answers the page's calls that concern the window and the desktop: each arm receives an OwnCall,
 * checks its argument, asks the shell, and returns a JSON value or an error text. Short window
 * steps share window_step, while dialogs and the file manager run on the blocking pool so that the
 * coroutine only waits for them. The core lock is taken only where core state is needed, and not
 * while a dialog or the file manager is being waited for. Choosing a background goes furthest:
 * dialog, lock, reading and checking the file, storing it, saving the settings, then a fresh
 * snapshot as the answer. add_window_arms ties the operation names to these functions.
 */
#include "operations/window_operations.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "core/base64.hpp"
#include "core/embedded_text.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "core/state_snapshot.hpp"
#include "net/blocking_pool.hpp"
#include "operations/messages.hpp"
#include "platform/fs.hpp"
#include "resources/official_links.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// 8 MiB, that is 8 * 1024 * 1024 bytes. A file of exactly this size is still accepted.
constexpr std::uint64_t kBackgroundLimit = 8'388'608;
// The link document's branch this build reads: the desktop it runs on.
constexpr std::string_view kLinkPlatform = "linux";
constexpr std::string_view kLinkArchitecture = "x64";
constexpr std::array<std::string_view, 5> kUsagePlatforms = {"chatgpt", "grok", "copilot", "claude", "cursor"};

// An error text becomes the failed half of OperationResult; done() below is the success that has
// nothing to tell, a JSON null.
OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }
OperationResult done() { return json::value(nullptr); }

// May be null, so an arm that needs the window tests the pointer first and answers with no_shell.
Shell* shell_of(OwnCall& call) { return call.shell; }

std::unexpected<std::string> no_shell(const OwnCall& call) {
  return std::unexpected(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
}

// A step of the window that answers null, or the shell's message.
template <typename Step>
net::Awaitable<OperationResult> window_step(OwnCall& call, Step step) {
  // The step lives in this coroutine's frame, but what it captured by reference belongs to the
  // caller, who must keep it alive until the awaitable has finished.
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  if (auto stepped = step(*shell); !stepped) co_return fail(stepped.error());
  co_return done();
}

net::Awaitable<OperationResult> get_window_state(OwnCall& call) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  // A read that fails counts as a restored window; this never fails.
  const WindowStatus status = shell->window_status(kMainWindowLabel).value_or(WindowStatus{});
  co_return json::value(json::object{{"fullscreen", status.fullscreen}, {"maximized", status.maximized}, {"nativeFrame", false}});
}

// The answer is the status the shell reports once the change is through, not the one asked for: if
// the window ends up not maximized after all, the page is told so.
net::Awaitable<OperationResult> toggle_maximize(OwnCall& call) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  auto before = shell->window_status(kMainWindowLabel);
  // Unlike in get_window_state a failed read ends the call, because without the present state
  // there is nothing to invert.
  if (!before) co_return fail(before.error());
  auto work = shell->set_maximized(std::string(kMainWindowLabel), !before->maximized);
  auto after = co_await std::move(work);
  if (!after) co_return fail(after.error());
  co_return json::value(json::object{{"fullscreen", after->fullscreen}, {"maximized", after->maximized}});
}

// Answers with the requested value without reading the window again, and carries no "maximized"
// member, unlike toggle_maximize.
net::Awaitable<OperationResult> toggle_fullscreen(OwnCall& call) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  auto before = shell->window_status(kMainWindowLabel);
  if (!before) co_return fail(before.error());
  const bool wanted = !before->fullscreen;
  if (auto set = shell->set_fullscreen(kMainWindowLabel, wanted); !set) co_return fail(set.error());
  co_return json::value(json::object{{"fullscreen", wanted}});
}

net::Awaitable<OperationResult> resize_window_start(OwnCall& call) {
  // Expects an object such as {"edge": "ne"}. A missing argument, another type or an unknown name
  // all end in the same message, before the shell is looked at.
  const json::value* edge = call.first.is_object() ? call.first.get_object().if_contains("edge") : nullptr;
  const auto parsed = edge != nullptr && edge->is_string() ? parse_resize_edge(edge->get_string()) : std::nullopt;
  if (!parsed) co_return fail(msg::kInvalidWindowEdge);
  co_return co_await window_step(call, [&](Shell& shell) { return shell.begin_resize_drag(kMainWindowLabel, *parsed); });
}

// For calls the page may make during a drag that need no work here; they succeed with null even
// without a shell.
net::Awaitable<OperationResult> nothing_to_do(OwnCall&) { co_return done(); }

net::Awaitable<OperationResult> manager_view(OwnCall&) { co_return json::value(true); }

// The folder is read under the core lock; the file manager is asked without it,
// off the runtime's threads, since it waits for the desktop.
net::Awaitable<OperationResult> open_own_folder(OwnCall& call, bool logs) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  fs::path folder;
  {
    // The inner block bounds the lock: the path is copied out, and the hold ends at the closing
    // brace, before the wait below starts.
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna& state = call.core->state_while_held(hold);
    folder = logs ? core::logs_dir(state) : core::traces_dir(state);
  }
  // The lambda runs on another thread, so it captures its own copy of the path.
  auto work = net::await_blocking<std::expected<void, std::string>>([shell, folder] { return shell->open_in_explorer(folder); });
  if (auto opened = co_await std::move(work); !opened) co_return fail(opened.error());
  co_return done();
}

// The page supplies only a key; the address comes from the built-in document. The key is taken by
// value because callers pass temporaries and the coroutine needs its own copy.
net::Awaitable<OperationResult> open_link(OwnCall& call, std::string key) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  auto address = official_link(key);
  if (!address) co_return fail(address.error());
  if (auto opened = shell->open_external(*address); !opened) co_return fail(opened.error());
  co_return done();
}

net::Awaitable<OperationResult> open_setup_website(OwnCall& call) {
  if (!call.first.is_string()) co_return fail(msg::kInvalidOfficialLink);
  co_return co_await open_link(call, std::string(call.first.get_string()));
}

net::Awaitable<OperationResult> open_subscription_usage(OwnCall& call) {
  // An argument that is not a string means "chatgpt", but a string outside the list is refused.
  // "claude" becomes the key "subscription-claude-usage".
  const std::string platform = call.first.is_string() ? std::string(call.first.get_string()) : "chatgpt";
  if (std::ranges::find(kUsagePlatforms, platform) == kUsagePlatforms.end()) co_return fail(msg::kInvalidUsagePlatform);
  co_return co_await open_link(call, "subscription-" + platform + "-usage");
}

using Choice = std::expected<std::optional<fs::path>, std::string>;

net::Awaitable<OperationResult> choose_directory(OwnCall& call) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  const json::value* kind = call.first.is_object() ? call.first.get_object().if_contains("kind") : nullptr;
  // Only the exact kind "client" changes the dialog's title; any other argument gets the general
  // one.
  const bool client = kind != nullptr && kind->is_string() && kind->get_string() == "client";
  const char* title = client ? msg::kChooseClientDirectoryTitle : msg::kChooseDirectoryTitle;
  auto work = net::await_blocking<Choice>([shell, title] { return shell->choose_folder(title); });
  Choice chosen = co_await std::move(work);
  if (!chosen) co_return fail(chosen.error());
  // Success without a path is not an error: the page receives null and can tell it from a chosen
  // folder, which arrives as a string.
  if (!*chosen) co_return done();
  co_return json::value((*chosen)->string());
}

net::Awaitable<OperationResult> copy_text(OwnCall& call) {
  // Anything but a string copies an empty text. The reference captured below stays valid because
  // this frame waits for the step.
  const std::string text = call.first.is_string() ? std::string(call.first.get_string()) : std::string();
  co_return co_await window_step(call, [&](Shell& shell) { return shell.copy_text(text); });
}

// At most one byte more than allowed is read: enough to refuse a larger file.
std::expected<std::string, std::string> read_background(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!stream) return std::unexpected(core::io_error_text(errno));
  std::string bytes;
  std::array<char, 64 * 1024> block{};
  // The condition includes equality on purpose: 128 full blocks of 64 KiB make exactly the limit,
  // and a further read must show whether more follows. If it brings even one byte, the size
  // exceeds the limit and apply_background refuses the file.
  while (bytes.size() <= kBackgroundLimit) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), stream.get());
    bytes.append(block.data(), got);
    // A short block means either the end of the file or a read error, and only ferror tells them
    // apart. EIO stands in when errno was left at zero, so that an error is never reported as code
    // 0.
    if (got < block.size()) {
      if (std::ferror(stream.get())) return std::unexpected(core::io_error_text(errno != 0 ? errno : EIO));
      break;
    }
  }
  return bytes;
}

// Stores the image under the name of its content, once: an entry of that name is
// kept as it is.
std::expected<std::string, std::string> store_background(const fs::path& folder, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  // Checked after the folder has been created, so that there is something to check, and before
  // anything is written into it.
  auto canonical = core::is_canonical_path(folder);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return std::unexpected(std::string(msg::kBackgroundFolderLink));
  // The first 24 hex digits of the SHA-256 plus the suffix give a name of 35 characters. Equal
  // bytes give the same name, so choosing an image again adds no second file.
  const std::string name = core::sha256_hex(bytes).substr(0, 24) + "-background";
  const fs::path target = folder / name;
  auto existing = platform::entry_info(target);
  if (!existing) return std::unexpected(core::io_error_text(existing.error()));
  if (existing->kind != platform::EntryKind::absent) return name;
  auto created = platform::create_exclusive(target, 0600);
  if (!created) return std::unexpected(core::io_error_text(created.error()));
  if (auto written = platform::write_all(created->get(), bytes); !written) {
    return std::unexpected(core::io_error_text(written.error()));
  }
  // Synced before the name is returned, so the settings do not name a newly written image until
  // this has succeeded.
  if (auto synced = platform::sync_fd(created->get()); !synced) return std::unexpected(core::io_error_text(synced.error()));
  return name;
}

// The caller must hold the core lock until this returns, since it changes the settings and reads
// the whole state. Everything that can refuse the image comes before the first change to the
// settings.
OperationResult apply_background(core::Vorna& core, core::Subsystems& above, const fs::path& file) {
  auto bytes = read_background(file);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kBackgroundLimit) return fail(msg::kBackgroundTooLarge);
  // Judged by content, since the dialog's filter looks only at file extensions.
  const auto kind = background_image_kind(*bytes);
  if (!kind) return fail(msg::kBackgroundKindUnsupported);
  auto name = store_background(core.data_root / "appearance", *bytes);
  if (!name) return fail(name.error());

  // A full copy, taken before a value that is not an object is replaced, so that a failed save can
  // restore exactly what was there. Other members of an existing object are kept.
  json::value previous = core.settings.trace_appearance;
  if (!core.settings.trace_appearance.is_object()) core.settings.trace_appearance = json::object{};
  json::object& appearance = core.settings.trace_appearance.get_object();
  appearance["customImageFile"] = *name;
  appearance["skin"] = "custom";
  if (auto saved = core::save_settings(core); !saved) {
    // What the page saw fail must not show in later snapshots or ride along with
    // the next unrelated save.
    core.settings.trace_appearance = std::move(previous);
    return fail(saved.error());
  }
  // Built after the save, so it already shows the new skin and file name.
  json::object snapshot = core::build_state_snapshot(core, above.snapshot_inputs());
  json::value& shown = snapshot["traceAppearance"];
  if (!shown.is_object()) shown = json::object{};
  // The image travels only in this answer; the settings keep just its file name. Base64 turns 3
  // bytes into 4 characters, so an image at the limit makes about 11.2 million characters.
  shown.get_object()["customImageUrl"] = "data:" + std::string(*kind) + ";base64," + core::encode_base64(*bytes);
  return json::value(std::move(snapshot));
}

net::Awaitable<OperationResult> choose_trace_background(OwnCall& call) {
  Shell* shell = shell_of(call);
  if (shell == nullptr) co_return no_shell(call);
  auto dialog = net::await_blocking<Choice>([shell] {
    const Shell::OpenFileFilter filter{msg::kBackgroundFilterName, {"png", "jpg", "jpeg", "webp"}};
    return shell->choose_open_file(msg::kChooseBackgroundTitle, filter);
  });
  Choice chosen = co_await std::move(dialog);
  if (!chosen) co_return fail(chosen.error());
  if (!*chosen) co_return done();
  // Locked only after the dialog has closed: a user may leave it open for long, and other
  // operations would wait meanwhile.
  core::CoreLock::Hold hold = co_await call.core->lock();
  core::Vorna* state = &call.core->state_while_held(hold);
  core::Subsystems* above = &call.above;
  const fs::path file = **chosen;
  // The hold stays in this coroutine's frame while the worker thread uses the state through the
  // pointers, so it must not be released before the result is in.
  auto work = net::await_blocking<OperationResult>([state, above, file] { return apply_background(*state, *above, file); });
  co_return co_await std::move(work);
}

}  // namespace

std::optional<ResizeEdge> parse_resize_edge(std::string_view edge) {
  // Corners are written with the vertical side first: "ne" is found, "en" is not.
  static constexpr std::array<std::pair<std::string_view, ResizeEdge>, 8> kEdges = {{
      {"n", ResizeEdge::n},
      {"s", ResizeEdge::s},
      {"e", ResizeEdge::e},
      {"w", ResizeEdge::w},
      {"ne", ResizeEdge::ne},
      {"nw", ResizeEdge::nw},
      {"se", ResizeEdge::se},
      {"sw", ResizeEdge::sw},
  }};
  for (const auto& [name, value] : kEdges) {
    if (name == edge) return value;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> official_link(std::string_view key) {
  const auto& text = core::embedded_text(resources::official_links);
  if (!text) return std::unexpected(text.error());
  auto document = core::parse_json(*text);
  if (!document) return std::unexpected(document.error());
  // Walks platform, architecture, key. A level that is missing or not an object leaves a null
  // pointer that passes through the next steps, so one test at the end covers all of them.
  const json::value* branch = document->is_object() ? document->get_object().if_contains(kLinkPlatform) : nullptr;
  branch = branch != nullptr && branch->is_object() ? branch->get_object().if_contains(kLinkArchitecture) : nullptr;
  const json::value* value = branch != nullptr && branch->is_object() ? branch->get_object().if_contains(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::unexpected(std::string(msg::kInvalidOfficialLink));
  auto url = boost::urls::parse_uri(std::string_view(value->get_string()));
  if (!url) return std::unexpected(url.error().message());
  // Tested on the parsed address, so a user name before the host is noticed even when the scheme
  // is https. The text returned is the document's own spelling.
  if (url->scheme() != "https" || url->has_userinfo()) return std::unexpected(std::string(msg::kInvalidOfficialLink));
  return std::string(value->get_string());
}

std::optional<std::string_view> background_image_kind(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when its start lies beyond the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

void add_window_arms(Registries& registries) {
  auto& window = registries.window;
  window.add_arm("getWindowState", get_window_state);
  // This lambda is no coroutine itself: it hands on window_step's awaitable, so `call` must
  // outlive the wait. The dispatcher keeps it in its own frame.
  window.add_arm("minimizeWindow", [](OwnCall& call) {
    return window_step(call, [](Shell& shell) { return shell.minimize_window(kMainWindowLabel); });
  });
  window.add_arm("toggleMaximize", toggle_maximize);
  window.add_arm("toggleFullscreen", toggle_fullscreen);
  window.add_arm("setManagerView", manager_view);
  // The page's pointer position is not needed: the window manager follows the pointer.
  window.add_arm("moveWindowStart", [](OwnCall& call) {
    return window_step(call, [](Shell& shell) { return shell.begin_move_drag(kMainWindowLabel); });
  });
  window.add_arm("resizeWindowStart", resize_window_start);
  for (const char* name : {"moveWindow", "moveWindowEnd", "resizeWindowMove", "resizeWindowEnd"}) {
    window.add_arm(name, nothing_to_do);
  }
  // Closing only hides the window; the program and its page are not ended here.
  window.add_arm("closeWindow", [](OwnCall& call) {
    return window_step(call, [](Shell& shell) { return shell.hide_window(kMainWindowLabel); });
  });
  // The flag picks the folder: false opens the traces folder, true the logs folder.
  window.add_arm("openDataFolder", [](OwnCall& call) { return open_own_folder(call, false); });
  window.add_arm("openLogFolder", [](OwnCall& call) { return open_own_folder(call, true); });
  window.add_arm("openSetupWebsite", open_setup_website);
  window.add_arm("openSubscriptionUsage", open_subscription_usage);
  window.add_arm("chooseDirectory", choose_directory);
  window.add_arm("chooseTraceBackground", choose_trace_background);
  window.add_arm("copyText", copy_text);
}

}  // namespace qv::operations
