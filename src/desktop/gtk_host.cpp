/*
 * Runs the GTK 3 side of the desktop program: native windows each holding a WebKit view, keyed by
 * label, plus the tray, dialogs, monitors and session-lock watch. GTK callbacks receive a raw
 * NativeWindow or Impl pointer, update the stored state and pass events on to the HostEvents
 * handlers. GTK and WebKit are touched on the thread that called open; other threads hand in
 * closures through post, which go into a mutex-guarded queue that a custom GSource drains in the
 * main loop. The expected order is open, create_window, run, then destruction, and once the queue
 * is closed, further work is refused.
 */
#include "desktop/gtk_host.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <csignal>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include "desktop/messages.hpp"
#include "desktop/tray_icon.hpp"

namespace qv::desktop {
namespace {

// The signal connected in create_window spells this name out again as its detail after "::", so
// the two must change together or page messages stop arriving.
constexpr const char* kMessageHandler = "vorna";

// Builds the error that the label-taking operations return when find gives null, so callers see
// one wording with the label at the end.
std::unexpected<std::string> missing(std::string_view label) {
  return std::unexpected(std::string(msg::kNoSuchWindow) + std::string(label));
}

// Decides which links may be handed to the system's browser. The comparison is an exact lower-case
// prefix, so mail links, file paths and custom schemes are all refused.
bool web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

}  // namespace

// Everything the callbacks need about one window. The host's table owns it, while GTK holds its
// bare address as callback data; on_destroy erases the entry, so a pointer to it must not be used
// after gtk_widget_destroy.
struct NativeWindow {
  GtkHost::Impl* impl = nullptr;
  // A copy of what create_window was given. Its label is also the key in the window table, and
  // on_destroy looks the entry up by it, so it must stay unchanged while the window lives.
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // owned by the host's context table
  // Borrowed: create_window drops its own reference once the view holds one, so this is valid as
  // long as the view is.
  WebKitUserContentManager* content = nullptr;
  // Kept up to date by the state, map and unmap callbacks. The active flag is not among them;
  // GtkHost::flags works it out when asked.
  WindowFlags flags;
  Theme theme = Theme::system;
  // The last size a configure event reported. Both stay 0 until the first event, which
  // on_configure uses to tell the opening size from a real resize.
  int width = 0;
  int height = 0;
  // The last button press the web view saw: where a drag of the window starts.
  guint press_button = 0;
  // Root-window coordinates, not positions inside the view, because GTK's drag calls expect them
  // that way.
  gdouble press_x = 0;
  gdouble press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  // The area the web view fills, with strips over its edges that resize a window without a frame.
  GtkWidget* border = nullptr;
};

// A page's message waiting for its answer. The web engine's objects are touched
// only on the host thread, whatever thread lets go of the last copy.
struct PendingReply {
  // Set before the two references are taken; while it is null the destructor has nothing to
  // release.
  GtkHost::Impl* impl = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~PendingReply();
};

// The state behind GtkHost. Apart from the queue and its closed flag, which have a mutex, the
// fields carry no lock and belong to the host thread. Callbacks keep this object's address, so it
// stays in one heap allocation from open until the host is destroyed.
struct GtkHost::Impl {
  HostEvents events;
  // Web contexts keep pointers to these elements as callback data, so the vector must not grow,
  // shrink or be reassigned once the first context exists.
  std::vector<CustomScheme> schemes;
  std::filesystem::path default_data_directory;
  // Written once in open, before other threads can know the host, and only read afterwards; that
  // is why it can be compared without a lock.
  std::thread::id host_thread;
  int exit_code = 0;
  bool running = false;
  bool session_inactive = false;  // the user's session is locked or away
  // Main-loop source ids to remove at the end: the queue's wake source is in here as well as the
  // two Unix signals.
  std::vector<guint> signal_sources;
  // Each entry owns one reference to its connection, so two watches on the same bus hold two
  // references and the destructor can release them one by one.
  std::vector<std::pair<GDBusConnection*, guint>> bus_watches;
  std::unique_ptr<TrayIcon> tray;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;  // guarded by queue_mutex
  // Set when the loop has ended or the host is being destroyed. It is checked under the same lock
  // that guards adding work, so nothing can slip into the queue after it has been emptied for the
  // last time.
  bool closed = false;                      // guarded by queue_mutex

  // The transparent comparator std::less<> lets find take a string_view without building a string
  // for each lookup.
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows;
  // One context per browsing-data folder; ephemeral windows each have their own.
  std::map<std::string, WebKitWebContext*> contexts;
  // Only ever counts up, so the table key of each ephemeral context is new even after earlier
  // windows have closed.
  int ephemeral_count = 0;

  NativeWindow* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  WebKitWebContext* context_for(const WindowSpec& spec);
  void drain_queue();
  // Passes on only the label, not what changed; a listener that needs the present state has to ask
  // for it, for example through GtkHost::flags.
  void report_activity(NativeWindow& window) {
    if (events.on_activity) events.on_activity(window.spec.label);
  }
  void watch_session_lock();
  // Both the screen saver and logind can announce the same lock, so a repeated state is dropped
  // and listeners hear of it once. A change concerns every window, because flags counts no window
  // as active while the session is away. The activity handler must not close a window from inside
  // this loop, since that would erase the entry being visited.
  void set_session_inactive(bool inactive) {
    if (session_inactive == inactive) return;
    session_inactive = inactive;
    for (auto& [label, window] : windows) report_activity(*window);
  }
};

PendingReply::~PendingReply() {
  // Copies the raw pointers instead of capturing this, because the closure may run from the queue
  // long after this object is gone.
  auto release = [reply = reply, context = context] {
    if (reply != nullptr) webkit_script_message_reply_unref(reply);
    if (context != nullptr) g_object_unref(context);
  };
  if (impl == nullptr) return;
  if (impl->host_thread == std::this_thread::get_id()) {
    release();
    return;
  }
  // On a foreign thread the two references travel to the host thread as queued work, and
  // drain_queue releases them there.
  std::lock_guard lock(impl->queue_mutex);
  if (impl->closed) return;  // the process is ending: the engine is gone with it
  impl->queue.emplace_back(std::move(release));
  // The wake source sets no timeout, so a sleeping loop would notice the new entry only at its
  // next unrelated event without this call.
  g_main_context_wakeup(nullptr);
}

namespace {

// Answers one request for a custom scheme. The handler registered for the scheme runs here
// directly on the host thread, so the interface stands still until it returns.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const CustomScheme*>(data);
  SchemeRequest asked;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The C strings may be null and std::string cannot be built from a null pointer, so each gets a
  // default: empty text, or GET for the method.
  asked.uri = uri != nullptr ? uri : "";
  asked.path = path != nullptr ? path : "";
  // Handlers match on the bare path, so a query is cut off: "/app.js?v=2" becomes "/app.js". The
  // full text stays available in uri.
  if (auto query = asked.path.find('?'); query != std::string::npos) asked.path.resize(query);
  asked.method = method != nullptr ? method : "GET";
  SchemeResponse answer = scheme->handler(asked);

