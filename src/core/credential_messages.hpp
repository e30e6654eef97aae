/*
 * Keeps the texts as compile-time constants that the export and the migration return as the error
 * of a std::expected, where they become a std::string. Both stop at the first failure, so the one
 * text a user sees has to explain it alone. Many texts also state what became of the files, such
 * as kept or not overwritten, so a constant fits only at a point in the code where that statement
 * holds.
 */
#pragma once

// User-facing texts of the credential store, its migration, the temporary CLI
// sign-in folders and the credential backup export.

namespace qv::core::msg {

// Credential store.
inline constexpr const char* kCredentialPathIsLink = "凭据路径是符号链接，原文件已保留";
inline constexpr const char* kCredentialFileLimit = "凭据文件超过迁移上限，未继续写入";
inline constexpr const char* kMigrationBackupsThroughLink = "凭据备份目录经过符号链接，未改写";
inline constexpr const char* kPrivateRecordDamaged = "私有文件存储记录损坏，原数据已保留";
inline constexpr const char* kPrivateRecordVersion = "私有文件存储记录版本无效，原数据已保留";
inline constexpr const char* kCredentialFileChanged = "凭据文件发生变化";
inline constexpr const char* kCredentialNotUtf8 = "原凭据配置不是 UTF-8，未覆盖";
inline constexpr const char* kEncryptedAfterMigration =
    "已迁移目录中发现旧加密文件，请恢复匹配的备份；未覆盖或重新访问钥匙串";
inline constexpr const char* kLegacyVaultRecordMissing = "旧加密凭据缺少存储记录，原文件已保留";
inline constexpr const char* kLegacyVaultRecordDamaged = "旧凭据存储记录损坏";
inline constexpr const char* kLegacyVaultModeMismatch = "旧凭据模式不匹配，原数据已保留";
inline constexpr const char* kSecureStoreUnavailable = "安全存储不可用";
inline constexpr const char* kSystemVaultIsolatedOnly = "系统凭据验证只允许独立隔离目录，不能同时使用模拟密钥";
inline constexpr const char* kVaultRefusedAfterPrivate = "此目录已使用私有文件存储，不能重新启用旧加密模式";
inline constexpr const char* kVaultRecordDamaged = "安全存储元数据损坏，原数据已保留";
inline constexpr const char* kVaultModeMismatch = "安全存储模式或版本不匹配，拒绝降级";
inline constexpr const char* kVaultIdInvalid = "安全存储标识无效";
inline constexpr const char* kTestKeyMissing = "测试密钥缺失，未重置或覆盖加密配置";
// The operating system's credential vault of the older encrypted mode does not exist on
// this platform; a folder that needs it is answered as an unreadable vault would be.
inline constexpr const char* kSystemVaultUnreadable =
    "无法读取 Windows 凭据管理器，请恢复原凭据后重试；未生成替代密钥或覆盖配置";
inline constexpr const char* kVaultKeyLength = "系统凭据密钥长度无效，原数据已保留";
inline constexpr const char* kDocumentPathInvalid = "安全配置路径无效";
inline constexpr const char* kVaultKeyInvalid = "安全存储密钥无效";
inline constexpr const char* kEncryptFailed = "凭据加密失败，未写入";
inline constexpr const char* kEnvelopeFailed = "凭据封装失败";
inline constexpr const char* kEncryptedWithoutVault = "加密配置未连接安全存储，原文件已保留";
inline constexpr const char* kEncryptedIdentityMismatch = "加密配置身份或路径不匹配，未读取或覆盖";
inline constexpr const char* kNonceDamaged = "加密配置 nonce 损坏，原文件已保留";
inline constexpr const char* kNonceLength = "加密配置 nonce 长度无效，原文件已保留";
inline constexpr const char* kEncryptedTooLarge = "加密配置超过读取上限，原文件已保留";
inline constexpr const char* kCiphertextDamaged = "加密配置密文损坏，原文件已保留";
inline constexpr const char* kAuthenticationFailed = "加密配置认证失败，未重置或覆盖；请恢复原备份和系统凭据";
inline constexpr const char* kPlainNotUtf8 = "安全配置不是 UTF-8";

// Credential migration.
inline constexpr const char* kMigrationSourceChanged = "凭据迁移源发生变化";
// Belongs to the private migration; the vault migration answers the same condition with
// kVaultMigrationNotUtf8.
inline constexpr const char* kMigrationNotUtf8 = "原凭据配置不是 UTF-8";
// Returned before private_migration rewrites any document, which is what lets the text say that
// the folder was kept.
inline constexpr const char* kCannotCheckMigrationTemp = "无法检查迁移临时文件，原目录已保留";
inline constexpr const char* kCannotCheckMigrationCopy = "无法检查迁移备份，原目录已保留";
// A copy left by an earlier run holds other bytes than the document does now; the copy stays as it
// is.
inline constexpr const char* kCiphertextCopyMismatch = "旧密文备份与迁移源不一致，未覆盖";
// Covers a document with new bytes as well as one that has vanished since the first read.
inline constexpr const char* kModifiedDuringMigration = "凭据在迁移期间被修改，已保留最新文件";
// Returned when the document has already been replaced, so the text points to the ciphertext copy
// instead.
inline constexpr const char* kPrivateReadBackFailed = "私有凭据回读失败，已保留原密文备份";
inline constexpr const char* kVaultMigrationFileChanged = "迁移文件发生变化，原目录已保留";
inline constexpr const char* kVaultMigrationNotUtf8 = "原凭据配置不是 UTF-8，未迁移或覆盖";
inline constexpr const char* kBackupThroughLink = "凭据备份目录经过符号链接，未覆盖原文件";
inline constexpr const char* kBackupPathInvalid = "凭据备份路径无效";
inline constexpr const char* kBackupMissing = "凭据迁移备份缺失，未覆盖原文件";
// For a ledger that does not parse as JSON. One that parses but is no object, has a version other
// than 1 or lacks a "documents" object gets kLedgerVersion.
inline constexpr const char* kLedgerDamaged = "凭据迁移记录损坏，已保留";
inline constexpr const char* kLedgerVersion = "凭据迁移记录版本无效，未覆盖";

// Temporary CLI sign-in folders.
inline constexpr const char* kCliLockFailed = "无法锁定临时授权目录";
inline constexpr const char* kCliLedgerUnavailable = "临时授权账本暂不可用";
inline constexpr const char* kCliLedgerDamagedOnCreate = "临时授权目录账本损坏，未覆盖";
inline constexpr const char* kCliLedgerDamaged = "临时授权目录账本损坏，原记录已保留";
inline constexpr const char* kCliLedgerTooLong = "临时授权目录账本超出上限";
inline constexpr const char* kCliPathInvalid = "临时授权恢复路径无效，未删除任何外部目录";
inline constexpr const char* kCliFolderUnexpected = "临时授权恢复目录异常，已保留";
inline constexpr const char* kCliOwnerConflict = "临时授权恢复所有权冲突，已保留";
inline constexpr const char* kCliLeaseMissing =
    "旧版临时授权目录缺少进程租约，已保留；请确认相关 CLI 已退出后处理账本中的该目录";
inline constexpr const char* kCliLockIoError = "lock acquisition failed due to I/O error";

// Credential backup export and the store diagnostic.
inline constexpr const char* kExportNeedsDestination = "缺少 --export-destination";
// Shared by several refusals: a missing or relative source, a source that is not canonical, a
// relative destination, one inside the source, and one containing "..".
inline constexpr const char* kExportPathsNotSeparate = "备份导出必须使用独立的绝对路径，原目录未改写";
inline constexpr const char* kExportDestinationInvalid = "导出目录无效";
// Names two causes because it answers both an entry already at the destination and a parent folder
// that is not canonical.
inline constexpr const char* kExportDestinationExists = "导出目录已存在或经过符号链接，未覆盖";
inline constexpr const char* kExportNoStoreRecord = "没有可恢复的凭据存储记录";
inline constexpr const char* kExportLockMissing = "缺少原生目录锁记录，未读取凭据";
inline constexpr const char* kExportLockNotRegular = "原生目录锁不是普通文件，未读取凭据";
inline constexpr const char* kExportFolderInUse = "请先停止并退出原生应用，再导出备份";
inline constexpr const char* kExportOriginalsThroughLink = "原始备份目录经过符号链接，未导出";
inline constexpr const char* kExportReadThroughLink = "备份读取经过符号链接，原文件已保留";
// The file was gone at the first read, before anything was exported. kExportChangedDuringExport is
// for a difference found at the second read, after the files were written.
inline constexpr const char* kExportSourceChanged = "备份源发生变化";
inline constexpr const char* kExportNotUtf8 = "凭据备份不是 UTF-8";
inline constexpr const char* kExportNothingFound = "未发现可导出的凭据配置";
// Concerns a path inside the destination, for example when a needed folder name is already taken
// by something that is not a folder.
inline constexpr const char* kExportTargetInvalid = "备份路径无效";
inline constexpr const char* kExportChangedDuringExport = "导出期间源文件发生变化，请重试；原文件未改写";
inline constexpr const char* kDiagnosticNotVerified = "当前平台真实凭据存储自检尚未验证，未操作已有凭据";

}  // namespace qv::core::msg
