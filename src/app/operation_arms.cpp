#include "app/operation_arms.hpp"

#include "operations/settings_operations.hpp"
#include "operations/tracing_operations.hpp"

namespace qv::app {

void add_operation_arms(operations::Registries& registries) {
  operations::add_settings_arms(registries);
  operations::add_tracing_arms(registries);
}

}  // namespace qv::app
