#include "app/headless.hpp"

#include "platform/termination_signal.hpp"

namespace qv::app {

int run_headless(App& app, std::ostream& err) {
  platform::wait_for_termination_signal();
  return app.close_for_exit(err);
}

}  // namespace qv::app