  // g_bytes_new copies the body, so the stream stays valid after the local answer has gone out of
  // scope while the engine is still reading.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Replaces instead of appending, so that a Content-Type among the handler's own headers does not
  // appear twice; the dedicated content_type field wins.
  if (!answer.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Receives a page's message and turns it into a call of the on_message handler with a reply
// function. The reply may be called at once or later, and from any thread; the page's promise
// waits meanwhile.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  GtkHost::Impl* impl = window->impl;
  // Indent 0 gives compact JSON on one line. A value that has no JSON form, such as undefined, can
  // yield null here and is passed on as the JSON text null.
  char* text = jsc_value_to_json(value, 0);
  std::string message = text != nullptr ? text : "null";
  g_free(text);
  // Shared, because the reply function and the delivery closure made from it both need the
  // engine's objects; the last copy to go triggers the release.
  auto pending = std::make_shared<PendingReply>();
  pending->impl = impl;
  // The engine lends the reply and the context only for the length of this callback, so a
  // reference to each is taken for an answer that comes later.
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The outcome is packed into a closure that touches the engine only when run. On the host thread
  // it runs at once, elsewhere it is queued like any posted work.
  MessageReply answer = [pending](std::expected<std::string, std::string> outcome) {
    // The page's interface reads {ok, value} or {ok, error} from one JSON text; the
    // value is already JSON, the error a plain text written here as a JSON string.
    auto deliver = [pending, outcome = std::move(outcome)] {
      std::string text;
      if (outcome) {
        // The value goes in unquoted and unchecked, so a success must carry valid JSON: the
        // outcome 42 gives {"ok":true,"value":42}, while plain text would make the whole reply
        // unreadable to the page.
        text = "{\"ok\":true,\"value\":" + *outcome + "}";
      } else {
        JSCValue* error = jsc_value_new_string(pending->context, outcome.error().c_str());
        // Letting the engine write the string as JSON takes care of quotes, backslashes and line
        // breaks in the error text.
        char* quoted = jsc_value_to_json(error, 0);
        text = std::string("{\"ok\":false,\"error\":") + (quoted != nullptr ? quoted : "\"\"") + "}";
        g_free(quoted);
        g_object_unref(error);
      }
      JSCValue* result = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, result);
      g_object_unref(result);
    };
    if (pending->impl->host_thread == std::this_thread::get_id()) {
      deliver();
      return;
    }
    // The closed flag is tested and the closure added under one lock, so an answer either reaches
    // the queue before it is emptied or is dropped.
    std::lock_guard lock(pending->impl->queue_mutex);
    if (pending->impl->closed) return;
    pending->impl->queue.emplace_back(std::move(deliver));
    g_main_context_wakeup(nullptr);
  };
  if (impl->events.on_message) {
    impl->events.on_message(window->spec.label, std::move(message), std::move(answer));
  } else {
    // Without a handler the page still gets an error reply and is not left waiting on its promise.
    answer(std::unexpected(std::string("unhandled")));
  }
  // TRUE tells the engine that the message has been taken over, even though the reply may still be
  // outstanding.
  return TRUE;
}

// Decides where a page may go. FALSE leaves the decision to WebKit, which carries on; TRUE means
// it has been settled here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  // Response decisions carry no navigation action, so the cast further down would be wrong for
  // them; they keep WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_text = webkit_uri_request_get_uri(request);
  const std::string uri = uri_text != nullptr ? uri_text : "";
  // Separates a user's click from a script's doing. A new-window request counts only if it came
  // from a user gesture, so a page that opens or redirects by itself is refused without starting
  // the browser.
  const bool followed_link = webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                             (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
                              webkit_navigation_action_is_user_gesture(action));
  // A page never leaves its origin and never opens a window: a caller check by
  // window label would mean nothing otherwise. A link the user followed outward
  // goes to the system's browser instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(window->spec.url, uri)) return FALSE;
  // Reached by all new-window requests, same origin or not, and by navigation to another origin.
  // The refusal comes first; opening the system's browser is an extra that depends on the click
  // and on a web address.
  webkit_policy_decision_ignore(decision);
  if (followed_link && web_address(uri) && window->impl->events.open_external) window->impl->events.open_external(uri);
  return TRUE;
}

// Prints a probe page's message as one prefixed line on standard output. std::endl flushes it, so
// a process reading through a pipe sees each report at once.
void on_probe_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  std::cout << "QV-PROBE " << (text != nullptr ? text : "null") << std::endl;
  g_free(text);
}

// Returning no view makes WebKit give up on window.open, so no window can appear that is not in
// the host's table.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE marks the menu as handled, which keeps WebKit from showing its own context menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED && window->impl->events.on_page_loaded) {
    window->impl->events.on_page_loaded(window->spec.label);
  }
}

// The toolkit's sense is the reverse of the handler's: FALSE lets GTK go on and destroy the
// window, TRUE keeps it open. With no handler set, closing is allowed.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  const auto& events = window->impl->events;
  const bool allow = !events.on_close_requested || events.on_close_requested(window->spec.label);
  return allow ? FALSE : TRUE;
}

