/*
 * Defines the Chinese texts that the recovery routines return as their errors. The ledger
 * functions hand a constant to std::unexpected, where it becomes the std::string error of the
 * result, and remove_legacy_ledger passes one on as the refusal of the shared delete routine. The
 * constants are pointers, so compare their contents and not their addresses. The namespace is the
 * same as in messages.hpp, so a name may be defined in just one of the two headers.
 */
#pragma once

// User-facing texts of the start-up recovery of what the previous edition left in
// the clients' files and in the data folder. A text that ends in "已保留" tells the
// user that the old record (and the client's file) was left as it stood, so that
// the next start tries again.

namespace qv::migration::msg {

// Shared ledger routines.
inline constexpr const char* kLegacyGatewayRunning = "旧版 Codex Gateway 仍在运行，请先停止旧版 Trace；现有请求未中断";
// validate_legacy_codex_ledger returns this above 16 MiB, before it tries to parse the record.
inline constexpr const char* kCodexLedgerTooLarge = "旧 Codex 账本过大，已保留";
inline constexpr const char* kCodexLedgerCorrupt = "旧 Codex 账本损坏，原内容已保留";
// Covers three refusals of validate_legacy_codex_ledger: a version outside the accepted list,
// another configuration path and a folder that is not canonical. It says that no external file was
// written, which holds because validation only reads.
inline constexpr const char* kCodexLedgerMismatch = "旧 Codex 账本版本或路径不匹配，未写入外部文件";
inline constexpr const char* kCodexPathInvalid = "旧 Codex 路径无效";
// Also returned when the record is gone by the time it should be deleted.
inline constexpr const char* kCodexLedgerChanged = "旧 Codex 账本被外部修改，已保留";

// Claude Code and Codex client ledgers.
inline constexpr const char* kClientLedgerTooLarge = "旧版恢复账本过大，已保留";
inline constexpr const char* kClientLedgerCorrupt = "旧版 Trace 恢复账本损坏，已保留";
inline constexpr const char* kClientLedgerIdentity = "旧版恢复账本身份不匹配，已保留";
// States that no external file was written, so it fits only before the first write to a client's
// file.
inline constexpr const char* kClientPathMismatch = "旧版恢复路径与当前客户端不匹配，未写入任何外部文件";
inline constexpr const char* kClientPathInvalid = "旧版路径无效";
inline constexpr const char* kClientLedgerNotLocal = "旧版恢复账本不是本地代理地址，已保留";
// Tells the user to stop Trace in the old application first and says that running requests were
// not interrupted; return it only while that is still true.
inline constexpr const char* kClientProxyRunning =
    "旧版 Trace 代理仍在运行；请先在旧应用停止 Trace，再继续迁移。现有请求未中断";
// This text and the next make no statement about what became of the record, unlike those around
// them that say it was kept.
inline constexpr const char* kClientFieldsCorrupt = "旧版字段恢复账本损坏";
inline constexpr const char* kClientFieldsTooMany = "旧版恢复字段过多";
inline constexpr const char* kClaudeUnparsable = "旧版 Claude 配置无法解析，原文件已保留";
inline constexpr const char* kClaudeEnvShape = "旧版 Claude env 格式变化，原文件已保留";
inline constexpr const char* kClaudeUnknownField = "旧版 Claude 恢复包含未知字段，账本已保留";
inline constexpr const char* kCodexUnknownField = "旧版 Codex 恢复包含未知字段，账本已保留";
inline constexpr const char* kFieldPlaceInvalid = "旧版恢复字段位置无效，账本已保留";
inline constexpr const char* kPreviousTypeInvalid = "旧版恢复原值类型无效，账本已保留";
inline constexpr const char* kCreatedFileChanged = "旧版恢复时配置被外部修改，已保留";
// Says that neither the recovery ledger nor the backup was deleted, so it has to be returned
// before either is removed.
inline constexpr const char* kLocalRouteRemains = "旧版受管本地路由尚未恢复；外部修改已保留，恢复账本与备份未删除";
inline constexpr const char* kClientLedgerChanged = "旧版恢复账本被外部修改，已保留";
// The one conflict entry of a client file that no longer exists.
inline constexpr const char* kConfigDeletedConflict = "配置已被外部删除，保留删除结果";

// Codex local-proxy suspension and image-generation records.
inline constexpr const char* kSuspensionDirectInvalid = "旧 Codex 暂停账本的直连信息无效，未恢复死亡地址";
inline constexpr const char* kSuspensionFieldInvalid = "旧 Codex 暂停字段无效，账本已保留";
// Concerns an address changed from outside, whereas the text above it concerns an invalid field.
inline constexpr const char* kSuspensionLocalChanged = "旧 Codex 暂停字段的本地地址被外部修改，原内容已保留";
inline constexpr const char* kImageRecordInvalid = "旧图片开关恢复记录无效，已保留";

// Claude Desktop switch.
inline constexpr const char* kDesktopRecordCorrupt = "旧 Desktop 恢复记录损坏，已保留";
inline constexpr const char* kDesktopVersionInvalid = "旧 Desktop 恢复版本无效，已保留";
inline constexpr const char* kDesktopLedgerCorrupt = "Desktop 恢复账本损坏，原记录已保留";
// For two records that disagree; the user is asked to check the Claude Desktop configuration. The
// mere presence of both has its own text, kDesktopBothLedgers.
inline constexpr const char* kDesktopLedgersDisagree = "新旧 Desktop 恢复记录不一致，原记录已保留，请检查 Claude Desktop 配置";
inline constexpr const char* kDesktopLedgerChanged = "Desktop 恢复账本发生变化，原记录已保留";
inline constexpr const char* kDesktopProfileIdInvalid = "旧 Desktop profile 身份无效";
inline constexpr const char* kDesktopConfigPathsMissing = "旧 Desktop 配置路径缺失";
inline constexpr const char* kDesktopPathsMismatch = "旧 Desktop 路径与当前产品配置不匹配，未写入";
inline constexpr const char* kDesktopModeInvalid = "旧 Desktop 模式无效，已保留";
inline constexpr const char* kDesktopJsonCorrupt = "旧 Desktop JSON 损坏，原文件已保留";
inline constexpr const char* kDesktopModeChanged = "旧 Desktop 模式被外部修改，原配置已保留";
inline constexpr const char* kDesktopMetaCorrupt = "旧 Desktop 元数据损坏，已保留";
inline constexpr const char* kDesktopMetaInvalid = "旧 Desktop 元数据格式无效";
inline constexpr const char* kDesktopProfileJsonCorrupt = "旧 Desktop profile JSON 损坏";
inline constexpr const char* kDesktopProxyRunning = "旧 Desktop 代理仍在运行；请先停止旧版 Trace，原请求未中断";
inline constexpr const char* kDesktopProfileChanged = "旧 Desktop profile 或选择已被外部修改，原内容已保留";
inline constexpr const char* kDesktopEntriesInvalid = "旧 Desktop profile 列表无效";
inline constexpr const char* kDesktopProfileRenamed = "旧 Desktop profile 名称已被外部修改";
inline constexpr const char* kDesktopFixedProfileTaken =
    "Claude Desktop UUID profile 已被外部修改或归属不明，旧别名和原文件已保留";
inline constexpr const char* kDesktopFallbackInvalid = "旧 Desktop 直连 fallback 无效，已保留";
inline constexpr const char* kDesktopFallbackUrlInvalid = "旧 Desktop 直连 URL 无效";
// Joins two cases, a fallback that is still a local route and one whose URL is invalid, and says
// the fallback was not used.
inline constexpr const char* kDesktopFallbackLocal = "旧 Desktop fallback 仍为本地路由或无效 URL，未使用";
inline constexpr const char* kDesktopBothLedgers = "新旧 Desktop 恢复记录同时存在，已保留并阻止覆盖";

// Codex direct-mode records.
inline constexpr const char* kRestoreFieldsInvalid = "旧 Codex 字段账本无效，原文件已保留";
inline constexpr const char* kRestoreFieldUnowned = "旧 Codex 账本含未归属字段或无效值，未修改配置";
inline constexpr const char* kDirectLedgerCorrupt = "Codex 直连账本损坏，已保留";
inline constexpr const char* kDirectLedgersBoth = "新旧 Codex 直连账本同时存在，原配置与记录已保留";
inline constexpr const char* kConfigStateCorrupt = "Codex 迁移账本损坏，已保留";
// This text and the next separate a local route at the root of the configuration from one inside a
// provider; both say that nothing was guessed or rewritten.
inline constexpr const char* kUnownedRootRoute = "旧配置存在未归属的本地根路由，未猜测或改写配置";
inline constexpr const char* kUnownedProviderRoute = "旧配置存在未归属的本地服务路由，未猜测或改写配置";
inline constexpr const char* kConfigStateInvalid = "旧 Codex 长期直连账本无效，原内容已保留";
inline constexpr const char* kDirectProvidersTooMany = "旧 Codex 直连服务过多，账本已保留";
inline constexpr const char* kProviderIdInvalid = "旧 Codex provider ID 无效";
inline constexpr const char* kRootRouteChanged = "旧 Codex 根路由已被外部修改，未覆盖";
inline constexpr const char* kNewDirectLedgerCorrupt = "新 Codex 直连账本损坏，未覆盖";
// This text and the next name neither client nor record, so the user sees only that a number or a
// field value is invalid.
inline constexpr const char* kConfigNumberInvalid = "配置数值无效";
inline constexpr const char* kConfigFieldValueInvalid = "配置字段值无效";
// The three provider texts carry the provider id between their two halves.
inline constexpr const char* kCodexPrefix = "旧 Codex ";
// The spaces at the inner ends belong to the format: the prefix, "acme" and this tail give "旧
// Codex acme 本地路由已被外部修改，未覆盖". Without them the id would run into the text.
inline constexpr const char* kProviderRouteChangedTail = " 本地路由已被外部修改，未覆盖";
inline constexpr const char* kProviderDirectAmbiguousTail = " 直连服务不唯一，未猜测地址或凭据";
// Sends the user back to the old application to restore the direct connection and says the ledger
// is kept, so the record must still exist when this is shown.
inline constexpr const char* kProviderNoDirectTail = " 缺少可核对的原直连配置；请在旧应用恢复直连后继续，原账本已保留";

}  // namespace qv::migration::msg
