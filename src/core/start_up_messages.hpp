/*
 * Holds fixed texts as inline constants, so each including source file shares one definition, and
 * has no logic or state of its own. Most are whole sentences in Chinese that say what failed and,
 * often, that the user's files were left alone; such a promise has to stay true wherever the text
 * is used. A few are fragments to be joined with other text, which needs a std::string on one side
 * because the constants are plain pointers. The recovery-check text contains a script element that
 * would set window.recoveryInjected if it were rendered as markup instead of shown as text.
 */
#pragma once

// Texts of the start-up checks that run beside the core state: the previous
// edition's gateway helper, the portable self-replacement, the interface-preference
// reader worker and the isolated verification hooks.

namespace qv::core::msg {

// The previous edition's gateway helper.
inline constexpr const char* kLegacyPathThroughLink = "旧 Gateway 路径经过符号链接，未迁移";
// One text for two refusals, a wrong file kind and a size over the read limit, so the message
// alone does not tell which occurred.
inline constexpr const char* kLegacyFileNotRegular = "旧 Gateway 文件不是普通文件或超过读取上限，已保留";
inline constexpr const char* kLegacyFileUnreadable = "旧 Gateway 文件无法读取，已保留";
inline constexpr const char* kLegacyLifecycleCorrupt = "旧 Gateway 生命周期文件损坏，未改写原配置";
inline constexpr const char* kLegacyPidInvalid = "旧 Gateway PID 无效，已保留";
inline constexpr const char* kLegacyRuntimeVersion = "旧 Gateway runtime 版本无效，已保留";
inline constexpr const char* kLegacyPortInvalid = "旧 Gateway 端口无效，已保留";
// Also covers a process whose identity cannot be confirmed: doubt is reported like a live process,
// and the user is asked to stop the old edition first.
inline constexpr const char* kLegacyProcessAlive =
    "旧 Gateway 记录的进程仍存在或身份无法确认；请先停止旧版 Trace 并退出旧应用后重试。未中断进程或改写配置";
inline constexpr const char* kLegacyClientRecordCorrupt = "旧客户端恢复记录损坏，未改写原配置";
inline constexpr const char* kLegacyDesktopProfileCorrupt = "旧 Desktop profile 损坏，已保留";
inline constexpr const char* kLegacyPortInUse =
    "旧版 Trace 或 Gateway 端口仍在运行或被占用；请先在旧应用停止 Trace 并退出后重试。未中断请求或改写配置";
inline constexpr const char* kLegacyFallbackCorrupt = "旧 Gateway fallback 损坏，已保留";
inline constexpr const char* kLegacyFallbackClients = "旧 Gateway fallback 客户端无效";
inline constexpr const char* kLegacyFallbackIdentity = "旧 Gateway fallback 身份无效，已保留";
inline constexpr const char* kClaudeClientJsonCorrupt = "Claude 客户端 JSON 损坏，未清理 fallback";
inline constexpr const char* kDesktopProfileCorrupt = "Desktop profile 损坏，未清理 fallback";
inline constexpr const char* kLegacyStillReferenced =
    "旧客户端仍引用本产品本地路由；恢复记录和 fallback 已保留，请恢复直连后重试";
inline constexpr const char* kLegacyChangedBeforeBackup = "旧 Gateway 生命周期文件发生外部修改，全部剩余文件已保留";
// Unlike the text above, this one also promises a kept backup, so it fits only once a backup has
// been made.
inline constexpr const char* kLegacyChangedDuringCleanup = "旧 Gateway 清理期间发生外部修改，备份及剩余文件已保留";
inline constexpr const char* kCodexTomlUnparsable = "Codex TOML 无法解析，原文件已保留；请在设置中修复配置";

// Portable self-replacement.
inline constexpr const char* kMissingPrefix = "Missing ";
inline constexpr const char* kProcessIdInvalid = "进程 ID 无效";
inline constexpr const char* kPortablePathInvalid = "无效便携版路径";
inline constexpr const char* kUpdatePathMismatch = "更新路径或 SHA-256 不匹配";
inline constexpr const char* kOldProgramStillRunning = "旧程序仍运行，未替换";
// Says that the exit could not be confirmed, whereas the text above states that the old program is
// still running.
inline constexpr const char* kOldProgramUnknown = "无法确认旧程序已退出";
inline constexpr const char* kUpdatePackageModified = "安装包已被修改";
inline constexpr const char* kRecoveryBackupExists = "检测到已有更新恢复备份，请先检查";
inline constexpr const char* kReplacementVerifyFailed = "替换后校验失败";
inline constexpr const char* kIsolatedRootInvalid = "隔离数据目录无效";
// A fragment: the leading space sets it off from the message before it, and the full-width colon
// expects the backup to be named after it.
inline constexpr const char* kRecoveryBackupNote = " 恢复备份：";
inline constexpr const char* kUpdateStartUnconfirmable = "无法确认新版本启动：更新启动确认不可用";

// Interface-preference reader worker.
inline constexpr const char* kLegacyPreferencesFailed = "旧版界面偏好读取失败，原文件未改动";
inline constexpr const char* kPreferenceDirNotAbsolute = "偏好目录必须为绝对路径";
inline constexpr const char* kPreferenceDirUncheckable = "无法检查偏好目录";
inline constexpr const char* kPreferenceDirThroughLink = "偏好目录不能经过符号链接";
inline constexpr const char* kPreferenceStoreInvalid = "旧版界面偏好存储无效";

// Interface-preference carry-over in the running instance.
inline constexpr const char* kPreferenceBackupUncheckable = "无法检查界面偏好迁移备份";
inline constexpr const char* kPreferenceBackupKindInvalid = "界面偏好迁移备份类型或大小无效";
inline constexpr const char* kPreferenceBackupUnreadable = "无法读取界面偏好迁移备份";
inline constexpr const char* kPreferenceBackupDamaged = "界面偏好迁移备份损坏，原文件已保留";
inline constexpr const char* kPreferenceBackupInvalid = "界面偏好迁移备份无效";
inline constexpr const char* kPreferenceBackupVersion = "界面偏好迁移备份版本无效";
inline constexpr const char* kPreferenceBackupNoSource = "界面偏好迁移备份缺少有效来源指纹";
inline constexpr const char* kPreferenceBackupBadValue = "界面偏好迁移备份包含无效值";
inline constexpr const char* kPreferenceMigrationUnprepared = "无法准备偏好迁移";
inline constexpr const char* kPreferenceWorkerNotStarted = "无法启动偏好迁移进程";
// Asks the user to quit the old edition and reopen, and promises that the original file is
// unchanged.
inline constexpr const char* kPreferenceWorkerTimeout = "旧版偏好读取超时，请退出旧版后重新打开；原文件未改动";
inline constexpr const char* kPreferenceWorkerWaitFailed = "偏好迁移进程异常";
inline constexpr const char* kPreferenceWorkerReadFailed = "偏好迁移读取异常";
inline constexpr const char* kPreferenceWorkerFailed = "旧版界面偏好读取失败，请退出旧版后重新打开；原文件未改动";
inline constexpr const char* kPreferenceWorkerAnswerInvalid = "偏好迁移结果无效";
inline constexpr const char* kPreferenceBackupNotCreated = "无法保存界面偏好备份，已有文件已保留";
inline constexpr const char* kPreferenceBackupWriteFailed = "界面偏好备份写入失败";
// Reports a backup that changed and was not overwritten; the write failure above makes no promise
// about the file.
inline constexpr const char* kPreferenceBackupChanged = "界面偏好备份已变化，未覆盖";
inline constexpr const char* kPreferenceTempNotRemoved = "界面偏好备份临时文件无法清理";

// Isolated verification hooks.
inline constexpr const char* kRecoveryCheckText =
    "隔离启动失败验收：<script>window.recoveryInjected=true</script>\n原配置保留，请检查恢复记录。";
// Reports success, unlike the texts below it, which report a check that failed or a folder that
// was refused or kept.
inline constexpr const char* kWebviewStoreRemoved = "isolated WebView store removed";
inline constexpr const char* kWebviewStoreUncheckable = "无法检查隔离 WebView 目录";
inline constexpr const char* kWebviewStoreInUse = "隔离 WebView 目录仍在使用，已保留";
inline constexpr const char* kWebviewStoreChanged = "隔离 WebView 目录类型已变化，已保留";
inline constexpr const char* kWebviewPurposeInvalid = "无效隔离 WebView 目录";
inline constexpr const char* kIsolatedRootMissing = "隔离目录不存在";

}  // namespace qv::core::msg