// Removes the table entry when GTK destroys the widget, whether the user, close or the host's
// destructor caused it. The erase deletes the NativeWindow, so nothing may use it afterwards.
void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  GtkHost::Impl* impl = window->impl;
  auto it = impl->windows.find(window->spec.label);
  // Compares the address as well as the label, so that only the entry for this very window is
  // removed.
  if (it != impl->windows.end() && it->second.get() == window) impl->windows.erase(it);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  // Configure events also arrive when a window merely moves, so the size is compared first. From
  // 0x0 to 800x600 is recorded silently as the opening size; from 800x600 to 900x600 is reported.
  if (event->width != window->width || event->height != window->height) {
    const bool first = window->width == 0 && window->height == 0;
    window->width = event->width;
    window->height = event->height;
    if (!first && window->impl->events.on_resized) window->impl->events.on_resized(window->spec.label);
  }
  return FALSE;
}

// Copies the window manager's view of the window into the flags. They follow what really happened,
// not what minimise or set_maximized asked for, since the manager may refuse or act later.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  const GdkWindowState state = event->new_window_state;
  window->flags.minimised = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->flags.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->flags.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  window->impl->report_activity(*window);
  return FALSE;
}

// Mapping is when the window really comes on screen, which can be later than the call to show;
// flags combines the two.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  window->flags.shown = true;
  window->impl->report_activity(*window);
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  window->flags.shown = false;
  window->impl->report_activity(*window);
  return FALSE;
}

// Sends two reports on purpose: on_activation carries GTK's raw focus state, while the activity
// report covers the wider state that also depends on the session lock.
void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  if (window->impl->events.on_activation) {
    window->impl->events.on_activation(window->spec.label, gtk_window_is_active(GTK_WINDOW(window->window)) != FALSE);
  }
  window->impl->report_activity(*window);
}

gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  // GTK sends extra double- and triple-click events through the same signal; only the plain press
  // is kept as a drag's starting point.
  if (event->type == GDK_BUTTON_PRESS) {
    window->press_button = event->button;
    window->press_x = event->x_root;
    window->press_y = event->y_root;
    window->press_time = event->time;
  }
  // FALSE passes the event on, so the page still receives the click.
  return FALSE;
}

// Maps the interface's edge to GDK's. South-west leaves the switch and is returned below it, so
// every path returns a value while the switch still names each enumerator.
GdkWindowEdge gdk_edge(Edge edge) {
  switch (edge) {
    case Edge::n:
      return GDK_WINDOW_EDGE_NORTH;
    case Edge::s:
      return GDK_WINDOW_EDGE_SOUTH;
    case Edge::e:
      return GDK_WINDOW_EDGE_EAST;
    case Edge::w:
      return GDK_WINDOW_EDGE_WEST;
    case Edge::ne:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case Edge::nw:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case Edge::se:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case Edge::sw:
      break;
  }
  return GDK_WINDOW_EDGE_SOUTH_WEST;
}

// The edge under a point of the border, corners taking twice the border's width
// along each side so that they can be hit.
std::optional<Edge> border_edge(const NativeWindow& window, double x, double y) {
  // Measured at each call, so the zones follow the window's present size without any bookkeeping
  // on resize.
  const int width = gtk_widget_get_allocated_width(window.border);
  const int height = gtk_widget_get_allocated_height(window.border);
  // With a border of 6 the reach is 12. In an 800x600 area the point (10, 2) lies on the top strip
  // and gives nw, since both are below 12; (796, 300) gives e, since 796 is at least 788 and 300
  // is in neither the top nor the bottom zone.
  const double reach = 2.0 * window.spec.resize_border;
  const bool north = y < reach;
  const bool south = y >= height - reach;
  const bool west = x < reach;
  const bool east = x >= width - reach;
  // Corners are tested before sides; in the other order a corner point would already have matched
  // one of its two sides.
  if (north && west) return Edge::nw;
  if (north && east) return Edge::ne;
  if (south && west) return Edge::sw;
  if (south && east) return Edge::se;
  if (north) return Edge::n;
  if (south) return Edge::s;
  if (west) return Edge::w;
  if (east) return Edge::e;
  return std::nullopt;
}

// Gives the CSS cursor name for an edge, the form that gdk_cursor_new_from_name understands.
const char* cursor_name(Edge edge) {
  switch (edge) {
    case Edge::n:
      return "n-resize";
    case Edge::s:
      return "s-resize";
    case Edge::e:
      return "e-resize";
    case Edge::w:
      return "w-resize";
    case Edge::ne:
      return "ne-resize";
    case Edge::nw:
      return "nw-resize";
    case Edge::se:
      return "se-resize";
    case Edge::sw:
      break;
  }
  return "sw-resize";
}

// A maximized or fullscreen window has no edge to pull, so its strips show no resize cursor and
// start no drag.
bool resizable_now(const NativeWindow& window) {
  return !window.flags.maximized && !window.flags.fullscreen;
}

// A point of an edge strip in the coordinates of the area the strips lie over.
std::optional<Edge> strip_edge(const NativeWindow& window, GtkWidget* strip, double x, double y) {
  gint over_x = 0;
  gint over_y = 0;
  // Each strip counts from its own corner. On a right-hand strip 6 wide in an 800 wide area, x = 2
  // becomes 796, which border_edge can judge. Sharing one coordinate system also makes overlapping
  // strips agree at the corners.
  if (!gtk_widget_translate_coordinates(strip, window.border, static_cast<gint>(x), static_cast<gint>(y), &over_x,
                                        &over_y)) {
    return std::nullopt;
  }
  return border_edge(window, over_x, over_y);
}

gboolean on_border_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  GdkWindow* surface = event->window;
  if (surface == nullptr) return FALSE;
  // Runs for each movement, because the cursor changes along a single strip between corner and
  // side.
  const auto edge = resizable_now(*window) ? strip_edge(*window, widget, event->x, event->y) : std::nullopt;
  GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(surface), cursor_name(*edge)) : nullptr;
  // A null cursor clears an earlier choice, so the pointer falls back to the parent's after the
  // window is maximized.
  gdk_window_set_cursor(surface, cursor);
  // The surface holds its own reference to the cursor, so the one from creation is given back
  // here.
  if (cursor != nullptr) g_object_unref(cursor);
  return FALSE;
}

