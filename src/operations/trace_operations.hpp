#pragma once

// The trace store operations: the index diagnosis and its repair, the removal of
// the whole recorded history and the storage settings (arms of the core
// dispatcher), and the dashboard window (the main window's own). They reach the
// program's trace store through TraceStoreAccess, which the program's subsystems
// provide beside core::Subsystems.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "operations/registry.hpp"
#include "operations/shell.hpp"
#include "traces/trace_store.hpp"

namespace qv::operations {

class TraceStoreAccess {
 public:
  virtual ~TraceStoreAccess() = default;
  // The open trace store, null while none is open; called with the core mutex held.
  virtual traces::TraceStoreHandle trace_store() = 0;
  // Puts a store opened on a new trace folder in the old one's place; the old one goes.
  virtual void replace_trace_store(traces::TraceStoreHandle store) = 0;
};

// Store mutex held. Rebuilds index.json from the session files of the trace root.
// `confirmed_sha256`: the digest of the diagnosis the user confirmed, when given.
OperationResult apply_trace_index_repair(traces::TraceStore& store, const boost::json::value& confirmed_sha256);
// Store mutex held. Deletes every session and the usage-only totals.
std::expected<void, std::string> clear_trace_history(traces::TraceStore& store);

// Runs inside updateTraceDirectories after its folders are created and the new
// store is opened, before settings.json is read again; lets a test change the file
// from outside at exactly that moment. Empty: nothing runs.
void set_directory_check_hook_for_test(std::function<void()> hook);

// The dashboard window on `url`: the main window's monitor less a margin, at most
// 1280 x 820 logical pixels and centred on it; 1280 x 820 centred without a monitor.
WebviewWindowSpec dashboard_window_spec(std::string url, std::string_view theme,
                                        const std::optional<MonitorArea>& monitor);

// The web-view data folder name under which isolated runs keep the viewer's data.
inline constexpr std::string_view kViewerWebviewName = "viewer-webview";

void add_trace_store_arms(Registries& registries);

}  // namespace qv::operations
