#include <iostream>

#include "app/program.hpp"
#include "core/command_line.hpp"
#include "platform/allocator.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
  // Everything the program creates is private to its user unless made otherwise.
  qv::platform::use_private_umask();
  qv::platform::keep_freed_memory_for_reuse();
  return qv::app::run_program(qv::core::CommandLine(argc, argv), std::cerr);
}