gboolean on_border_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<NativeWindow*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY || !resizable_now(*window)) return FALSE;
  const auto edge = strip_edge(*window, widget, event->x, event->y);
  if (!edge) return FALSE;
  // Hands the drag to the window manager, which then follows the pointer by itself; button, root
  // position and time identify the press it continues from.
  gtk_window_begin_resize_drag(GTK_WINDOW(window->window), gdk_edge(*edge), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// Runs on the host thread whenever the wake source finds work. Continuing keeps the source
// installed for the next post.
gboolean on_wake(gpointer data) {
  static_cast<GtkHost::Impl*>(data)->drain_queue();
  return G_SOURCE_CONTINUE;
}

// Called from the main loop and not from inside a signal handler, so ordinary code may run here.
// It only asks for an exit; the loop goes on until quit is called, and a second signal asks again.
gboolean on_termination(gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  if (impl->events.on_exit_requested) impl->events.on_exit_requested();
  return G_SOURCE_CONTINUE;
}

void on_screensaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    gpointer data) {
  gboolean active = FALSE;
  // The type is checked before unpacking. A signal with other parameters leaves active at FALSE
  // and so counts as the session being present.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &active);
  static_cast<GtkHost::Impl*>(data)->set_session_inactive(active != FALSE);
}

void on_logind(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
               gpointer data) {
  // One handler serves both subscriptions, so the signal's name carries the state: Lock means
  // away, Unlock means back.
  static_cast<GtkHost::Impl*>(data)->set_session_inactive(std::string_view(signal) == "Lock");
}

// The idle source that runs posted work: a GSource whose check asks the queue.
struct WakeSource {
  // Must stay the first member: GLib allocates the whole structure by the size given in open and
  // hands back a GSource pointer, which is cast to reach impl.
  GSource source;
  GtkHost::Impl* impl;
};

// Asked before the loop goes to sleep. A timeout of -1 sets no limit on the sleep, so each place
// that queues work from another thread must also wake the context.
gboolean wake_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* impl = reinterpret_cast<WakeSource*>(source)->impl;
  std::lock_guard lock(impl->queue_mutex);
  return impl->queue.empty() ? FALSE : TRUE;
}

// Asked again after the loop wakes, because work may have been added between prepare and the end
// of the sleep.
gboolean wake_check(GSource* source) {
  auto* impl = reinterpret_cast<WakeSource*>(source)->impl;
  std::lock_guard lock(impl->queue_mutex);
  return impl->queue.empty() ? FALSE : TRUE;
}

gboolean wake_dispatch(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }

// Must outlive the source, since GLib keeps the pointer; static storage ensures that. No finalizer
// is given because the source owns nothing.
GSourceFuncs kWakeFuncs = {wake_prepare, wake_check, wake_dispatch, nullptr, nullptr, nullptr};

}  // namespace

// Runs queued work in the order it was posted until none is left, including what the work itself
// adds meanwhile. Work that posts itself again without end would therefore keep the loop from
// returning to GTK's events.
void GtkHost::Impl::drain_queue() {
  for (;;) {
    std::function<void()> work;
    {
      // The lock covers only taking the entry out. The work runs after it is released, since it
      // may call post, which takes the same non-recursive mutex.
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) return;
      work = std::move(queue.front());
      queue.pop_front();
    }
    work();
  }
}

// Returns the web context for a window, creating it on first use. Windows with the same data
// folder share one context, and with it cookies and cache; each ephemeral window gets its own,
// kept only in memory. The table holds the reference until the host is destroyed.
WebKitWebContext* GtkHost::Impl::context_for(const WindowSpec& spec) {
  std::string key;
  WebKitWebsiteDataManager* manager = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (spec.ephemeral) {
    key = "ephemeral:" + std::to_string(++ephemeral_count);
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::filesystem::path folder = spec.data_directory.value_or(default_data_directory);
    // The key is the folder's text as given, so two windows share a context only if their folders
    // are spelled alike.
    key = folder.string();
    if (auto it = contexts.find(key); it != contexts.end()) return it->second;
    const std::string data = (folder / "data").string();
    const std::string cache = (folder / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto& scheme : schemes) {
    // Passes the address of the element in schemes, which serve_scheme reads on every request.
    // Registration belongs to the context, so a reused one returned earlier is not registered
    // twice.
    webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), serve_scheme, &scheme, nullptr);
    // Marks the scheme as secure and open to cross-origin requests, so the engine treats pages
    // served by the program as a secure origin and does not block them as mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
  }
  contexts.emplace(key, context);
  return context;
}

