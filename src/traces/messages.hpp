/*
 * Holds the fixed Chinese and English texts of the trace code, grouped by area from the writer
 * lease to history migration. Texts that end in a colon or a space are prefixes and need a message
 * or number after them, while kReapplySettings is a suffix. The constants are inline, so several
 * source files can include them without duplicate definitions. They are plain pointers: comparing
 * two with == compares addresses, so one side has to be a std::string or std::string_view to
 * compare the wording.
 */
#pragma once

// User-facing texts of the trace store, kept in one place so that tests compare
// against the same constants the code returns.

namespace qv::traces::msg {

// Writer lease.
inline constexpr const char* kLeaseChangedExternally =
    "Trace 写入租约已被外部修改，停止写入并保留所有历史；请停止 Trace 后检查原写入者";
// From here to kLeaseCreatedByOther, each text ends by saying that the lease or the records were
// left alone. It therefore fits only a path that returns before writing or replacing anything.
inline constexpr const char* kRootThroughLink = "Trace 写入目录经过符号链接，未写入";
inline constexpr const char* kLockNotRegular = "Trace 写入锁不是普通文件，原记录保留";
inline constexpr const char* kNativeWriterPresent = "Trace 数据目录已有原生写入者，原记录保持不变";
inline constexpr const char* kLeaseTooLarge = "Trace 写入租约超过上限，未替换";
// Covers two states that the text does not tell apart: a lease still being initialised and a
// damaged one.
inline constexpr const char* kLeaseDamaged = "Trace 写入租约正在初始化或损坏，原记录已保留";
inline constexpr const char* kLeasePidInvalid = "Trace 写入租约 PID 无效，已保留";
inline constexpr const char* kLeaseIdentityInvalid = "Trace 写入租约版本或身份无效，已保留";
// Also covers a holder whose identity cannot be confirmed, so the text must not claim that another
// process is certainly running.
inline constexpr const char* kLeaseHolderAlive =
    "Trace 数据目录已有写入进程或身份无法确认，请先停止原写入者；未替换租约或修改历史";
inline constexpr const char* kLeaseChangedDuringTakeover = "Trace 写入租约发生外部变化，未替换";
inline constexpr const char* kLeaseCreatedByOther = "Trace 写入租约已被另一进程创建，未覆盖";

// Store and index.
inline constexpr const char* kMissingLease = "缺少 Trace 写入租约";
// Asks the user to stop Trace and check the index, whereas kIndexDamaged points to the manual
// repair in the settings. The two are not interchangeable, because they send the user to different
// steps.
inline constexpr const char* kIndexChangedExternally =
    "Trace 索引已被外部修改，未覆盖历史；请停止 Trace 后重新检查索引";
inline constexpr const char* kIndexDamaged = "Trace 索引损坏，原文件已保留；可在设置中手动修复索引";
inline constexpr const char* kUsageOnlyInvalid = "Trace 索引的用量汇总格式无效，原内容已保留";

// Content store.
inline constexpr const char* kContentStoreNotRegular = "Trace 正文库不是普通文件，原内容已保留";
inline constexpr const char* kContentStoreVersionInvalid = "Trace 正文库版本无效，原内容已保留";
inline constexpr const char* kBlockTooLarge = "Trace 单块正文超过保存上限";
inline constexpr const char* kContentStoreMissing =
    "Trace 正文库缺失，未创建替代文件；请保留会话日志一起检查";
inline constexpr const char* kContentRefVersionInvalid = "Trace 正文引用版本无效";
inline constexpr const char* kContentRefsInvalid = "Trace 正文引用无效";
// The full-width colon already separates the parts, so the SQLite message follows without a space.
inline constexpr const char* kContentStoreUnreadable = "Trace 正文库无法读取：";  // + SQLite message
inline constexpr const char* kContentHashInvalid = "Trace 正文哈希无效";
inline constexpr const char* kContentRefPlaceInvalid = "Trace 正文引用位置无效";
inline constexpr const char* kContentBlockMissing = "Trace 正文块缺失或损坏：";  // + SQLite message
inline constexpr const char* kContentBlockSizeInvalid = "Trace 正文块大小无效";
inline constexpr const char* kContentBlockChecksum = "Trace 正文块校验失败，原文件已保留";
inline constexpr const char* kRecordInvalid = "Trace 记录无效";
inline constexpr const char* kContentStoreBusy = "Trace 正文库正被其他程序使用，原内容已保留";
// What SQLite and zstd themselves say when memory runs out.
inline constexpr const char* kSqliteOutOfMemory = "out of memory";
// The space before the colon belongs to zstd's own wording; a comparison with the library's
// message fails if it is tidied away.
inline constexpr const char* kZstdOutOfMemory = "Allocation error : not enough memory";

// Session files and append.
inline constexpr const char* kSessionNotFound = "session not found";
inline constexpr const char* kIndexPathInvalid = "索引路径无效";
// Means a path that leaves the permitted folder, while kIndexPathInvalid means one that is not
// usable as a path. kIndexPathOutsideRead adds that the read was refused.
inline constexpr const char* kIndexPathOutside = "索引路径越界";
inline constexpr const char* kSessionFileGone = "会话日志文件已不存在";
inline constexpr const char* kReservedContentKey = "Trace 记录含保留的存储字段";

// Retention.
inline constexpr const char* kCleanupIncomplete = "详细记录清理未完成：";           // + message + kReapplySettings
// Differs from kCleanupIncomplete by first confirming that the settings were saved, so it fits
// only after the save has succeeded.
inline constexpr const char* kSavedCleanupIncomplete = "设置已保存，详细记录清理未完成：";  // + message + kReapplySettings
// Starts with its own semicolon because it is joined after the error message: prefix, message,
// then this text.
inline constexpr const char* kReapplySettings = "；请重新应用存储设置";
// Reports a partial result: finished records are gone, and those still being generated are cleaned
// up after they end.
inline constexpr const char* kActiveSessionsKept = "已清理结束的记录，正在生成的记录将在结束后清理";

// Response capture and client relay.
inline constexpr const char* kCaptureTruncated = "记录正文超过 32 MB，已截断；网络转发保持完整";
inline constexpr const char* kCaptureUnfinished = "客户端断开或上游流中断，记录为未完成";
// Tells the user that an HTTP success alone was not counted as a successful model request, because
// the body or protocol stream had no complete ending.
inline constexpr const char* kCaptureNoAnswer = "上游正文或协议流未完整结束，未将 HTTP 成功视为模型请求成功";
inline constexpr const char* kAnswerIncomplete = "上游响应未完成";
// The 32 MB here and in kCaptureTruncated is typed into the text, not derived from a limit
// constant, so a changed limit needs both texts edited.
inline constexpr const char* kClientBodyTruncated = "客户端响应记录超过 32 MB，已截断；网络转发保持完整";
inline constexpr const char* kClientBodyUnended = "客户端响应未读取到结束；已保留 Gateway 输出的前缀";
inline constexpr const char* kFinalResponseNotSaved = "Trace 最终响应未能保存：";  // + message
inline constexpr const char* kCaptureFailedPrefix = "Trace capture failed: ";   // + message, standard error

// Statistics.
inline constexpr const char* kStatisticsSuperseded = "历史统计任务已被新快照替代";

// Codex conversation checkpoint.
inline constexpr const char* kCodexIndexConflict = "原对话有多个不同的历史索引，未自动恢复上下文";
inline constexpr const char* kCodexRolloutOutside = "原对话历史路径不在客户端受管目录，未读取正文";
inline constexpr const char* kCodexMetaDamaged = "原对话元信息损坏，未自动恢复";
inline constexpr const char* kCodexHistoryUnfinished = "原对话历史未完整写入，请等待当前回合结束后重试";
// This size concerns one record, while the 8 MiB in kCodexContextTooLarge concerns the whole
// restored context. Both numbers are literal text.
inline constexpr const char* kCodexRecordTooLarge = "本次有效恢复记录超过 16 MiB，请在原服务生成较小的明文摘要后继续";
inline constexpr const char* kCodexRecordDamaged = "本次有效上下文包含损坏记录，未自动恢复";
inline constexpr const char* kCodexContextTooLarge =
    "本次有效恢复上下文超过 8 MiB，请在原服务生成较小的明文摘要后继续；未截断历史";
inline constexpr const char* kCodexHistoryChanging = "原对话历史正在变化，请重试续接；原文件未修改";

// Trace dashboard.
inline constexpr const char* kDashboardClosed = "Trace directory changed; reopen the dashboard";
inline constexpr const char* kInvalidLocalHost = "Invalid local Host";
// The owner of a connection could not be looked up (the program may be short of descriptors).
inline constexpr const char* kConnectionOwnerUnknown = "Connection owner could not be checked; try again";
inline constexpr const char* kInvalidDashboardOrigin = "Invalid dashboard Origin";
inline constexpr const char* kInvalidDashboardToken = "Invalid dashboard token";
inline constexpr const char* kInvalidSmokeReport = "Invalid smoke report";
inline constexpr const char* kInvalidSmokeJson = "Invalid smoke JSON";
inline constexpr const char* kTraceStoreUnavailable = "Trace store unavailable";
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr const char* kDashboardThemeMarker = "内置仪表盘缺少唯一主题注入点";
inline constexpr const char* kMethodNotAllowed = "method not allowed";
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kInvalidClearUsage = "无效的用量清理选项";
inline constexpr const char* kLogFileUnreachable = "无法访问日志文件：";
inline constexpr const char* kLogFolderInvalid = "日志目录无效";
inline constexpr const char* kIndexPathOutsideRead = "索引路径越界，已拒绝读取";
inline constexpr const char* kLogNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kSessionLogChanged = "会话日志已变化，请重新加载";
inline constexpr const char* kFolderUnreachable = "无法访问文件夹：";
inline constexpr const char* kNotAFolder = "目标不是文件夹";
// A timeout leaves the outcome open, so the text says that success was not reported;
// kFolderOpenFailed is for a known failure with an exit code.
inline constexpr const char* kFolderOpenTimeout = "等待 Windows 打开文件夹超时，未报告打开成功";
// The trailing space is part of the text, so that the exit code can be appended directly.
inline constexpr const char* kFolderOpenFailed = "文件管理器未能打开文件夹，退出码 ";
inline constexpr const char* kFolderOpenNotSubmitted = "无法提交文件夹打开请求：";

// Codex history provider migration.
inline constexpr const char* kHistoryLedgerDamaged = "历史恢复账本损坏";
inline constexpr const char* kHistorySessionOutsideHome = "Codex 会话文件不在 Codex 目录内，已停止迁移";

}  // namespace qv::traces::msg
