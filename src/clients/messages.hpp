/*
 * Holds the wording shown to the user as constants, grouped by client and by step, with no logic
 * of its own. model_group.cpp and official_catalog.cpp return these texts as the error of a
 * std::expected, copied into a std::string, so callers compare content and not pointers. Some
 * constants are finished sentences; others are pieces or carry {} holes and make sense only once
 * joined or filled. The namespace is reopened several times, so a name must be unique across the
 * whole header. What a text promises, such as a kept file or kept evidence, must hold at each
 * place that returns it.
 */
#pragma once

// User-facing texts of client integration, kept in one place so that tests compare
// against the same constants the code returns. Every text that ends in "原文件已保留"
// tells the user that the client's file was left as it stood.

namespace qv::clients::msg {

// JSON with comments.
inline constexpr const char* kJsoncUnclosedComment = "客户端 JSON 注释未结束，原文件已保留";
inline constexpr const char* kJsoncUnreadable = "客户端 JSON 无法解析，原文件已保留";
// A repeated name is refused instead of settled by picking one: with {"a":1,"a":2} an edit could
// not tell which of the two values is meant.
inline constexpr const char* kJsoncDuplicateName = "客户端 JSON 字段重复，原文件已保留";
// This text and the two below point at a fault in one field and, unlike the three above, promise
// nothing about the file on disk.
inline constexpr const char* kJsoncNotObject = "客户端配置字段不是对象";
inline constexpr const char* kJsoncMissingColon = "配置字段缺少冒号";
inline constexpr const char* kJsoncValueMissing = "配置字段缺失";

// Client files and their checks.
inline constexpr const char* kLinkedConfigPath = "客户端配置路径包含符号链接，原文件已保留";
// Concerns the user's choice and not the client's file, which is why it does not mention the file.
inline constexpr const char* kInvalidModel = "请设置有效模型";
inline constexpr const char* kYamlUnreadable = "YAML 配置无法识别，原文件已保留";
inline constexpr const char* kDuplicateEnvVar = "客户端环境变量重复，原文件已保留";

// Configuration locations.
inline constexpr const char* kHarnessNeedsUpdate = "请更新 DeepSeek Harness 后重试；原配置已保留";
inline constexpr const char* kPortableOutsideIsolation = "便携版配置不在本次隔离目录中";
// The three WorkBuddy texts differ in what failed: the path cannot be recognised, a relative path
// cannot be resolved, or the path cannot be settled. All of them ask for an absolute path in
// WORKBUDDY_CONFIG_DIR, but this one does not say that the file was kept.
inline constexpr const char* kWorkBuddyPathNotText =
    "WorkBuddy 配置路径无法识别，请将 WORKBUDDY_CONFIG_DIR 设为有效绝对路径";
inline constexpr const char* kWorkBuddyRelativeUnresolved =
    "无法确定 WorkBuddy 相对配置路径，请将 WORKBUDDY_CONFIG_DIR 设为绝对路径后重试；原文件已保留";
inline constexpr const char* kWorkBuddyPathUnresolved =
    "WorkBuddy 配置路径无法确定，请将 WORKBUDDY_CONFIG_DIR 设为绝对路径后重试；原文件已保留";

// Wiring state.
inline constexpr const char* kInvalidClient = "无效客户端";

// Codex's config.toml.
inline constexpr const char* kCodexProvidersNotTable = "Codex 配置中的 model_providers 不是表，原文件已保留";
// One level below the text above. With model_providers = "x" the whole is not a table; with
// model_providers.a = "x" the table is there but its entry a is not one.
inline constexpr const char* kCodexProviderNotTable = "Codex 配置中的服务商条目不是表，原文件已保留";
// Both this text and the next say that the outside change was kept and that the Gateway runs on,
// so code returning either must neither overwrite the change nor stop the Gateway.
inline constexpr const char* kManagedFieldsChanged = "外部配置变化已保留，Gateway 继续运行；请恢复受管字段后重试";
inline constexpr const char* kManagedServiceChanged = "外部服务配置变化已保留，Gateway 继续运行；请恢复受管字段后重试";
inline constexpr const char* kExternalModelCatalog = "外部模型目录已保留，请先明确接管后再开启 Trace";

// Claude Code's settings.json.
inline constexpr const char* kClaudeSettingsDamaged = "Claude 配置损坏，原文件已保留";
// About the folder and not settings.json itself, so it makes no claim about a kept file.
inline constexpr const char* kClaudeConfigFolderInvalid = "Claude 配置目录无效";
// Followed by the variable's name and kClaudeEnvChangedSuffix.
inline constexpr const char* kClaudeEnvChangedPrefix = "外部 Claude 配置变化已保留：";
// Starts with the full-width semicolon that ends the variable's name, so the caller adds no
// separator. For a variable X the joined text reads 外部 Claude 配置变化已保留：X；Gateway 继续运行.
inline constexpr const char* kClaudeEnvChangedSuffix = "；Gateway 继续运行";

// Undoing the tracing edits at the stop.
// Follows a Claude Code write failure when Codex could not be put back either.
inline constexpr const char* kCodexChangedAgainSuffix = "；Codex 又有外部修改，已保留；请确认修复后继续恢复直连";

// Takeover edits of the wired clients.
inline constexpr const char* kQoderManualKey = "Qoder 请在 /model 的 Custom 向导中配置 API Key；自动写入尚未验证";
// The array texts quote the field name untranslated, so that the user can search for it in the
// client's file.
inline constexpr const char* kPiEnabledModelsNotArray = "Pi enabledModels 必须是数组";
inline constexpr const char* kDroidCustomModelsNotArray = "Droid customModels 必须是数组";
inline constexpr const char* kModelsNotArray = "models 必须是数组";
inline constexpr const char* kAvailableModelsNotArray = "availableModels 必须是数组";
inline constexpr const char* kConnectionMissing = "模型服务不存在";
inline constexpr const char* kTomlUnreadable = "TOML 配置无法识别，原文件已保留";
inline constexpr const char* kClineNeedsUpdate = "当前 Cline 版本不支持此配置方式，请更新后重试";
inline constexpr const char* kVscodeNeedsUpdate = "当前 VS Code 版本不支持模型配置，请更新后重试";
inline constexpr const char* kHarnessNotPatchList = "Harness 配置必须是 patch 列表，原文件已保留";
inline constexpr const char* kHarnessModelShape = "Harness 模型配置格式无法识别，原文件已保留";
// Refuses a second takeover on top of a first one; the user has to restore the configuration
// before trying again.
inline constexpr const char* kHarnessAlreadyManaged = "Harness 已有接管片段，请先恢复配置";
inline constexpr const char* kHarnessCredentialsShape = "Harness 凭据格式无法识别，原文件已保留";
inline constexpr const char* kHarnessCredentialsVersion = "Harness 凭据版本无法识别，原文件已保留";
// Not the same as unreadable: the field cannot be edited safely, so the file is left alone. The
// next text says the same of refs.
inline constexpr const char* kHarnessKeyLineUnsafe = "Harness 凭据字段无法安全编辑，原文件已保留";
inline constexpr const char* kHarnessRefsUnsafe = "Harness refs 格式无法安全编辑，原文件已保留";
// True only if a failed write leaves the old content in place.
inline constexpr const char* kHarnessKeyNotWritten = "Harness 凭据未能写入，原文件已保留";
// read_groups in model_group.cpp returns this when the text parses but its outermost value is not
// an array, as with {} in place of [].
inline constexpr const char* kModelGroupsNotList = "模型配置必须是列表";
// parse_model_groups returns this when two or more groups carry the managed name, because it could
// not tell which of them belongs to the program.
inline constexpr const char* kModelGroupDuplicated = "模型分组名称重复，原配置已保留";
// A guard in parse_model_groups for an insertion that finds no closing bracket. The text has
// already parsed as an array by then.
inline constexpr const char* kModelListUnclosed = "模型列表未结束";
// restore_model_group returns this when the group is neither what was written nor what stood there
// before. That function only returns text, so keeping the evidence is up to its caller.
inline constexpr const char* kModelGroupChangedOutside = "模型分组被外部修改，原文件与恢复证据已保留";
// copilot_model_entries returns this when the selected id yields no entry, for example because the
// model is retired or is not a chat model.
inline constexpr const char* kCopilotModelUnavailable = "所选模型不可用于 Copilot Chat，请选择可用的对话模型";

// Undoing a takeover from its recovery evidence.
inline constexpr const char* kEvidencePathMismatch = "客户端恢复路径不匹配，保留证据";
// A deleted file does not use up the evidence, so code that returns this must not clear it.
inline constexpr const char* kEvidenceFileDeleted = "客户端配置被删除，保留恢复证据";
inline constexpr const char* kTomlEvidenceDamaged = "TOML 恢复证据损坏";
inline constexpr const char* kTomlEvidenceKeyDamaged = "TOML 恢复字段损坏";
inline constexpr const char* kTomlChangedOutside = "客户端 TOML 配置被外部修改，原文件与恢复证据已保留";
inline constexpr const char* kHarnessEvidenceDamaged = "Harness 恢复证据损坏";
inline constexpr const char* kHarnessNotItemList = "Harness 恢复配置不是条目列表";
// A removed entry promises only the evidence, as the entry itself is gone. The text for a changed
// entry below promises both the file and the evidence.
inline constexpr const char* kHarnessItemRemoved = "Harness 接管条目被删除，恢复证据已保留";
inline constexpr const char* kHarnessItemChanged = "Harness 接管配置被外部修改，原文件与恢复证据已保留";
inline constexpr const char* kHarnessKeyChanged = "Harness 凭据被外部修改，原文件与恢复证据已保留";
inline constexpr const char* kHarnessKeyLineUnknown = "Harness 凭据恢复字段无法识别";
inline constexpr const char* kRecoveryFieldDamaged = "恢复字段损坏";
// {} is the client's display name.
inline constexpr const char* kClientChangedOutside = "{} 配置被外部修改，Gateway 与恢复证据已保留";

// The takeover transaction.
// {} is the client's display name.
inline constexpr const char* kClientConfigChanged = "{} 配置已变化，原文件已保留，请重新确认接管";
// Evidence can already exist while a takeover is running, so it is named here; the text above,
// which asks for a new confirmation, speaks of the file alone.
inline constexpr const char* kChangedDuringTakeover = "客户端配置在接管期间变化，原文件与恢复证据已保留";

// VS Code Copilot direct mode.
inline constexpr const char* kCopilotConfigChanged = "Copilot 配置已变化，原文件已保留，请重新确认接管";
// Names the evidence of direct mode. kEvidencePathMismatch is the similar text for a takeover, and
// swapping them would point the user at the wrong record.
inline constexpr const char* kCopilotPathMismatch = "Copilot 直连恢复路径不匹配，保留证据";
inline constexpr const char* kCopilotFileDeleted = "Copilot 配置被删除，保留直连恢复证据";
// Claude Code's path ledger, route inspection and direct configuration.
inline constexpr const char* kClaudePathLedgerDamaged = "Claude 路径账本损坏，配置已保留";
// The remedy is to bring the earlier folder back, since the ledger still points there.
inline constexpr const char* kClaudeLedgerElsewhere =
    "Claude 恢复账本指向其他目录，原文件已保留；请恢复原配置目录后重试";
inline constexpr const char* kClaudeForeignBase = "外部 Claude 配置变化已保留，请确认接管后重试";
inline constexpr const char* kClaudeInvalidBase = "无效 Claude API 地址，配置已保留";
inline constexpr const char* kClaudeLocalProxy = "Claude 依赖其他本地代理，请先恢复直连";

// Codex's own configuration as a client target, and the client folders.
inline constexpr const char* kCodexProviderMissing = "当前 Codex 服务缺少配置，请在客户端补齐后重试";
// Second of three steps: no provider settings, settings without an address, an address that is
// invalid. The first two ask the user to complete them in the client.
inline constexpr const char* kCodexProviderNoAddress = "当前 Codex 服务缺少 API 地址，请在客户端补齐后重试";
inline constexpr const char* kCodexProviderBadAddress = "当前 Codex API 地址无效，原配置已保留";
inline constexpr const char* kCodexLocalProxy =
    "当前 Codex 仍依赖其他本地代理，配置已保留；请在模型页选择目标服务并备份接管，再重启 Codex 后打开原会话";
inline constexpr const char* kCodexWireUnsupported = "当前 Codex 协议暂不支持 Trace，原配置已保留";
inline constexpr const char* kCodexForeignProvider = "外部 Codex 连接已保留，请在设置中明确选择服务后接管";
inline constexpr const char* kCodexAuthDamaged = "auth.json 损坏，登录状态已保留";
// A catalogue loaded under the earlier login may no longer fit, hence the request to reload it.
inline constexpr const char* kCodexLoginChanged = "客户端登录已更改，请重新加载模型目录";
inline constexpr const char* kClientFolderGone = "客户端配置目录已消失。请先恢复目录，服务选择和恢复记录已保留";
// The folder texts are kept apart by what has to be repaired: an absolute path, a parent part, a
// parent that exists, or a link or file on the way.
inline constexpr const char* kClientFolderNotAbsolute = "客户端配置目录必须是有效绝对路径";
inline constexpr const char* kClientFolderNoParent = "客户端配置目录没有有效父目录";
inline constexpr const char* kClientFolderParentMissing = "客户端配置的父目录不存在。请先恢复或建立父目录";
inline constexpr const char* kClientFolderThroughLink = "客户端配置目录不能经过链接或文件，原位置已保留";
inline constexpr const char* kClientFolderRedirected = "客户端配置目录经过重定向，原位置已保留";
inline constexpr const char* kClientFolderChanged = "客户端配置目录在初始化期间发生变化，现有现场已保留";

// Codex's direct configuration while tracing is off.
inline constexpr const char* kCodexDirectChanged = "外部 Codex 配置变化已保留，请明确接管后重试";
inline constexpr const char* kCodexDirectForeignAlias =
    "旧会话仍绑定其他本地代理，配置已保留；请在模型页选择目标服务并备份接管，再重新打开原会话";
inline constexpr const char* kCodexDirectUnknownProvider = "外部配置变化已保留，请确认接管后重试";
inline constexpr const char* kCodexDirectBadProviderIds = "Codex 直连恢复身份无效";
// Command, headers and model catalogue have separate texts so that the user learns which outside
// setting holds up the change.
inline constexpr const char* kCodexDirectForeignAuth = "外部认证命令已保留，请明确接管后重试";
inline constexpr const char* kCodexDirectForeignHeaders = "外部认证请求头已保留，请明确接管后重试";
inline constexpr const char* kCodexDirectForeignCatalog = "外部模型目录已保留，请确认接管后重试";
inline constexpr const char* kCodexDirectNoExecutable = "无法确定本程序的位置，Codex 配置已保留";

}  // namespace qv::clients::msg