// Subscribes to lock announcements from the desktop's screen saver and from logind. Either bus may
// be absent; that source is then skipped and the host works on without it.
void GtkHost::Impl::watch_session_lock() {
  GError* error = nullptr;
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    guint id = g_dbus_connection_signal_subscribe(session, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged",
                                                  nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_screensaver, this,
                                                  nullptr);
    // The reference from g_bus_get_sync moves into the table here, so it is not released in this
    // function.
    bus_watches.emplace_back(session, id);
  } else {
    g_clear_error(&error);
  }
  if (GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
    // Only this process's own session: logind names it by the session id.
    const char* session_id = g_getenv("XDG_SESSION_ID");
    if (session_id != nullptr) {
      // This blocks the start for at most 2000 milliseconds. The answer is the object path of the
      // session, needed to keep other users' locks out of the subscription.
      GVariant* reply = g_dbus_connection_call_sync(
          system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
          g_variant_new("(s)", session_id), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
      if (reply != nullptr) {
        const gchar* path = nullptr;
        // The & in the format borrows the string from the reply, so the reply may be released only
        // after both subscriptions have been made.
        g_variant_get(reply, "(&o)", &path);
        for (const char* signal : {"Lock", "Unlock"}) {
          guint id = g_dbus_connection_signal_subscribe(system, "org.freedesktop.login1",
                                                        "org.freedesktop.login1.Session", signal, path, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_logind, this, nullptr);
          // One extra reference per watch; the function's own is released separately below,
          // whether or not a subscription succeeded.
          bus_watches.emplace_back(G_DBUS_CONNECTION(g_object_ref(system)), id);
        }
        g_variant_unref(reply);
      } else {
        std::cerr << msg::kSessionWatchFailed << error->message << '\n';
        g_clear_error(&error);
      }
    }
    g_object_unref(system);
  } else {
    g_clear_error(&error);
  }
}

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes things down in order of dependence: first the tray, sources and bus watches that hold
// Impl's address, then the windows, then the queue, and the web contexts last because the views
// use them.
GtkHost::~GtkHost() {
  impl_->tray.reset();
  for (auto source : impl_->signal_sources) g_source_remove(source);
  for (auto& [connection, id] : impl_->bus_watches) {
    g_dbus_connection_signal_unsubscribe(connection, id);
    g_object_unref(connection);
  }
  // Always takes the first entry instead of iterating, because each destroy changes the table; the
  // loop ends because on_destroy removes the entry.
  while (!impl_->windows.empty()) {
    NativeWindow* window = impl_->windows.begin()->second.get();
    gtk_widget_destroy(window->window);  // erases itself from the table
  }
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->closed = true;
  }
  // The leftovers are moved out under the lock but destroyed after it. Their captures may run code
  // of their own on destruction, and that code may take the queue's mutex.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->queue_mutex);
    dropped.swap(impl_->queue);
  }
  dropped.clear();
  for (auto& [key, context] : impl_->contexts) g_object_unref(context);
}

// Tells whether a display can be reached without ending the process, which plain gtk_init would do
// on failure.
bool open_display() { return gtk_init_check(nullptr, nullptr) != FALSE; }

// Prepares the host without starting the loop. The calling thread becomes the host thread for
// good, so run and the window operations belong on it. The only failure is a missing display.
std::expected<std::unique_ptr<GtkHost>, std::string> GtkHost::open(std::vector<CustomScheme> schemes,
                                                                   HostEvents events,
                                                                   std::filesystem::path default_data_directory) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(msg::kNoDisplay));
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);
  impl->schemes = std::move(schemes);
  impl->default_data_directory = std::move(default_data_directory);
  impl->host_thread = std::this_thread::get_id();

  GSource* wake = g_source_new(&kWakeFuncs, sizeof(WakeSource));
  // The raw address stays right after the unique_ptr is moved into the GtkHost, because moving the
  // pointer does not move the Impl.
  reinterpret_cast<WakeSource*>(wake)->impl = impl.get();
  g_source_set_callback(wake, on_wake, impl.get(), nullptr);
  impl->signal_sources.push_back(g_source_attach(wake, nullptr));
  // The main context holds its own reference after attaching; from here the source is reached by
  // its id.
  g_source_unref(wake);
  for (int signal : {SIGTERM, SIGINT}) {
    impl->signal_sources.push_back(g_unix_signal_add(signal, on_termination, impl.get()));
  }
  impl->watch_session_lock();
  return std::unique_ptr<GtkHost>(new GtkHost(std::move(impl)));
}

// Blocks until quit ends the loop, then closes the queue for good: later posts return false, and
// work still waiting is discarded without being run. The host cannot take posted work in a second
// run.
int GtkHost::run() {
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->closed = true;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->queue_mutex);
    dropped.swap(impl_->queue);
  }
  return impl_->exit_code;
}

// Reads a value fixed in open, so any thread may ask.
bool GtkHost::on_host_thread() const { return impl_->host_thread == std::this_thread::get_id(); }

// The way in for other threads. True means the work was queued, not that it ran, since run
// discards what is left when the loop ends. Work posted on the host thread is queued as well and
// does not run inside this call.
bool GtkHost::post(std::function<void()> work) {
  std::lock_guard lock(impl_->queue_mutex);
  if (impl_->closed) return false;
  impl_->queue.emplace_back(std::move(work));
  g_main_context_wakeup(nullptr);
  return true;
}

// Sets the exit code that run returns and ends the loop. From another thread both happen as posted
// work, so exit_code and running are touched only on the host thread.
void GtkHost::quit(int code) {
  auto stop = [impl = impl_.get(), code] {
    impl->exit_code = code;
    // gtk_main_quit needs a running loop, so outside run only the code is recorded.
    if (impl->running) gtk_main_quit();
  };
  if (on_host_thread()) {
    stop();
  } else {
    post(std::move(stop));
  }
}

