#pragma once

// The model service each of the two own clients (Codex, Claude Code) uses: the
// connection selected for it, or what its own configuration names. Tracing serves
// the clients' requests with these targets; the direct configurations point the
// clients' files straight at them otherwise. Everything here runs under the core
// lock held by the caller and writes no file itself; only the direct
// configurations it brings in line write theirs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/client_routes.hpp"
#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

struct ClientTargets {
  std::optional<core::Provider> codex;
  std::optional<core::Provider> claude;
};

// Whether a client takes part when clientEnabled does not say: a selected
// connection with an address, else (Codex, Claude Code) a usable setup of its own.
// `verification` accepts a loopback address in the client's own setup. An
// inspection that fails counts as a client that does not take part.
bool infer_client_enabled(const core::Vorna& core, std::string_view client, bool verification);

// The targets of both clients, checked as the gateway's takeover needs them. With
// `verify_accounts` every subscription target must have an account that would
// serve it now, with a valid access token, and a saved Codex connection needs a
// model. The direct configurations of saved-connection targets are brought in
// line, Codex's first; a failure after Codex's leaves Codex's in place.
net::Awaitable<std::expected<ClientTargets, std::string>> resolve_client_target(const core::Vorna& core,
                                                                                bool verify_accounts,
                                                                                bool verification);

// The core's view of the inference, for `client_enabled`.
class ClientTargetInference final : public core::ClientEnabledInference {
 public:
  explicit ClientTargetInference(bool verification) : verification_(verification) {}
  bool infer_client_enabled(const core::Vorna& core, std::string_view client) const override;

 private:
  bool verification_;
};

}  // namespace qv::clients