namespace qv::clients::msg {

// Claude Desktop's files, its profile and the desktop transaction.
inline constexpr const char* kDesktopConfigDamaged = "Claude Desktop 配置损坏，已保留原文件";
inline constexpr const char* kDesktopConfigNotObject = "Claude Desktop 配置不是对象";
inline constexpr const char* kDesktopNoModels = "没有可提供给 Claude Desktop 的模型，请先选择模型";
inline constexpr const char* kDesktopConfigChangedOutside = "外部 Claude Desktop 配置变化已保留";
inline constexpr const char* kDesktopProfileChangedOutside = "外部 Claude Desktop profile 变化已保留";
inline constexpr const char* kDesktopOfficialChanged = "Claude Desktop 官方模式已被外部修改，原配置已保留";
// Says that the recovery record was not overwritten, so it has to be returned before a new record
// is stored.
inline constexpr const char* kDesktopPendingRecovery = "Claude Desktop 先前操作尚待恢复，未覆盖恢复记录";
inline constexpr const char* kDesktopTransactionPath = "Claude Desktop 事务路径无效";
// Claims that writing has not begun, which fits only a check ahead of the first write.
// kDesktopChangedJustBeforeWrite claims only that the changed content was kept.
inline constexpr const char* kDesktopChangedBeforeWrite = "Claude Desktop 配置已被外部修改，未开始写入";
inline constexpr const char* kDesktopRecordChangedDuringCommit = "Claude Desktop 提交期间恢复账本被外部修改，已保留";
// The write's message, then the rollback's.
inline constexpr const char* kDesktopWriteAndRollbackFailed = "{}；{}";
inline constexpr const char* kDesktopFileChanged = "Claude Desktop 文件被外部修改，原内容已保留";
inline constexpr const char* kDesktopPathInvalid = "Claude Desktop 路径无效";
inline constexpr const char* kDesktopPathLinked = "Claude Desktop 路径包含符号链接，未写入";
inline constexpr const char* kDesktopFolderMoved = "Claude Desktop 配置目录发生变化，未写入";
inline constexpr const char* kDesktopChangedJustBeforeWrite = "Claude Desktop 写入前内容发生变化，已保留";
inline constexpr const char* kDesktopRecordDamaged = "Claude Desktop 事务损坏，恢复记录已保留";
inline constexpr const char* kDesktopRecordInvalid = "Claude Desktop 恢复事务无效";
inline constexpr const char* kDesktopRecordVersion = "Claude Desktop 恢复版本无效";
inline constexpr const char* kDesktopRecoveryPath = "Claude Desktop 恢复路径不匹配，未写入";
inline constexpr const char* kDesktopRecoveryContent = "Claude Desktop 恢复内容无效";
// Promises that both the transaction and the encrypted backup still exist, so neither may be
// deleted on this path.
inline constexpr const char* kDesktopEditedMeanwhile = "Claude Desktop 外部修改已保留；事务与加密备份仍保留，可恢复后重试";
inline constexpr const char* kDesktopRecordChangedDuringRecovery = "Claude Desktop 恢复账本被外部修改，已保留";
inline constexpr const char* kDesktopModeChangedOutside = "外部 Claude Desktop 模式变化已保留";
inline constexpr const char* kDesktopOtherProfileApplied = "Claude Desktop 已选择其他 profile，选择已保留";
inline constexpr const char* kDesktopEntryRenamed = "外部 Claude Desktop profile 名称变化已保留";

// Status details; values shown to the user, not failures.
inline constexpr const char* kDesktopWaiting = "等待开启 Trace 或原生 Messages 连接";
// The status twin of kDesktopOfficialChanged, without the promise that the configuration was kept.
inline constexpr const char* kDesktopOfficialModeChanged = "Claude Desktop 官方模式已被外部修改";
inline constexpr const char* kDesktopChangedOutside = "Claude Desktop 配置已被外部修改";

}  // namespace qv::clients::msg

