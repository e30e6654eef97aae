/*
 * Supplies the fixed texts that operations return as refusals, warnings, titles and default names.
 * A text ending in a full-width colon expects the caller to append something, and one containing
 * {} is a pattern to be filled in. The constants are C string pointers, so comparing two of them
 * with == compares addresses; compare through std::string or std::string_view instead. Several
 * texts also promise that nothing was changed, so such a constant fits only at a point where that
 * is still true.
 */
#pragma once

// User-facing texts of the operation dispatchers, kept in one place so that tests
// compare against the same constants the code returns. The gate's refusals and the
// unsupported-name answer stay with the core's texts, which other folders share.

#include "core/messages.hpp"

namespace qv::operations::msg {

// Followed by the operation name: a window operation that only the desktop shell performs.
inline constexpr const char* kNeedsDesktopWindow = "此操作需要桌面窗口，未做任何修改：";
inline constexpr const char* kOnlyFromMainWindow = "操作只允许在主窗口发起";
// Says that the window does not exist, whereas the text above refuses a call made from somewhere
// other than the main window.
inline constexpr const char* kMainWindowMissing = "主窗口不存在";

// The isolated storage trial.
inline constexpr const char* kMissingIsolatedDestination = "缺少隔离目标目录";
inline constexpr const char* kTrialOutsideIsolatedRoot = "迁移试验只能使用隔离根目录";

// Settings operations.
inline constexpr const char* kInvalidLanguage = "无效语言";
inline constexpr const char* kInvalidTheme = "无效主题";
inline constexpr const char* kInvalidUpdateSetting = "无效更新设置";
inline constexpr const char* kInvalidStartupSetting = "无效启动设置";
inline constexpr const char* kSettingsFileMissing = "设置文件不存在";
// Tells the user that the file reads normally and needs no repair, in contrast to the missing file
// above.
inline constexpr const char* kSettingsReadable = "设置文件可正常读取，无需修复";
// Followed by the launch-at-login failure's text; a warning inside a successful answer.
inline constexpr const char* kLoginItemFailed = "登录项设置失败，选择已保存：";

// Folder checks.
inline constexpr const char* kFolderNotAbsolute = core::msg::kFolderNotAbsolute;
// These three are aliases of the core texts. Edit the wording in the core header; a separate
// literal here would let the two drift apart.
inline constexpr const char* kFolderThroughLink = core::msg::kFolderThroughLink;
inline constexpr const char* kFolderNotDirectory = core::msg::kFolderNotDirectory;

// Backups.
inline constexpr const char* kBackupKindInvalid = "备份类型无效";
// Promises that the original file was not overwritten, so it belongs before any write to that
// file.
inline constexpr const char* kBackupNameTaken = "备份位置已被占用，原文件未覆盖";
inline constexpr const char* kBackupNotSettings = "备份不是有效设置，原配置未修改";
inline constexpr const char* kBackupLayoutUnsupported = "备份格式不支持直接恢复，请打开位置查看";
inline constexpr const char* kRestoreWhileTracing = "请先停止 Trace 再恢复备份";
// Differs from kBackupGone below only by the request to refresh the list. Tests compare whole
// texts, so the two are not interchangeable.
inline constexpr const char* kBackupNotListed = "备份已不存在，请刷新列表";
inline constexpr const char* kBackupViewOnly = "此备份请通过打开位置查看";
// Speaks of a link in the target path, while kRestoreFolderLink speaks of the configuration
// folder. Both state that the original configuration is unmodified.
inline constexpr const char* kRestoreTargetLink = "目标路径包含链接，原配置未修改";
inline constexpr const char* kRestoreTargetInvalid = "配置路径无效";
inline constexpr const char* kRestoreFolderLink = "配置目录包含链接，原配置未修改";
inline constexpr const char* kBackupGone = "备份已不存在";
// Covers a change in either the backup or the current configuration and asks for a refresh and
// another try.
inline constexpr const char* kRestoreDigestsChanged = "备份或当前配置已变化，请刷新后重试";
// Reports a change noticed just before restoring, and states that the original file and the backup
// are both kept.
inline constexpr const char* kRestoreRaced = "恢复前文件发生变化，原文件和备份均保留";
// Backup titles shown to the page.
inline constexpr const char* kTitleSettings = "应用设置";
// The constant is named for Codex, but the title the user reads says ChatGPT configuration.
inline constexpr const char* kTitleCodex = "ChatGPT 配置";
inline constexpr const char* kTitleDesktop = "Claude Desktop 配置";
inline constexpr const char* kTitleClaude = "Claude 配置";
inline constexpr const char* kTitleApplicationData = "应用数据";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// Trace store operations.
inline constexpr const char* kNoTraceStore = "Trace 存储不可用";
inline constexpr const char* kRepairWhileTracing = "请先关闭 Trace 再手动修复索引";
// States that the content store is missing or damaged and that the index was not modified, so it
// must be returned before the first write to the index.
inline constexpr const char* kRepairContentErrors =
    "Trace 正文库缺失或损坏，未修改索引；请保留会话日志与正文库一起检查";
// Asks only for a new check. kIndexChangedBeforeRepair below also says that the history and the
// backup are kept, so it needs a backup to exist already.
inline constexpr const char* kIndexChangedOutside = "索引已被外部修改，请重新检查";
inline constexpr const char* kInvalidRepairPath = "无效修复路径";
// Means a path outside the permitted bounds, as opposed to the invalid path above.
inline constexpr const char* kRepairPathOutside = "修复路径越界";
inline constexpr const char* kMissingRepairLease = "缺少 Trace 修复租约";
inline constexpr const char* kIndexChangedBeforeRepair = "Trace 索引在修复前发生外部变化，原历史和备份已保留";
inline constexpr const char* kClearWhileTracing = "请先停止 Trace 再手动删除记录";
// Followed by the address.
inline constexpr const char* kDashboardAddressInvalid = "Trace 面板地址无效：";

// Trace storage settings.
inline constexpr const char* kInvalidDetailOption = "无效的详细记录选项";
inline constexpr const char* kInvalidCapacity = "无效容量";
// Names an order of steps: usage-only recording has to be selected before existing details can be
// cleared.
inline constexpr const char* kChooseUsageOnlyFirst = "请先选择仅记录用量，再清理已有详细记录";
inline constexpr const char* kInvalidUsageClearOption = "无效的用量清理选项";
// Clearing usage is tied to an explicit switch to 0 GB in the same change; with any other capacity
// this is the fitting answer.
inline constexpr const char* kClearUsageOnlyAtZero = "仅在明确切换为 0 GB 时可同时清空用量";
// Describes a partial success: the usage-only setting is saved, but the details were not deleted
// because requests are still producing output. It is true only after the save has succeeded.
inline constexpr const char* kDetailsKeptWhileBusy =
    "仅用量设置已保存，已有请求仍在生成；详细记录未删除，请等待本轮结束后重试清理";
inline constexpr const char* kInvalidDirectory = "无效目录";
inline constexpr const char* kNoFolderToChange = "没有需要修改的目录";
// Says that the folders were not switched. The text after it concerns a change during the folder
// check and says that nothing was overwritten; both ask for a restart to load the latest settings.
inline constexpr const char* kSettingsChangedBeforeFolders = "设置已被外部修改，目录未切换；请重启读取最新设置后继续";
inline constexpr const char* kSettingsChangedDuringFolders =
    "设置在目录检查期间被外部修改，未覆盖；请重启读取最新设置后继续";
inline constexpr const char* kStopTracingForFolders = "请先停止 Trace 再修改数据或客户端配置目录";
inline constexpr const char* kRestoreClaudeFirst = "请先恢复 Claude 官方配置再修改配置目录";
// A relative value in the variable cannot be matched reliably to what the Claude CLI uses, which
// is the reason the text gives for requiring an absolute path.
inline constexpr const char* kClaudeVariableNotAbsolute =
    "环境变量 CLAUDE_CONFIG_DIR 必须是绝对路径；当前值无法安全匹配 Claude CLI";
// Around the variable's normalised path.
inline constexpr const char* kClaudeVariableWins = "环境变量 CLAUDE_CONFIG_DIR 当前优先生效：";
// Begins with the full stop that ends the sentence after the path, so the path goes between the
// two parts without punctuation of its own: the opening, then /home/u/.claude, then this.
inline constexpr const char* kClaudeVariableWinsEnd = "。请先修改或清除该环境变量";

// Claude Code's model roles and environment.
inline constexpr const char* kClaudeSelectionChanged = "连接已变化，保留当前选择";
// The wording equals kStopTraceBeforeModelChange further down; a change to one should be weighed
// for the other.
inline constexpr const char* kStopTraceBeforeModels = "修改模型前请先停止 Trace";
inline constexpr const char* kInvalidClaudeModel = "无效模型";
inline constexpr const char* kClaudeConnectionMissing = "连接不存在";
// Explains that the variable must be removed where the process was started and the client
// restarted, since the system environment was not modified.
inline constexpr const char* kClaudeEnvNotRemoved = "进程环境变量需要在启动来源中移除并重启客户端；未修改系统环境";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// Service switching.
inline constexpr const char* kInvalidClient = "无效客户端";
// One text for two causes, an unknown service or a repeated entry in the order, so the user cannot
// tell from it which one applied.
inline constexpr const char* kSwitchingOrderInvalid = "服务不存在或顺序包含重复项，请刷新配置";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// Claude Desktop synchronisation.
inline constexpr const char* kInvalidToggle = "无效开关";
// Connection operations.
inline constexpr const char* kInvalidConnectionName = "名称需为 1–80 个字符，不能包含控制字符";
inline constexpr const char* kInvalidApiAddress = "无效的 API 地址";
inline constexpr const char* kInvalidAdapter = "无效协议";
inline constexpr const char* kInvalidConnectionId = "无效连接标识";
// Sends the user to the subscription accounts page, because those accounts are not managed as
// ordinary connections.
inline constexpr const char* kManageSubscriptionElsewhere = "订阅账号请在订阅账号页面管理";
// A warning inside a successful answer: the key travels unencrypted.
inline constexpr const char* kClearTextAddress = "API 地址未加密，密钥将以明文发送；建议使用 https";
inline constexpr const char* kInvalidConnection = "无效连接";
// Followed by the clients' display names joined by "、".
inline constexpr const char* kSwitchClientsBeforeRemoval = "请先在模型页切换以下客户端，再移除配置：";
// Written in English with the field name and the expected type, unlike the Chinese texts around
// it; the next constant is its counterpart for accountIds.
inline constexpr const char* kRemovalProviderIdsType = "providerIds: expected an array of strings";
inline constexpr const char* kRemovalAccountIdsType = "accountIds: expected an array of strings";

// The gateway-running procedure. Followed by the failure of the re-pointing step.
inline constexpr const char* kGatewayUpdateFailed = "选择已保存，Gateway 更新失败，原请求继续运行：{}";

// Client route and model-service operations.
inline constexpr const char* kClientConfigChanged = "客户端配置已变化，请重新检查后重试";
// Asks for a confirmation before an existing client configuration is taken over, so it is not a
// final refusal.
inline constexpr const char* kConfirmClientTakeover = "请确认接管已有客户端配置";
inline constexpr const char* kModelServiceMissing = "模型服务不存在";
inline constexpr const char* kClientNotConfigured = "客户端未配置";
inline constexpr const char* kChooseModel = "请选择模型";
inline constexpr const char* kServiceMissing = "服务不存在";
inline constexpr const char* kChooseModelRole = "请选择模型角色";
inline constexpr const char* kStopTraceBeforeSwitch = "切换连接前请先停止 Trace";
// Has the same wording as kClaudeConnectionMissing, so a test cannot tell the two apart.
// kRepairConnectionMissing adds that the configuration was not modified.
inline constexpr const char* kConnectionMissing = "连接不存在";
inline constexpr const char* kSaveAndSelectConnection = "请先保存并选择连接";
inline constexpr const char* kInvalidConnectionSettings = "无效连接设置";
inline constexpr const char* kClientNeedsNoRepair = "此客户端不需要修复配置";
inline constexpr const char* kRepairConnectionMissing = "连接不存在，配置未修改";
// Reports a saved selection that takes effect for client requests once Trace is on. Use it only
// after the save, as with the next text and kModelNeedsTrace.
inline constexpr const char* kSelectionNeedsTrace = "选择已保存，需要开启 Trace 后用于客户端请求。";
// The variant for a kept official login: third-party requests are then forwarded through the
// Gateway, which requires Trace.
inline constexpr const char* kSelectionNeedsTraceOfficialLogin =
    "选择已保存。保留官方登录时，第三方请求需要开启 Trace 后通过 Gateway 转发。";
// The order in the text matters to the user: let the current answer finish, restart Codex, then
// reopen the old session.
inline constexpr const char* kRestartCodexForOldSessions = "旧会话连接已更新。请等待当前回答结束后重启 Codex，再打开原会话继续。";
// A default display name, not a message, so it has to read well as the name of a connection.
inline constexpr const char* kDefaultCompatibleName = "自定义连接";

// Codex configuration operations.
inline constexpr const char* kStopTraceBeforeModelChange = "修改模型前请先停止 Trace";
inline constexpr const char* kConnectionChangedKeepSelection = "连接已变化，保留当前选择";
inline constexpr const char* kInvalidContextWindow = "无效上下文长度";
inline constexpr const char* kInvalidEnhancements = "无效增强设置";
inline constexpr const char* kStopTraceBeforeRepair = "请先停止 Trace 再修复配置";
inline constexpr const char* kConfigMissing = "配置不存在";
// Tells the user that the configuration is readable and that a destructive repair is unnecessary.
inline constexpr const char* kConfigReadable = "配置可正常读取，无需破坏性修复";
inline constexpr const char* kModelNeedsTrace = "模型选择已保存，需要开启 Trace 后用于客户端请求。";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// The managed client list and the picked installation folders.
inline constexpr const char* kUnknownClient = "未知客户端";
// Limited to the tracing of this one client, where other texts ask for Trace as a whole to be
// stopped.
inline constexpr const char* kStopTracingBeforeMoving = "请先停止此客户端的追踪，再更改安装位置";
inline constexpr const char* kClientNotInstalled = "未检测到客户端安装，请先安装、手动选择安装位置或重新检测";
// Says the same about the client version as kImportClientVersion, but asks for an update and a
// retry where the import text states that nothing was written.
inline constexpr const char* kClientVersionUnsupported = "当前客户端版本不支持模型配置，请更新后重试";
inline constexpr const char* kInstallationRecordChanged = "客户端安装位置记录已变化，请检查设置后重试";

// Subscription accounts and their connections.
inline constexpr const char* kAccountRemovedFromVask = "此账号已从 Vask 移除，请重新添加或导入";
inline constexpr const char* kSelectAccountsToRemove = "请选择要移除的账号";
// A sign-in in progress has to be finished or cancelled before the account can be removed.
inline constexpr const char* kFinishSignInBeforeRemoval = "请先完成或取消当前账号授权，再移除账号";
inline constexpr const char* kAccountsChanged = "账号已变化，请刷新后重试";
// Gives the same range of 1 to 80 characters as kInvalidConnectionName, without the clause about
// control characters. The range is plain text here, so a changed limit needs a changed message.
inline constexpr const char* kInvalidAccountLabel = "账号名称须为 1–80 个字符";
// The label of an official account comes from its login information, so there is no name for the
// user to edit.
inline constexpr const char* kOfficialLabelFromLogin = "官方账号名称由登录信息提供";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// Data-folder relocation.
inline constexpr const char* kNoInstallDataRoot = "当前程序没有有效的安装位置，未移动数据";
inline constexpr const char* kStopTraceBeforeMigration = "请先停止 Trace，再迁移数据";
// Applies in both directions: /data to /data/new is refused, and so is /data/new to /data.
inline constexpr const char* kRootsContainEachOther = "源目录和目标目录不能互相包含，原文件已保留";
inline constexpr const char* kDataFolderRedirect = "数据目录包含重定向，原文件已保留";
inline constexpr const char* kInvalidDestinationFolder = "无效目标目录";
// Names the next step as well: the index must be repaired before the data can be moved.
inline constexpr const char* kMigrationIndexDamaged = "Trace 索引损坏，原文件已保留；请先修复索引再迁移";
inline constexpr const char* kMigrationIndexPathInvalid = "Trace 索引路径无效，原文件已保留";
inline constexpr const char* kMigrationSessionMissing = "Trace 历史文件缺失，原索引保留；请先修复历史再迁移";
inline constexpr const char* kDestinationIndexDiffers =
    "目标 Trace 索引已有不同内容，两个目录均保留；请选择其他目录后重试";
// Concerns an ordinary file of the same name with different content; the text above covers the
// Trace index. Both promise that the two sides are kept.
inline constexpr const char* kDestinationFileDiffers = "目标目录已有同名不同文件，两个版本均保留";
inline constexpr const char* kIndexCopyCheckFailed = "Trace 索引复制校验失败，原文件已保留";
inline constexpr const char* kCopyCheckFailed = "复制校验失败，原文件已保留";
// For a source file that changed while it was being copied. The next text belongs to the later
// moment before the switch and says that the folder was not switched.
inline constexpr const char* kSourceChangedDuringCopy = "迁移期间源文件发生变化，原文件已保留，请重试";
inline constexpr const char* kChangedBeforeSwitch = "文件在迁移期间发生变化，未切换目录；请重试";
// A destination name that is the source file itself, or no plain file at all.
inline constexpr const char* kDestinationIsSource = "目标文件与源文件是同一文件，原文件已保留";
// For a destination that exists but is no regular file, such as a folder; both versions are
// reported as kept.
inline constexpr const char* kDestinationNotRegular = "目标位置不是普通文件，两个版本均保留";

// Relocation and backup operations.
inline constexpr const char* kRepliesStillRunning = "当前对话仍在运行，请等待本轮完成后重试数据迁移";
// Followed by the system's text.
inline constexpr const char* kBackupUnreachable = "无法访问备份：";
inline constexpr const char* kBackupFolderInvalid = "备份目录无效";
// Followed by the reason.
inline constexpr const char* kRevealNotSubmitted = "无法提交备份定位请求：";

// Configuration import.
inline constexpr const char* kImportSettingsChanged = "Qel Vask 配置已变化，请刷新导入列表；原配置已保留";
// Returned when the fingerprints are not an array made up of strings; kInvalidImportClients is the
// same answer for the clients list.
inline constexpr const char* kInvalidImportChoice = "无效导入选择";
inline constexpr const char* kInvalidImportClients = "无效客户端选择";
// Returned for an empty choice and also for one above the limits, for example 1001 fingerprints or
// 101 clients.
inline constexpr const char* kImportChoiceEmpty = "请选择要导入的配置或纳入管理的客户端";
// This and the next three come from clients_to_add, which changes only a local list; that is why
// they can state that no configuration was written.
inline constexpr const char* kImportClientUnknown = "未知客户端，未写入任何配置";
inline constexpr const char* kImportClientNoModels = "暂不支持此客户端的模型配置，未写入任何配置";
inline constexpr const char* kImportClientNotInstalled = "客户端安装状态已变化，请重新检测；未写入任何配置";
inline constexpr const char* kImportClientVersion = "当前客户端版本不支持模型配置，未写入任何配置";
// Returned when a requested fingerprint does not occur in the fresh scan, which the user sees as a
// changed source.
inline constexpr const char* kImportItemVanished = "来源配置已变化，请刷新后重新选择；未写入任何配置";
// Returned for an item that has neither a registration nor a candidate connection to import.
inline constexpr const char* kImportItemIncomplete = "此条目无法完整导入，请调整选择";
// The stored account records are something other than an array. The import stops before its first
// edit instead of replacing them.
inline constexpr const char* kImportedAccountsUnreadable = "导入账号记录无法读取，原设置已保留";
// The digest of the file on disk differs from the one in the request. kImportSettingsChanged
// compares against the scan instead, at the start of the import.
inline constexpr const char* kImportSettingsEditedOutside = "Qel Vask 配置已在外部修改，未覆盖原文件";
inline constexpr const char* kChooseImportFileTitle = "选择已有配置";
// The label of the file type filter in the open dialog, shown beside its extensions; not an error
// text.
inline constexpr const char* kImportFileFilterName = "配置文件";

// Reset and repair.
inline constexpr const char* kRepairOnlyThroughSharedFlow = "快速修复必须由共享修复流程发起";
inline constexpr const char* kResetResultMissing = "重置结果不存在";
// Concerns a changed reset result that should be viewed again, while the next text concerns the
// reset record and asks for a new check.
inline constexpr const char* kResetResultChanged = "重置结果已变化，请重新查看";
inline constexpr const char* kResetRecordChanged = "重置记录已变化，请重新检查";
inline constexpr const char* kBackupFolderUnavailable = "备份目录不可用";
inline constexpr const char* kInvalidResetOptions = "无效重置选项";
// States that the reset has not run yet, so launch at login must be dealt with before the first
// reset step.
inline constexpr const char* kLaunchAtLoginNotCleared = "无法取消开机启动，重置尚未执行";
inline constexpr const char* kResetNeedsMainWindow = "重置必须由原生主窗口发起";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// Window and shell operations of the main window.
inline constexpr const char* kInvalidWindowEdge = "无效窗口边缘";
inline constexpr const char* kInvalidOfficialLink = "无效官方链接";
inline constexpr const char* kInvalidUsagePlatform = "无效的订阅用量入口";
inline constexpr const char* kChooseDirectoryTitle = "选择目录";
inline constexpr const char* kChooseClientDirectoryTitle = "选择客户端安装位置";
inline constexpr const char* kChooseBackgroundTitle = "选择 Trace 背景";
inline constexpr const char* kBackgroundFilterName = "图像";
// The limit is spelled out in the text and not derived from a constant, so it must be edited
// together with the check that enforces it.
inline constexpr const char* kBackgroundTooLarge = "背景图最大 8 MB";
// Lists the accepted image kinds by name; supporting another kind means extending this text as
// well.
inline constexpr const char* kBackgroundKindUnsupported = "请选择 PNG、JPEG 或 WebP 图像";
inline constexpr const char* kBackgroundFolderLink = "背景目录不能经过符号链接";

}  // namespace qv::operations::msg

