#pragma once

// The name tables of the three dispatchers: each name with its marks and the arm
// that performs it. The names and marks are fixed here; the arms are given by the
// subsystems from the program's start-up, each with one add_arm call:
//
//   registries.core.add_arm("getDashboardUrl", blocking_arm(&get_dashboard_url));
//
// A name whose arm was never given gets the dispatcher's "not available" answer.

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"

namespace qv::maintenance {
struct UpdateSource;
}

namespace qv::operations {

class Shell;

using OperationResult = std::expected<boost::json::value, std::string>;

// What the core dispatcher does before an arm runs.
struct CoreMarks {
  bool settings_fresh = false;       // M: settings.json must be what the core last read or wrote
  bool gateway_procedure = false;    // G: runs through the gateway-running procedure while the gateway runs
  bool isolated_only = false;        // I: the arm answers only in isolated verification runs
  bool own_freshness_check = false;  // the arm checks settings freshness itself, at its own moment
  friend bool operator==(const CoreMarks&, const CoreMarks&) = default;
};

// How the main-window dispatcher performs one of its own names.
enum class WindowHandling {
  kWindow,        // with the application handle, without the core lock
  kLock,          // takes the core lock for part of its work
  kCoreAndStep,   // the core dispatcher under the core lock, with a step of its own
  kVerification,  // only in verification runs; elsewhere the core path answers
};

// The line mode's own names take the core lock for their own work; nothing to mark.
struct LineMarks {
  friend bool operator==(const LineMarks&, const LineMarks&) = default;
};

// One core operation as its arm sees it; the caller holds the core lock.
struct CoreCall {
  core::Vorna& core;
  core::Subsystems& above;
  std::string_view name;
  const boost::json::array& args;
  const boost::json::value& first;  // the first argument, null when there is none
};
using CoreArm = std::function<net::Awaitable<OperationResult>(CoreCall&)>;

// One line-mode or main-window operation performed by the dispatcher itself; the
// arm takes the core lock for the parts of its work that need it.
struct OwnCall {
  const core::CoreHandle& core;
  core::Subsystems& above;
  std::string_view name;
  const boost::json::array& args;
  const boost::json::value& first;
  // The desktop shell of the calling window; null in line mode, which has no windows.
  Shell* shell;
};
using OwnArm = std::function<net::Awaitable<OperationResult>(OwnCall&)>;

template <typename Marks>
struct NameRow {
  std::string_view name;
  Marks marks;
};

template <typename Marks, typename Arm>
class Registry {
 public:
  struct Entry {
    std::string_view name;
    Marks marks;
    Arm arm;  // empty until the subsystem that performs it gives it
  };

  explicit Registry(std::span<const NameRow<Marks>> rows) {
    entries_.reserve(rows.size());
    for (const auto& row : rows) entries_.push_back(Entry{row.name, row.marks, {}});
  }

  // Gives a name of this table its arm; false for a name the table does not hold,
  // so that an arm added to the wrong dispatcher shows at start-up.
  bool add_arm(std::string_view name, Arm arm) {
    auto found = std::ranges::find(entries_, name, &Entry::name);
    if (found == entries_.end()) return false;
    found->arm = std::move(arm);
    return true;
  }

  // The entry of exactly this name (case-sensitive, whole text), or null.
  const Entry* find(std::string_view name) const {
    auto found = std::ranges::find(entries_, name, &Entry::name);
    return found == entries_.end() ? nullptr : &*found;
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

using CoreRegistry = Registry<CoreMarks, CoreArm>;
using WindowRegistry = Registry<WindowHandling, OwnArm>;
using LineRegistry = Registry<LineMarks, OwnArm>;

// What guard 4 does for a G name while the gateway runs: given the call and the
// arm, it answers in the arm's place. Empty: the arm runs directly.
using GatewayProcedure = std::function<net::Awaitable<OperationResult>(CoreCall&, const CoreArm&)>;

// The switches of an isolated verification run, read once from the process's
// arguments; the main-window dispatcher's verification guard tests them.
struct VerificationSwitches {
  bool smoke = false;            // the whole argument "--smoke"
  bool root = false;             // "--vorna-root" with a value
  bool provider_switch = false;  // the whole argument "--smoke-provider-switch"
};

// The three tables, built once at start-up and read by every dispatch.
struct Registries {
  Registries();
  CoreRegistry core;
  WindowRegistry window;
  LineRegistry line;
  GatewayProcedure gateway_procedure;
  VerificationSwitches verification;
  // Where updates come from; given with the update arms, read by the automatic update steps.
  std::shared_ptr<const maintenance::UpdateSource> update_source;
};

// The fixed name tables.
std::span<const NameRow<CoreMarks>> core_names();
std::span<const NameRow<WindowHandling>> window_names();
std::span<const NameRow<LineMarks>> line_names();

// An arm over a body that does file work: the body runs on the pool for blocking
// work while the caller keeps the core lock.
using BlockingBody = std::function<OperationResult(CoreCall&)>;
CoreArm blocking_arm(BlockingBody body);

}  // namespace qv::operations
