#pragma once

// How long the user has left keyboard and mouse alone, from the X server's
// screen-saver extension. Without an X display, or a server without the
// extension (a Wayland session, a headless start), the time is unknown.

#include <chrono>
#include <memory>
#include <optional>

namespace qv::desktop {

class IdleTime {
 public:
  // Opens a display connection of its own; unusable ones answer unknown.
  IdleTime();
  ~IdleTime();
  IdleTime(const IdleTime&) = delete;
  IdleTime& operator=(const IdleTime&) = delete;

  // One caller thread at a time.
  std::optional<std::chrono::milliseconds> idle();

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace qv::desktop
