/*
 * Checks a downloaded update and hands it to a detached copy of the running program, which
 * receives its whole task as command-line switches. The file name decides between the setup road
 * and the portable road. On both, the installation and path checks come before the copy is placed
 * beside the download, so an update refused by them leaves no new file there and starts nothing.
 * Nothing is kept between calls, and each failure travels back as message text for the caller.
 */
#include "maintenance/update_install.hpp"

#include <unistd.h>

#include "core/io_error.hpp"
#include "core/portable_update.hpp"
#include "maintenance/installation.hpp"
#include "maintenance/messages.hpp"
#include "platform/detached_start.hpp"
#include "platform/executable_file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kUninstallerName = "uninstall.exe";

// A missing key and a value that is not a string both give nothing, while an empty string counts
// as present.
std::optional<std::string> text_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The host gives no reason when it cannot name the executable, so the failure is reported with the
// text for ENOENT.
std::expected<fs::path, std::string> own_program(const platform::InstallationHost& host) {
  auto own = host.own_executable();
  if (!own) return std::unexpected(core::io_error_text(ENOENT));
  return *own;
}

// The running program, copied beside the download under the updater's name. A
// copy an earlier program of the same pid left there is replaced; anything but a
// regular file under that name is not.
std::expected<fs::path, std::string> place_updater_copy(const fs::path& own, const fs::path& folder,
                                                        std::string_view prefix) {
  // The pid keeps the copies of two programs running at once apart: pid 4321 on the portable road
  // gives "qel-native-update-4321".
  const fs::path copy = folder / (std::string(prefix) + std::to_string(platform::current_pid()));
  // The source is opened before the old copy is removed, so an unreadable program leaves the
  // folder as it was.
  auto source = platform::open_program_file(own);
  if (!source) return std::unexpected(core::io_error_text(source.error()));
  auto left = platform::entry_info(copy);
  if (!left) return std::unexpected(core::io_error_text(left.error()));
  // ENOENT is accepted because the old copy may vanish between the look and the unlink, and its
  // absence is all that is wanted.
  if (left->kind == platform::EntryKind::regular && ::unlink(copy.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(core::io_error_text(errno));
  }
  // Mode 0700 gives the owner alone the right to read, write and run the copy.
  if (auto copied = platform::copy_executable_into_place(source->get(), copy, 0700); !copied) {
    return std::unexpected(core::io_error_text(copied.error()));
  }
  return copy;
}

// Success means only that the process was started; its outcome is not awaited here. The copy's own
// path goes in as argv[0], ahead of the switches.
std::expected<void, std::string> start_updater(const fs::path& copy, std::vector<std::string> args) {
  platform::DetachedStart start;
  start.argv.push_back(copy.string());
  for (auto& arg : args) start.argv.push_back(std::move(arg));
  start.working_directory = copy.parent_path();
  if (auto started = platform::start_detached(start); !started) {
    return std::unexpected(core::io_error_text(started.error()));
  }
  return {};
}

// Passes only when the registration describes this very program: its folder, its two identifying
// values, an uninstaller beside it and its digest must all fit. Each mismatch gives the same
// message, so the caller cannot tell which test failed.
std::expected<void, std::string> check_registered_setup(const platform::InstallationHost& host) {
  const auto refused = [] { return std::unexpected(std::string(msg::kNotRegisteredSetup)); };
  const auto own = host.own_executable();
  const auto folder = host.registration_value("Path");
  if (!own || !folder || folder->empty()) return refused();
  // Comparing optionals makes an absent value differ from the expected one, so a missing
  // registration entry is refused like a wrong one.
  if (host.registration_value("AppId") != std::optional<std::string>(kRegisteredAppId) ||
      host.registration_value("InstallerType") != std::optional<std::string>(kRegisteredInstallerType)) {
    return refused();
  }
  if (!paths_name_same_file(host, fs::path(*folder) / kInstalledProgramName, *own)) return refused();
  auto uninstaller = platform::entry_info(fs::path(*folder) / kUninstallerName);
  if (!uninstaller || uninstaller->kind != platform::EntryKind::regular) return refused();
  // The digests are compared as text, so the recorded one must match in letter case too.
  const auto recorded = host.registration_value("BinarySha256");
  auto own_sha = core::file_sha256_hex(*own);
  if (!recorded || !own_sha || *own_sha != *recorded) return refused();
  return {};
}

// The expected digest and version come from the handoff and must both be there before anything
// else is looked at. The installation is checked next, then the file, then its folder, and only
// after these is the updater copy made.
std::expected<void, std::string> install_setup(const platform::InstallationHost& host,
                                               const core::CommandLine& command_line, const fs::path& path,
                                               const json::object& handoff) {
  const auto sha256 = text_member(handoff, "sha256");
  if (!sha256) return std::unexpected(msg::kSetupShaMissing);
  const auto version = text_member(handoff, "targetVersion");
  if (!version) return std::unexpected(msg::kSetupVersionMissing);
  if (auto registered = check_registered_setup(host); !registered) return registered;
  if (auto identity = check_setup_identity(host, path, *version); !identity) return identity;
  // The file is hashed again at this point, so a change on disk since the handoff was written ends
  // the installation here.
  auto file_sha = core::file_sha256_hex(path);
  if (!file_sha) return std::unexpected(file_sha.error());
  if (*file_sha != *sha256) return std::unexpected(msg::kSetupShaMismatch);
  const fs::path folder = path.parent_path();
  auto folder_info = platform::entry_info(folder);
  if (folder.empty() || !folder_info || folder_info->kind != platform::EntryKind::directory) {
    return std::unexpected(msg::kInvalidUpdateFolder);
  }
  auto own = own_program(host);
  if (!own) return std::unexpected(own.error());
  auto copy = place_updater_copy(*own, folder, kSetupUpdaterPrefix);
  if (!copy) return std::unexpected(copy.error());
  auto roots = root_switch_args(command_line);
  if (!roots) return std::unexpected(roots.error());
  // The updater receives the digest from the handoff, which was just found equal to that of the
  // file, along with the program to replace and the pid of this process.
  std::vector<std::string> args = {"--install-setup-update", path.string(),
                                   "--replace-executable",   own->string(),
                                   "--expected-sha256",      *sha256,
                                   "--expected-version",     *version,
                                   "--parent-pid",           std::to_string(platform::current_pid())};
  args.insert(args.end(), roots->begin(), roots->end());
  if (command_line.has("--smoke-setup-restart")) args.emplace_back("--smoke-setup-restart");
  return start_updater(*copy, std::move(args));
}

// Serves programs that are not a registered installation. The download and the running program
// must both pass the portable path check, since one is to take the place of the other.
std::expected<void, std::string> install_portable(const platform::InstallationHost& host,
                                                  const core::CommandLine& command_line, const fs::path& path) {
  if (is_registered_installation(host)) return std::unexpected(msg::kInstalledNeedsSetup);
  if (auto checked = core::check_portable_exe_path(path); !checked) return std::unexpected(checked.error());
  auto own = own_program(host);
  if (!own) return std::unexpected(own.error());
  if (auto checked = core::check_portable_exe_path(*own); !checked) return std::unexpected(checked.error());

  const fs::path folder = path.parent_path();
  auto real_folder = platform::real_path(folder);
  if (!real_folder) return std::unexpected(msg::kInvalidDownloadFolder);
  // An updater copy, or a program run from the download folder, would replace itself.
  if (auto own_folder = platform::real_path(own->parent_path()); own_folder) {
    // With the download folder /d/updates, a program in /d/updates gives "." and one in
    // /d/updates/x gives "x", so both are refused; one in /d/bin gives "../bin" and may go on.
    // Real paths are compared so that a symbolic link cannot hide the overlap.
    const auto relative = own_folder->lexically_relative(*real_folder);
    if (!relative.empty() && *relative.begin() != "..") return std::unexpected(msg::kUpdaterCannotReplaceItself);
  }

  auto copy = place_updater_copy(*own, folder, kPortableUpdaterPrefix);
  if (!copy) return std::unexpected(copy.error());
  // This road is not given the handoff, so the digest passed on is taken from the file as it is
  // now.
  auto sha256 = core::file_sha256_hex(path);
  if (!sha256) return std::unexpected(sha256.error());
  std::vector<std::string> args = {"--install-update",  path.string(), "--replace-executable",
                                   own->string(),       "--expected-sha256", *sha256,
                                   "--parent-pid",      std::to_string(platform::current_pid())};
  // Both switches are passed on when both are present, unlike root_switch_args, which stops at the
  // first.
  for (auto name : {"--vorna-root", "--data-root"}) {
    auto value = command_line.arg_value(name);
    if (!value) continue;
    auto canonical = platform::real_path(*value);
    if (!canonical) return std::unexpected(core::io_error_text(canonical.error()));
    args.emplace_back(name);
    args.push_back(canonical->string());
  }
  return start_updater(*copy, std::move(args));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> root_switch_args(const core::CommandLine& command_line) {
  for (auto name : {"--vorna-root", "--data-root"}) {
    auto value = command_line.arg_value(name);
    if (!value) continue;
    // The updater starts with the download folder as its working directory, where a relative path
    // would lead somewhere else, so the resolved path is passed on.
    auto canonical = platform::real_path(*value);
    if (!canonical) return std::unexpected(std::string(msg::kKeepDataFolderFailed) + core::io_error_text(canonical.error()));
    return std::vector<std::string>{name, canonical->string()};
  }
  return std::vector<std::string>{};
}

std::expected<void, std::string> install_update(const platform::InstallationHost& host,
                                                const core::CommandLine& command_line, const fs::path& path,
                                                const json::object& handoff) {
  // The suffix test is case-sensitive, and a name that does not end exactly this way takes the
  // portable road, where the handoff is not used.
  if (path.filename().string().ends_with("-setup.exe")) return install_setup(host, command_line, path, handoff);
  return install_portable(host, command_line, path);
}

}  // namespace qv::maintenance
