// Stands in for a freshly installed program started with the update challenge:
// "exit <code>" ends at once with that code; "other-pid" writes a ready receipt
// naming a process other than itself, then lingers a few seconds. Started as an
// updater ("--install-update ..."), it writes its arguments, one a line, to its
// own path followed by ".args" and ends. Started by an updater as the replaced
// program, it takes its mode from QV_FAKE_NEW_PROGRAM_MODE ("exit 2" or "other-pid").
// Started with a data root ("--data-root <folder>"), as an updater restarts the real
// program, it confirms its own start like the real program and lingers.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/object.hpp>

#include "core/json.hpp"

int main(int argc, char** argv) {
  const char* given = std::getenv("QV_FAKE_NEW_PROGRAM_MODE");
  const std::string mode = given != nullptr ? std::string(given) : argc > 1 ? argv[1] : "";
  if (mode == "exit 2") return 2;
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "--install-update") {
    std::ofstream out{std::string(argv[0]) + ".args"};
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    return 0;
  }
  const bool own_start = mode == "--data-root";
  if (mode != "other-pid" && !own_start) return 64;
  const char* dir = std::getenv("QEL_VASK_UPDATE_READY_DIR");
  const char* nonce = std::getenv("QEL_VASK_UPDATE_READY_NONCE");
  if (dir == nullptr || nonce == nullptr) return 65;
  std::ifstream in(std::string(dir) + "/challenge.json");
  std::stringstream text;
  text << in.rdbuf();
  auto challenge = qv::core::parse_json(text.str());
  if (!challenge || !challenge->is_object()) return 66;
  boost::json::object receipt;
  receipt["nonce"] = nonce;
  receipt["pid"] = static_cast<std::uint64_t>(own_start ? ::getpid() : ::getppid());
  receipt["sha256"] = challenge->as_object().at("sha256");
  std::ofstream(std::string(dir) + "/ready.tmp") << qv::core::write_json(receipt);
  std::rename((std::string(dir) + "/ready.tmp").c_str(), (std::string(dir) + "/ready.json").c_str());
  ::sleep(5);  // still running while the updater reads the receipt
  return 0;
}
