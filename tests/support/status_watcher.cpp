// A stand-in for a desktop's status area on the test's session bus: it takes the
// watcher's well-known name, accepts item registrations, and reads what each item
// shows in its menu. One line per event on standard output:
//   ready                                      the name is ours
//   item {"id":..,"title":..,"items":[{"label":..,"enabled":..}]}   an item and its menu
// Commands, one per line on standard input:
//   layout            prints the last item's menu again
//   click <label>     chooses the menu item with that label
// Usage: qel-status-watcher
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace {

// GLib checks incoming calls against this description before on_call runs, so on_call can unpack
// one string without testing the signature, and a call not declared here is refused by GLib.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The bus name and object path together address the item; its menu is a second object under the
// same bus name, found through the item's Menu property.
struct Item {
  std::string bus;
  std::string path;
  std::string menu;
};

GDBusConnection* connection = nullptr;
std::vector<Item> items;
GMainLoop* loop = nullptr;

// A JSON string: UTF-8 kept as it is, only quotes, backslashes and control characters escaped.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    // Plain char may be signed; without the cast the bytes of a UTF-8 character would be negative,
    // pass the test below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(*c);
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += *c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

// The caller owns the value it gets and must unref it; a failed or timed-out call is reported on
// standard error and gives nullptr. The call blocks for up to five seconds, and the main loop
// handles nothing meanwhile.
GVariant* item_property(const Item& item, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.bus.c_str(), item.path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::cerr << "property " << name << ": " << error->message << std::endl;
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The menu's top-level items: (id, label, enabled).
struct Entry {
  gint32 id;
  std::string label;
  bool enabled;
};

// Asks for the layout from the root, id 0, at full depth (-1), but makes entries from the root's
// direct children alone. A failed call gives an empty list, as an empty menu does.
std::vector<Entry> menu_entries(const Item& item) {
  std::vector<Entry> entries;
  GError* error = nullptr;
  const gchar* names[] = {"label", "enabled", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection, item.bus.c_str(), item.menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, names), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (reply == nullptr) {
    std::cerr << "layout: " << error->message << std::endl;
    g_clear_error(&error);
    return entries;
  }
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // The menu protocol lets an item leave out properties that have their default value, so a
    // missing label stays empty and a missing enabled stays true.
    Entry entry{0, "", true};
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const gchar* label = nullptr;
    // &s borrows the text from properties, so it is copied into the entry before properties is
    // released.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Asks the item afresh on each call, so layout shows the menu as it is now. The line is put
// together whole and flushed, so that a test reading a pipe gets it at once.
void print_item(const Item& item) {
  GVariant* id = item_property(item, "Id");
  GVariant* title = item_property(item, "Title");
  std::string line = "item {\"id\":" + quoted(id != nullptr ? g_variant_get_string(id, nullptr) : "") +
                     ",\"title\":" + quoted(title != nullptr ? g_variant_get_string(title, nullptr) : "") +
                     ",\"items\":[";
  bool first = true;
  for (const auto& entry : menu_entries(item)) {
    line += std::string(first ? "" : ",") + "{\"label\":" + quoted(entry.label.c_str()) +
            ",\"enabled\":" + (entry.enabled ? "true" : "false") + "}";
    first = false;
  }
  line += "]}";
  if (id != nullptr) g_variant_unref(id);
  if (title != nullptr) g_variant_unref(title);
  std::cout << line << std::endl;
}

// Handles both registration methods; a host's is merely acknowledged. An item's is turned into an
// address, answered, completed with its menu path, stored and printed.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) != "RegisterStatusNotifierItem") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  Item item;
  // An item names either its object path (on the caller's connection) or a bus name.
  if (service[0] == '/') {
    item.bus = sender;
    item.path = service;
  } else {
    item.bus = service;
    item.path = "/StatusNotifierItem";
  }
  // Answered before the item is asked for anything: an item that waits for this reply could not
  // serve the Get calls. The reply also gives up the invocation, so the texts were copied into
  // item first.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  GVariant* menu = item_property(item, "Menu");
  if (menu != nullptr) {
    item.menu = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
  }
  items.push_back(item);
  print_item(item);
}

// The last branch serves RegisteredStatusNotifierItems, the one declared property not tested by
// name; its strings are bus and path joined, as in :1.5/org/x. A host is claimed so that items
// which look for one carry on.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  const std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder registered;
  g_variant_builder_init(&registered, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&registered, "s", (item.bus + item.path).c_str());
  return g_variant_builder_end(&registered);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

// GLib runs this before it requests the name, so the object already answers when an item sees the
// name appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  connection = bus;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { std::cout << "ready" << std::endl; }

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  std::cerr << "the watcher's name is taken" << std::endl;
  g_main_loop_quit(loop);
}

// Takes one line per call; GLib calls again while its buffer still holds more. End of input or a
// read error ends the main loop, so a test stops the watcher by closing its input.
gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  std::string command(text, length);
  g_free(text);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  if (items.empty()) {
    std::cout << "no-item" << std::endl;
    return G_SOURCE_CONTINUE;
  }
  // The reference stays valid through the blocking calls below, because on_call, which could grow
  // the vector, runs from the main loop.
  const Item& item = items.back();
  if (command == "layout") {
    print_item(item);
  } else if (command.starts_with("click ")) {
    const std::string label = command.substr(6);
    bool found = false;
    // Fetches the menu again for current ids. Without a break, two items with the same label are
    // both clicked and give two lines.
    for (const auto& entry : menu_entries(item)) {
      if (entry.label != label) continue;
      found = true;
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          connection, item.bus.c_str(), item.menu.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
      std::cout << (reply != nullptr ? "clicked" : "click-failed") << std::endl;
      g_clear_error(&error);
    }
    if (!found) std::cout << "no-such-item" << std::endl;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  // Made first because the callbacks quit it; they run once the loop is going, not inside
  // g_bus_own_name.
  loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, nullptr, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  g_main_loop_run(loop);
  return 0;
}
