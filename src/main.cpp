#include <iostream>

#include "core/command_line.hpp"
#include "core/entry.hpp"
#include "gateway/core_adapter.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
  // Everything the program creates is private to its user unless made otherwise.
  qv::platform::use_private_umask();
  qv::gateway::register_gateway_with_core();
  return qv::core::run_program(qv::core::CommandLine(argc, argv), std::cerr);
}