// Builds the window from the inside out: web context, scripts, view, frame, signals, table entry
// and finally the page. A label already in use is refused before anything is created.
std::expected<void, std::string> GtkHost::create_window(const WindowSpec& spec) {
  if (impl_->find(spec.label) != nullptr) return std::unexpected(std::string(msg::kWindowExists) + spec.label);
  if (spec.data_directory) {
    std::error_code ec;
    // The error code form does not throw, and a failure here does not stop the window from being
    // created.
    std::filesystem::create_directories(*spec.data_directory, ec);
  }
  auto native = std::make_unique<NativeWindow>();
  NativeWindow* window = native.get();
  window->impl = impl_.get();
  window->spec = spec;
  window->context = impl_->context_for(spec);
  window->content = webkit_user_content_manager_new();
  for (const auto& source : spec.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
  }
  // Only windows that ask for it get the host object and the message handler; in the others a page
  // has no channel to on_message.
  if (spec.host_object) {
    const std::string host_script = host_object_script();
    WebKitUserScript* script =
        webkit_user_script_new(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kMessageHandler, nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::vorna", G_CALLBACK(on_script_message),
                     window);
  }
  if (spec.probe_reports) {
    webkit_user_content_manager_register_script_message_handler(window->content, "qvProbe");
    g_signal_connect(window->content, "script-message-received::qvProbe", G_CALLBACK(on_probe_report), nullptr);
  }
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", window->context,
                                              "user-content-manager", window->content, nullptr));
  g_object_unref(window->content);  // the view keeps it
  GdkRGBA background{};
  // A colour text that cannot be parsed falls back to white. Transparency is applied afterwards
  // and changes only alpha, so it works with either colour.
  if (!gdk_rgba_parse(&background, spec.background.c_str())) gdk_rgba_parse(&background, "#FFFFFF");
  if (spec.transparent) background.alpha = 0;
  webkit_web_view_set_background_color(window->view, &background);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
  g_signal_connect(window->view, "create", G_CALLBACK(on_create), window);
  g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu), window);
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_window, spec.title.c_str());
  gtk_window_set_default_size(gtk_window, spec.width, spec.height);
  gtk_window_set_decorated(gtk_window, spec.decorated ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gtk_window, spec.focused ? TRUE : FALSE);
  gtk_window_set_resizable(gtk_window, spec.resizable ? TRUE : FALSE);
  if (spec.keep_above) gtk_window_set_keep_above(gtk_window, TRUE);
  if (spec.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
    gtk_window_set_skip_pager_hint(gtk_window, TRUE);
  }
  if (spec.transparent) {
    // Without a visual that carries alpha the desktop would show black instead.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window))) {
      gtk_widget_set_visual(window->window, visual);
    }
    gtk_widget_set_app_paintable(window->window, TRUE);
  }
  // A single hint carries both sizes, so it is set as soon as one is given; the other then stays
  // at 0 and sets no minimum.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  g_signal_connect(window->view, "button-press-event", G_CALLBACK(on_view_press), window);
  // A decorated window gets its edges from the window manager, so strips are made only when there
  // is no frame and a border width is given.
  if (spec.resize_border > 0 && !spec.decorated) {
    // The web view fills the whole window, so that the page is as large as the
    // window's inner area; thin strips laid over its edges take the pointer there.
    window->border = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window->border), GTK_WIDGET(window->view));
    // Here the strip's thickness is the plain border width; border_edge doubles it only along the
    // sides, to make the corners longer.
    const gint reach = spec.resize_border;
    const struct {
      GtkAlign halign;
      GtkAlign valign;
      gint width;
      gint height;
    } strips[] = {{GTK_ALIGN_FILL, GTK_ALIGN_START, -1, reach},
                  {GTK_ALIGN_FILL, GTK_ALIGN_END, -1, reach},
                  {GTK_ALIGN_START, GTK_ALIGN_FILL, reach, -1},
                  {GTK_ALIGN_END, GTK_ALIGN_FILL, reach, -1}};
    for (const auto& place : strips) {
      GtkWidget* strip = gtk_event_box_new();
      // Without a visible window the box takes pointer events but paints nothing, so the page
      // shows through it.
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
      gtk_widget_set_halign(strip, place.halign);
      gtk_widget_set_valign(strip, place.valign);
      gtk_widget_set_size_request(strip, place.width, place.height);
      gtk_widget_add_events(strip, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
      g_signal_connect(strip, "motion-notify-event", G_CALLBACK(on_border_motion), window);
      g_signal_connect(strip, "button-press-event", G_CALLBACK(on_border_press), window);
      gtk_overlay_add_overlay(GTK_OVERLAY(window->border), strip);
      gtk_widget_show(strip);
    }
    gtk_container_add(GTK_CONTAINER(window->window), window->border);
    gtk_widget_show(window->border);
  } else {
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  }
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window);
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window);
  g_signal_connect(window->window, "configure-event", G_CALLBACK(on_configure), window);
  g_signal_connect(window->window, "window-state-event", G_CALLBACK(on_window_state), window);
  g_signal_connect(window->window, "map-event", G_CALLBACK(on_map), window);
  g_signal_connect(window->window, "unmap-event", G_CALLBACK(on_unmap), window);
  g_signal_connect(window->window, "notify::is-active", G_CALLBACK(on_active_changed), window);
  // The view is shown inside the still hidden window, so that showing the window later is enough
  // to make the page appear.
  gtk_widget_show(GTK_WIDGET(window->view));
  // Entered before the load starts, so handlers that look the label up during loading find the
  // window. The pointer given to the signals stays valid, since only its owner moves.
  impl_->windows.emplace(spec.label, std::move(native));
  webkit_web_view_load_uri(window->view, spec.url.c_str());
  if (spec.visible) gtk_widget_show(window->window);
  return {};
}

bool GtkHost::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// Returns copies in alphabetical order, so a caller may close windows while walking through the
// list.
std::vector<std::string> GtkHost::labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl_->windows) labels.push_back(label);
  return labels;
}

// Points into the stored window, so the result is valid only until that window is destroyed; null
// means there is no such label.
const WindowSpec* GtkHost::spec(std::string_view label) const {
  NativeWindow* window = impl_->find(label);
  return window != nullptr ? &window->spec : nullptr;
}

std::expected<void, std::string> GtkHost::show(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_widget_show(window->window);
  return {};
}

std::expected<void, std::string> GtkHost::unminimise(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_window_deiconify(GTK_WINDOW(window->window));
  return {};
}

// Presenting raises the window and asks for focus; the second call moves the keyboard focus inside
// it to the page.
std::expected<void, std::string> GtkHost::focus(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_window_present(GTK_WINDOW(window->window));
  gtk_widget_grab_focus(GTK_WIDGET(window->view));
  return {};
}

// Only unmaps the window: the page, its state and the table entry stay, and show brings the same
// window back.
std::expected<void, std::string> GtkHost::hide(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_widget_hide(window->window);
  return {};
}

std::expected<void, std::string> GtkHost::minimise(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_window_iconify(GTK_WINDOW(window->window));
  return {};
}

// A request to the window manager. The stored flag changes only when the state event arrives, so
// reading flags directly afterwards may still give the old value.
std::expected<void, std::string> GtkHost::set_maximized(std::string_view label, bool maximized) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(window->window));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window->window));
  }
  return {};
}

std::expected<void, std::string> GtkHost::set_fullscreen(std::string_view label, bool fullscreen) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window->window));
  }
  return {};
}

