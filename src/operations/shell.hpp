#pragma once

// What the main-window dispatcher needs of the desktop shell: whether the main
// window exists, the tray state, the windows' theme, the interface events and
// launch at login. The desktop shell implements it; the calling window's label
// comes with each call.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::operations {

inline constexpr std::string_view kMainWindowLabel = "main";

class Shell {
 public:
  virtual ~Shell() = default;

  // Whether the application's window "main" exists now.
  virtual bool main_window_exists() = 0;
  // Publishes the tray state built from a state snapshot; `busy` forces the busy
  // mark, otherwise the snapshot's trace transition decides. Never fails.
  virtual void publish_tray_state(const boost::json::value& snapshot, bool busy) = 0;
  // Gives every window the theme for "day", "night" or any other text (the
  // system's); the first window's refusal is the answer.
  virtual std::expected<void, std::string> apply_window_theme(std::string_view theme) = 0;
  // Sends a named event with its payload to the windows; a failure to send is ignored.
  virtual void emit_event(std::string_view event, const boost::json::value& payload) = 0;

  // Launch at login: registers this program to start hidden at login (true) or
  // removes the registration (false). On Linux the registration is the user's
  // autostart entry, which every desktop shell shares, hence the default.
  virtual std::expected<void, std::string> set_launch_at_login(bool enabled);
  // Whether the registration starts this very program.
  virtual std::expected<bool, std::string> launch_at_login_registered();
};

}  // namespace qv::operations
