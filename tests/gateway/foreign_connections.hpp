#pragma once

// Connections that another account on this machine holds open to loopback ports:
// a child process that becomes the user "nobody", connects to the ports in turn,
// and counts the connections the server closes while it still holds them all.
// Opening them as another user needs root.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::gateway::test {

class ForeignConnections {
 public:
  // Starts the child: `count` connections, the i-th to ports[i % ports.size()];
  // `first_request` (when not empty) is sent on the first one.
  ForeignConnections(std::vector<std::uint16_t> ports, int count, std::string first_request = {});
  // However the test ends, the child is let go and reaped.
  ~ForeignConnections();
  ForeignConnections(const ForeignConnections&) = delete;
  ForeignConnections& operator=(const ForeignConnections&) = delete;

  bool started() const { return child_ > 0; }
  // Every connection is made and still open on the child's side.
  bool wait_connected();
  // How many of them the server closed within ten seconds of wait_connected();
  // none when the child did not report.
  std::optional<int> closed_count();
  // Lets the child close its side and end; whether it ended with success.
  bool finish();

 private:
  pid_t child_ = -1;
  int ready_ = -1;  // the child's reports
  int go_ = -1;     // closed or written to let the child end
  std::vector<std::uint16_t> ports_;
  std::vector<int> fds_;
  std::string first_request_;
};

}  // namespace qv::gateway::test