namespace qv::operations::msg {

// Isolated verification runs.
inline constexpr const char* kIsolatedVerificationOnly = "仅允许隔离验证";
inline constexpr const char* kMissingTestWindowSize = "缺少测试窗口尺寸";
inline constexpr const char* kMissingWidth = "缺少宽度";
inline constexpr const char* kMissingHeight = "缺少高度";
// Page dimensions are separate from the window dimensions above, so a missing value can be
// attributed to the right pair.
inline constexpr const char* kMissingPageWidth = "缺少网页宽度";
inline constexpr const char* kMissingPageHeight = "缺少网页高度";
// The page under test has to fit inside the native window, so its size can be judged only once the
// window size is known.
inline constexpr const char* kTestPageTooLarge = "测试网页尺寸超出原生窗口";
inline constexpr const char* kTestWindowMissing = "窗口不存在";
inline constexpr const char* kTestResizeFailed = "无法调整测试窗口";
// Has the same wording as kInvalidToggle, so the text alone does not show which operation refused.
inline constexpr const char* kInvalidSwitch = "无效开关";
inline constexpr const char* kMissingTestNotice = "缺少测试通知";
inline constexpr const char* kMonitorUnavailable = "显示器不可用";
inline constexpr const char* kGatewayNotRunning = "Gateway 未运行";
inline constexpr const char* kInvalidTestClient = "无效隔离测试客户端";
inline constexpr const char* kMissingTestClient = "缺少测试客户端";
inline constexpr const char* kMissingTestService = "缺少测试服务";
inline constexpr const char* kInvalidLocalClientTest = "无效的本地客户端测试";
inline constexpr const char* kMissingLocalTestService = "缺少本地测试服务";
// Restricts client acceptance runs to local services; the next text states the same restriction
// for smoke runs.
inline constexpr const char* kClientTestLocalOnly = "客户端验收只允许本地服务";
inline constexpr const char* kSmokeLocalOnly = "smoke 只允许本地测试服务";
inline constexpr const char* kSyntheticIsolatedOnly = "仅允许隔离 WebView 合成测试";
inline constexpr const char* kIsolatedGatewayNotRunning = "隔离 Gateway 未运行";
inline constexpr const char* kSyntheticNeedsCodexGateway = "合成测试需要配置过的 Codex Gateway";
// The HTTP client's text for an answer whose status is an error.
inline constexpr const char* kHttpStatusFailed = "HTTP 状态 {}";

}  // namespace qv::operations::msg
