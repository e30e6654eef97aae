#include "clients/pending_switch.hpp"

#include "clients/claude_desktop_transaction.hpp"
#include "clients/recovery_ledger.hpp"

namespace qv::clients {

std::expected<void, std::string> apply_pending_provider_switch(const core::Vorna& core,
                                                               const boost::json::value& takeover) {
  // Claude Desktop's undo writes nothing when it cannot be carried out, so its
  // check goes first and its undo comes after the drift checks of both files.
  if (auto possible = check_claude_desktop_restore(core); !possible) return possible;
  return undo_trace_client_configs(core, takeover, [&core] { return restore_claude_desktop(core); });
}

}  // namespace qv::clients
