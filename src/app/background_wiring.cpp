#include "app/background_wiring.hpp"

namespace qv::app {

shell::LoopParts background_loop_parts(App& app) {
  shell::LoopParts parts;
  parts.registries = &app.registries();
  parts.core = app.core();
  parts.above = &app.subsystems();
  parts.clock = shell::system_loop_clock();
  // The automatic update steps join `parts.steps` here, with the installation of
  // what they ask for in `parts.install`.
  return parts;
}

}  // namespace qv::app