namespace {

// The press to start from: the web view's last one, else the pointer where it is now.
void drag_origin(const NativeWindow& window, gint& button, gint& x, gint& y, guint32& time) {
  // A stored button of 0 means the view has not seen a press yet; the primary button then stands
  // in and the position comes from the pointer itself.
  button = window.press_button != 0 ? static_cast<gint>(window.press_button) : GDK_BUTTON_PRIMARY;
  x = static_cast<gint>(window.press_x);
  y = static_cast<gint>(window.press_y);
  time = window.press_time;
  if (window.press_button != 0) return;
  GdkDisplay* display = gtk_widget_get_display(window.window);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  }
}

}  // namespace

// Lets a page act as the title bar: the page asks for the move, and the press recorded by
// on_view_press supplies the details the window manager needs.
std::expected<void, std::string> GtkHost::begin_move_drag(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gint button = 0, x = 0, y = 0;
  guint32 time = GDK_CURRENT_TIME;
  drag_origin(*window, button, x, y, time);
  gtk_window_begin_move_drag(GTK_WINDOW(window->window), button, x, y, time);
  return {};
}

// The page's own way to resize, beside the strips; here the caller names the edge and no size or
// state check is made.
std::expected<void, std::string> GtkHost::begin_resize_drag(std::string_view label, Edge edge) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gint button = 0, x = 0, y = 0;
  guint32 time = GDK_CURRENT_TIME;
  drag_origin(*window, button, x, y, time);
  gtk_window_begin_resize_drag(GTK_WINDOW(window->window), gdk_edge(edge), button, x, y, time);
  return {};
}

namespace {

// Carries the callback and the dialog's reference across the wait for the user; on_dialog_response
// takes ownership of it and deletes it.
struct DialogJob {
  GtkFileChooserNative* dialog = nullptr;
  DialogDone done;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  std::optional<std::filesystem::path> chosen;
  // Cancelling or closing the dialog leaves the choice empty, and the callback still runs, so a
  // caller can tell that the dialog has ended.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  job->done(std::move(chosen));
  g_object_unref(job->dialog);
}

}  // namespace

// Returns as soon as the dialog is shown; the choice arrives later through done on the host
// thread. An unknown parent label is not an error, the dialog then simply has no parent.
std::expected<void, std::string> GtkHost::open_file_dialog(const FileDialogSpec& spec, DialogDone done) {
  NativeWindow* parent = impl_->find(spec.parent);
  const GtkFileChooserAction action = spec.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      spec.title.c_str(), parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Restricts the choice to local files, because the answer is handed on as a file system path.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!spec.extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    for (const auto& extension : spec.extensions) {
      // Either case, as the system's own dialogs match extensions.
      std::string pattern = "*.";
      for (char c : extension) {
        const char lower = static_cast<char>(g_ascii_tolower(c));
        const char upper = static_cast<char>(g_ascii_toupper(c));
        // Letters become a pair in brackets and other characters stay single: "mp3" gives
        // "*.[mM][pP]3".
        pattern += lower == upper ? std::string(1, c) : std::string("[") + lower + upper + "]";
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter
  }
  auto* job = new DialogJob{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return {};
}

std::expected<void, std::string> GtkHost::set_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected(std::string(msg::kNoClipboard));
  // The length is passed along because a string_view need not end in a null character.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

// Destroys the window at once without asking on_close_requested; request_close is the call that
// lets the handler refuse. The table entry is gone when this returns.
std::expected<void, std::string> GtkHost::close(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_widget_destroy(window->window);
  return {};
}

// Starts the script and returns. No callback is given, so its result and any script error are not
// reported; success means only that the window exists.
std::expected<void, std::string> GtkHost::evaluate(std::string_view label, const std::string& script) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

// Starts from the flags the callbacks recorded and works out two afresh. A window counts as shown
// only if it is both set visible and mapped, and as active only if it has the focus and the
// session is not locked.
std::expected<WindowFlags, std::string> GtkHost::flags(std::string_view label) const {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  WindowFlags flags = window->flags;
  flags.shown = gtk_widget_get_visible(window->window) && window->flags.shown;
  flags.active = gtk_window_is_active(GTK_WINDOW(window->window)) && !impl_->session_inactive;
  return flags;
}

namespace {

// GDK reports logical units, the interface uses physical pixels: a work area of 1920x1050 at scale
// 2 becomes 3840x2100. The work area leaves out panels and docks.
Monitor physical_monitor(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
}

}  // namespace

// Finds the monitor that holds a point in physical pixels, or none if it lies outside them all.
std::optional<Monitor> GtkHost::monitor_at(double x, double y) const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  // The toolkit's own lookup takes its scaled coordinates and never says "none".
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle bounds{};
    // The full geometry decides the hit, so a point on a panel still finds its monitor, although
    // the result describes only the work area.
    gdk_monitor_get_geometry(monitor, &bounds);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    // The right and bottom limits are exclusive: on a monitor 1920 wide from 0, x = 1919 is inside
    // and 1920 belongs to its neighbour.
    if (x >= bounds.x * scale && x < (bounds.x + bounds.width) * scale && y >= bounds.y * scale &&
        y < (bounds.y + bounds.height) * scale) {
      return physical_monitor(monitor);
    }
  }
  return std::nullopt;
}

std::optional<Monitor> GtkHost::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first in the list is used then, and an empty result
  // remains for a display without any.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return physical_monitor(monitor);
}

// Takes position and size in physical pixels, the same units that Monitor uses, and converts them
// to GTK's logical ones.
std::expected<void, std::string> GtkHost::set_geometry(std::string_view label, std::int32_t x, std::int32_t y,
                                                       std::uint32_t width, std::uint32_t height) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  const double scale = std::max(1, gtk_widget_get_scale_factor(window->window));
  // Halves round away from zero: at scale 2 a width of 801 becomes 401 and an x of -3 becomes -2.
  // Positions may be negative; sizes are raised to at least 1, so a width of 0 becomes 1.
  const auto logical = [scale](double value) { return static_cast<gint>(std::lround(value / scale)); };
  const gint w = std::max(1, logical(width));
  const gint h = std::max(1, logical(height));
  if (!window->spec.resizable) {
    // A window the user cannot resize takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(window->view), w, h);
  }
  gtk_window_resize(GTK_WINDOW(window->window), w, h);
  gtk_window_move(GTK_WINDOW(window->window), logical(x), logical(y));
  return {};
}