namespace qv::clients::msg {

// The client targets.
inline constexpr const char* kNothingToRoute = "请先安装并配置客户端，或保存并选择 API 连接";
inline constexpr const char* kChooseModelFirst = "请先选择或输入模型";

}  // namespace qv::clients::msg

namespace qv::clients::msg {

// The client catalogue and a picked installation folder.
inline constexpr const char* kCatalogueNotArray = "内置客户端目录无效";
inline constexpr const char* kModelManagementUnsupported = "暂不支持此客户端的模型配置";
inline constexpr const char* kChooseInstallationFolder = "请选择客户端的安装目录";
inline constexpr const char* kIsolatedInstallationOutside = "隔离验证只允许选择本次测试目录中的安装位置";
inline constexpr const char* kClientNotInPickedFolder = "所选位置未找到对应客户端，请选择其安装目录";
inline constexpr const char* kPickedVersionUnsupported = "所选客户端版本不支持模型配置，请更新后重试";

// The official model catalogue of Codex's own sign-in.
inline constexpr const char* kOfficialCatalogUnreachable = "官方模型目录请求失败，请检查网络后重试";
// Left piece of a message with the status number in the middle; it opens a full-width bracket that
// the next piece closes. Status 401 gives 官方模型目录读取失败（HTTP 401），请刷新客户端登录后重试；已选模型保留.
inline constexpr const char* kOfficialCatalogStatusBefore = "官方模型目录读取失败（HTTP ";
inline constexpr const char* kOfficialCatalogStatusAfter = "），请刷新客户端登录后重试；已选模型保留";
// Serves both a reply that is not JSON and one that exceeds the size limit.
inline constexpr const char* kOfficialCatalogUnreadable = "官方模型目录格式无法识别";
// Returned for a ChatGPT reply that arrived with a good status but has no models array.
inline constexpr const char* kOfficialCatalogNoPlan = "当前授权未返回套餐模型目录，请重新选择订阅账号后重试；已选模型保留";
inline constexpr const char* kOfficialApiCatalogUnreadable = "官方 API 模型目录格式无法识别";
// The vendor of the configured model when the catalogue does not list it.
inline constexpr const char* kConfiguredVendor = "已配置";

// The model catalogue of a subscription account.
inline constexpr const char* kSubscriptionCatalogUnreachable = "订阅模型目录请求失败";
inline constexpr const char* kCursorCatalogInvalid = "无效 Cursor 订阅模型目录";
inline constexpr const char* kClaudeCatalogInvalid = "无效 Claude 订阅模型目录";
inline constexpr const char* kCopilotCatalogInvalid = "无效 Copilot 订阅模型目录";
inline constexpr const char* kGrokCatalogInvalid = "无效 Grok 订阅模型目录";
// The only one of these five that names no vendor.
inline constexpr const char* kChatgptCatalogInvalid = "无效订阅模型目录";

}  // namespace qv::clients::msg
