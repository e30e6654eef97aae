#pragma once

// How long the user has left keyboard and mouse alone, from the X server's
// screen-saver extension. Without an X display, or a server without the
// extension (a Wayland session, a headless start), the time is unknown.

#include <chrono>
#include <memory>
#include <optional>

#include "desktop/window_host.hpp"

namespace qv::desktop {

class IdleTime final : public IdleClock {
 public:
  // Opens a display connection of its own; unusable ones answer unknown.
  IdleTime();
  ~IdleTime() override;
  IdleTime(const IdleTime&) = delete;
  IdleTime& operator=(const IdleTime&) = delete;

  std::optional<std::chrono::milliseconds> idle() override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace qv::desktop