// The icon is created with the first menu and kept; later calls only replace its menu. Its
// callback holds Impl's address, which is why the destructor removes the tray first.
void GtkHost::set_tray_menu(const TrayMenu& menu) {
  if (!impl_->tray) {
    impl_->tray = std::make_unique<TrayIcon>([impl = impl_.get()](TrayItem item) {
      if (impl->events.on_tray_item) impl->events.on_tray_item(item);
    });
  }
  impl_->tray->set_menu(menu);
}

bool GtkHost::tray_icon_shown() const { return impl_->tray && impl_->tray->shown(); }

std::expected<void, std::string> GtkHost::set_theme(std::string_view label, Theme theme) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  window->theme = theme;
  return {};
}

// This GTK setting belongs to the whole application, so it affects all windows and dialogs at
// once.
void GtkHost::set_prefer_dark(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
}

// Asks the desktop portal for the colour scheme, waiting at most 1000 milliseconds. An empty
// result covers a missing bus, a missing portal and a desktop without a preference alike.
std::optional<bool> GtkHost::desktop_prefers_dark() {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(session);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The portal wraps the value once more than it documents on some versions.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Unwraps however many layers there are. Each step gets its own reference to the inner value, so
  // the outer one can be released before moving on.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> dark;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(value);  // 0 no preference, 1 dark, 2 light
    // Any number other than 1 or 2 leaves the result empty, so an unfamiliar value reads as no
    // preference.
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return dark;
}

namespace {

// Keeps the callback alive while the engine works; on_cleared takes ownership and deletes it.
struct ClearJob {
  ClearDone done;
};

void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ClearJob> job(static_cast<ClearJob*>(data));
  GError* error = nullptr;
  const gboolean ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  if (ok) {
    job->done({});
  } else {
    job->done(std::unexpected(std::string(error != nullptr ? error->message : "")));
    g_clear_error(&error);
  }
}

}  // namespace

// The data belongs to the context, so clearing it for one window also clears it for the others
// that share its folder. An unknown label is reported by the return value alone, and done is then
// not called.
std::expected<void, std::string> GtkHost::clear_browsing_data(std::string_view label, bool everything,
                                                              ClearDone done) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(window->context);
  const auto kinds = everything ? WEBKIT_WEBSITE_DATA_ALL : WEBKIT_WEBSITE_DATA_DISK_CACHE;
  // A time span of 0 means data of any age is removed.
  webkit_website_data_manager_clear(manager, kinds, 0, nullptr, on_cleared, new ClearJob{std::move(done)});
  return {};
}

}  // namespace qv::desktop

namespace qv::desktop {

// Gives the window's size in logical units with the scale beside it; multiplying the two yields
// physical pixels.
std::expected<Area, std::string> GtkHost::inner_area(std::string_view label) const {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
  return Area{static_cast<double>(width), static_cast<double>(height),
              static_cast<double>(std::max(1, gtk_widget_get_scale_factor(window->window)))};
}

// Measures the space the page itself has been given, which follows layout and so can lag behind a
// size just requested.
std::expected<Area, std::string> GtkHost::view_area(std::string_view label) const {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  GtkWidget* view = GTK_WIDGET(window->view);
  return Area{static_cast<double>(gtk_widget_get_allocated_width(view)),
              static_cast<double>(gtk_widget_get_allocated_height(view)),
              static_cast<double>(std::max(1, gtk_widget_get_scale_factor(view)))};
}

// Takes logical units, unlike set_geometry, and leaves the position alone.
std::expected<void, std::string> GtkHost::set_inner_size(std::string_view label, double width, double height) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  // Written as a negated test so that a NaN, for which each comparison is false, is refused too.
  // The bounds also keep the rounded value well inside gint.
  if (!(width >= 1 && height >= 1 && width <= 100'000 && height <= 100'000)) {
    return std::unexpected(std::string(msg::kBadWindowSize));
  }
  gtk_window_resize(GTK_WINDOW(window->window), static_cast<gint>(std::lround(width)),
                    static_cast<gint>(std::lround(height)));
  return {};
}

std::optional<Monitor> GtkHost::window_monitor(std::string_view label) const {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* surface = gtk_widget_get_window(window->window);
  // A window that has not been realized has no surface yet and so lies on no monitor.
  if (display == nullptr || surface == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
  if (monitor == nullptr) return std::nullopt;
  return physical_monitor(monitor);
}

// Gives the X11 window id, comparable with foreground_id. 0 means there is none: an unknown label,
// a window not yet realized or a display other than X11.
std::uint64_t GtkHost::native_id(std::string_view label) const {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return 0;
  GdkWindow* surface = gtk_widget_get_window(window->window);
  if (surface == nullptr) return 0;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(surface)) return gdk_x11_window_get_xid(surface);
#endif
  return 0;
}

// Returns the id of whichever window has the focus, including those of other programs, or 0 if it
// cannot be told.
std::uint64_t GtkHost::foreground_id() const {
  // The window manager names the focused window in the root window's property.
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return 0;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  const gboolean found = gdk_property_get(root, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"),
                                          gdk_atom_intern_static_string("WINDOW"), 0, 1, FALSE, &type, &format,
                                          &length, &data);
  std::uint64_t id = 0;
  // Items of format 32 arrive as C longs, whatever their size on the wire.
  if (found && data != nullptr && format == 32 && length >= static_cast<gint>(sizeof(long))) {
    long value = 0;
    // Copied byte by byte because the buffer is typed as bytes and reading it through a long
    // pointer would break the aliasing rules.
    std::memcpy(&value, data, sizeof value);
    id = static_cast<std::uint64_t>(static_cast<unsigned long>(value));
  }
  g_free(data);
  return id;
}

// Behaves like the user's click on the close button: it raises the delete event, so
// on_close_requested may keep the window open. Success means only that the request was made.
std::expected<void, std::string> GtkHost::request_close(std::string_view label) {
  NativeWindow* window = impl_->find(label);
  if (window == nullptr) return missing(label);
  gtk_window_close(GTK_WINDOW(window->window));
  return {};
}

}  // namespace qv::desktop
