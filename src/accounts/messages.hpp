/*
 * Holds the Chinese texts as compile-time C strings, with no logic of its own. Some are complete
 * messages, while others are halves or prefixes that the caller joins with a status, a code or a
 * detail. The wording is more than display: the imported-account check returns these constants as
 * its errors, and the account view compares them as text to choose a login status. A caller that
 * decorates such a message breaks that comparison.
 */
#pragma once

// User-facing texts of the subscription accounts and their routing, kept in one
// place so that tests compare against the same constants the code returns.

namespace qv::accounts::msg {

// Opening the account stores: each damaged store names itself and stays as it was.
inline constexpr const char* kVaultDamaged = "订阅账号文件损坏，原文件已保留";
// Tells the user that a test endpoint is accepted only for an isolated RPC run and on an IPv4
// loopback service.
inline constexpr const char* kTestEndpointRefused = "订阅测试端点仅允许隔离 RPC 的 IPv4 回环服务";
inline constexpr const char* kGrokStoreDamaged = "Grok 账号文件损坏，原文件已保留";
// About an invalid account id rather than a damaged file, with the same promise that the original
// file is kept.
inline constexpr const char* kGrokIdInvalid = "Grok 账号标识无效，原文件已保留";
inline constexpr const char* kGrokTestCliRefused = "Grok 测试命令仅允许隔离订阅 RPC 回归";
inline constexpr const char* kCopilotStoreDamaged = "Copilot 账号文件损坏，原文件已保留";
inline constexpr const char* kClaudeStoreDamaged = "Claude 账号文件损坏，原文件已保留";
inline constexpr const char* kClaudeDirectoryInvalid = "Claude 账号目录无效，原文件已保留";
inline constexpr const char* kCursorStoreDamaged = "Cursor 账号文件损坏，原文件已保留";
inline constexpr const char* kOfficialStoreDamaged = "官方账号库无法读取，原文件已保留";
// Concerns a damaged policy file; a file changed by something else has its own text,
// kRoutingChangedOutside.
inline constexpr const char* kRoutingStoreDamaged = "账号策略文件损坏，原文件已保留";

// Account choice.
inline constexpr const char* kFixedAccountUnavailable = "固定账号不可用，请重新登录或调整账号策略";
// Speaks of the whole subscription having no usable account, where the text before it speaks of
// one fixed account.
inline constexpr const char* kNoRoutableAccount = "此订阅暂无可用账号，请检查登录和套餐用量";

// Cooldown reasons, shown in the accounts view.
inline constexpr const char* kReasonSignInNeeded = "需重新登录";
inline constexpr const char* kReasonQuotaUsedUp = "额度已用完";
// Says that the limit is temporary, in contrast to the used-up quota above.
inline constexpr const char* kReasonRateLimited = "暂时限流";

// Authorization-service answers.
inline constexpr const char* kAuthTimedOut = "连接授权服务超时，请检查网络与系统代理";
// Gives the same advice as the timeout, to check network and system proxy, but says that no
// connection was made.
inline constexpr const char* kAuthUnreachable = "无法连接授权服务，请检查网络与系统代理";
// This and the next text concern the answer, one broken off and one too large, so they give no
// network advice.
inline constexpr const char* kAuthAnswerBroken = "授权服务响应中断";
inline constexpr const char* kAuthAnswerTooLarge = "授权服务响应过大";
// Composed: kAuthInvalidDataBefore + status + kAuthInvalidDataAfter.
inline constexpr const char* kAuthInvalidDataBefore = "授权服务返回无效数据（HTTP ";
// Closes the full-width bracket opened in the first half. With status 502 the whole reads
// 授权服务返回无效数据（HTTP 502）.
inline constexpr const char* kAuthInvalidDataAfter = "）";
// Composed: kSignInAgainPrefix + error code.
inline constexpr const char* kSignInAgainPrefix = "需要重新登录：";
inline constexpr const char* kAccessDenied = "套餐授权被拒绝，请重新选择账号并授权";
// Already ends in the error code, so nothing is appended, unlike kSignInAgainPrefix.
inline constexpr const char* kInvalidScope = "授权服务不接受请求的套餐权限：invalid_scope";
// Composed: kAuthFailedBefore + status + kAuthFailedAfter.
inline constexpr const char* kAuthFailedBefore = "授权服务请求失败（HTTP ";
// Closes the bracket and adds the advice to retry later: status 503 gives 授权服务请求失败（HTTP
// 503），请稍后重试.
inline constexpr const char* kAuthFailedAfter = "），请稍后重试";
inline constexpr const char* kResetCreditNotChosen = "请选择重置卡后重试";

// Imported subscription accounts.
inline constexpr const char* kImportedRecordsUnreadable = "导入账号记录无法读取，请修复设置后重试";
// The registration itself is gone from the settings. kSourceAccountRemoved is the opposite case:
// the registration exists, but its entry is missing from the source.
inline constexpr const char* kImportedAccountRemoved = "导入账号已移除，请重新选择账号";
// Returned when a login lacks the fields its identity is built from. The account view shows it as
// "unknown", not as "unauthenticated".
inline constexpr const char* kIdentityIncomplete = "账号身份信息不完整，请在来源应用重新登录";
inline constexpr const char* kIsolatedOutsideFile = "隔离验收不能读取外部账号文件";
inline constexpr const char* kSourceUnreadable = "来源登录无法读取，请在原应用确认登录后重新检测";
// Returned when a registration names an agent but the source document is not a list.
inline constexpr const char* kSourceFormatChanged = "来源账号文件格式已变化，请重新导入";
inline constexpr const char* kSourceAccountRemoved = "来源账号已移除，请重新登录或移除导入账号";
// Follows the source's own "lapsed" mark, whereas kSourceExpired comes from comparing an expiry
// time with the clock.
inline constexpr const char* kSourceLapsed = "来源授权已失效，请在原应用重新登录后重新检测";
// Promises that the existing link is unchanged; the check keeps this by only comparing and
// returning, without touching the registration.
inline constexpr const char* kSourceOtherAccount = "来源登录已换成其他账号，请重新检测并导入；原关联未改变";
inline constexpr const char* kSourceSignedOut = "来源账号未登录，请在原应用登录后重新检测";
inline constexpr const char* kSourceExpired = "来源授权已过期，请在原应用刷新登录后重新检测";
// Also returned when the client id is empty, not only when the scope is missing.
inline constexpr const char* kSourceNoApiScope = "来源授权不支持 ChatGPT API，请重新登录授权";

// Upstream credentials of an account.
inline constexpr const char* kAccountMissing = "订阅账号不存在";
inline constexpr const char* kAccountNeedsLogin = "订阅账号需要重新登录";
// Offers waiting for a refresh as well as signing in, while the text above leaves signing in as
// the only way.
inline constexpr const char* kAccountExpiredWait = "订阅账号授权已过期，请稍后刷新或重新登录";
inline constexpr const char* kNoPlanScope = "账号未授权使用 ChatGPT 套餐模型，请在授权页面允许套餐使用";
inline constexpr const char* kNoTokenLifetime = "授权令牌没有有效期";
inline constexpr const char* kIncompleteCredentials = "授权服务未返回完整凭证";
inline constexpr const char* kOfficialSignInAgain = "请重新登录此官方账号";
// Asks for a retry, not a new sign-in: the login has changed, which does not mean it is gone.
inline constexpr const char* kOfficialLoginChanged = "官方登录已变化，请重试";
inline constexpr const char* kCopilotMissing = "Copilot 账号不存在";
inline constexpr const char* kCopilotNeedsLogin = "Copilot 账号需要重新登录";
inline constexpr const char* kCopilotNoToken = "Copilot 没有返回套餐授权";
inline constexpr const char* kCursorMissing = "Cursor 账号不存在";
inline constexpr const char* kClaudeMissing = "Claude 账号不存在";
inline constexpr const char* kGrokMissing = "Grok 账号不存在";
// A platform whose sign-in support is not part of this build; followed by the routine's name.
inline constexpr const char* kPlatformNotAvailable = "此订阅平台的账号服务暂不可用：";

// Routing policy changes.
inline constexpr const char* kPolicyAccountForeign = "策略中的账号不属于此订阅";
inline constexpr const char* kPolicyInvalid = "无效账号策略";
// Asks the user to reopen the application, since the file was edited elsewhere and is left as it
// is.
inline constexpr const char* kRoutingChangedOutside = "账号策略已在外部修改，原文件已保留。请重新打开应用后重试。";

// Signing in and out.
inline constexpr const char* kSignInPlatformUnsupported = "暂不支持此订阅账号的授权";
inline constexpr const char* kCallbackStartFailed = "无法启动本地登录回调";
inline constexpr const char* kLoginTimedOut = "登录已超时，请重试";
// The callback texts from here to kCallbackCancelled end with a full stop, so they do not suit a
// place where more text follows.
inline constexpr const char* kCallbackTooLong = "登录回调过长。";
inline constexpr const char* kCallbackInvalid = "无效登录回调。";
// The owner of the callback connection could not be looked up; the browser may load the page again.
inline constexpr const char* kCallbackOwnerUnknown = "暂时无法确认登录回调来自当前系统用户，请刷新此页重试。";
inline constexpr const char* kCallbackRepeated = "重复登录参数。";
inline constexpr const char* kCallbackLoginOver = "登录已结束，请回到 Qel Vask 重试。";
inline constexpr const char* kCallbackMismatch = "登录回调不匹配。";
inline constexpr const char* kCallbackCancelled = "登录已取消。";
// Names a refused permission and asks for a new sign-in with consent, where the text above only
// states a cancellation.
inline constexpr const char* kCallbackAccessDenied = "未允许账号或套餐授权，请重新登录并确认授权";
inline constexpr const char* kCallbackNotAuthorized = "登录未获得授权，可重新尝试";
inline constexpr const char* kRegistrationIncomplete = "账号注册未完成，请重试登录";
inline constexpr const char* kOtherAppIdentity = "登录返回了其他账号的应用身份";
inline constexpr const char* kCallbackNoCode = "授权回调缺少登录码";
// Ends in a full-width colon, so the detail follows directly without a space. The next prefix
// works the same way.
inline constexpr const char* kExchangeFailedPrefix = "交换登录凭证失败：";
inline constexpr const char* kIdentityFailedPrefix = "验证账号身份失败：";
// Promises that the previous account is kept, so it is true only if the comparison comes before
// the stored login is replaced.
inline constexpr const char* kOtherAccountSignedIn = "登录账号与所选账号不一致，原账号已保留";
// A complete page that needs no insertion. It declares UTF-8 because the text is Chinese and a
// browser might otherwise guess another encoding.
inline constexpr const char* kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Qel Vask</title><p>账号已添加，请回到 Qel Vask。可以关闭此页面。</p>";
// Composed: kFailurePageBefore + escaped message + kFailurePageAfter.
inline constexpr const char* kFailurePageBefore = "<!doctype html><meta charset=utf-8><title>Qel Vask</title><p>登录未完成：";
// Closes the paragraph that the first half leaves open, so neither half is a whole page alone.
inline constexpr const char* kFailurePageAfter = "</p><p>请回到 Qel Vask 重试。</p>";
inline constexpr const char* kIdTokenInvalid = "无效身份令牌";
inline constexpr const char* kIdTokenAlgorithm = "不支持的身份签名算法";
inline constexpr const char* kIdentityUnverifiable = "无法验证账号身份";
inline constexpr const char* kSigningKeyInvalid = "无效身份签名公钥";
inline constexpr const char* kIdTokenNoKid = "身份令牌缺少签名标识";
inline constexpr const char* kSigningKeyMismatch = "身份签名公钥不匹配";
// Covers three causes in one text, signature, validity period and owning application, so it does
// not tell which one failed.
inline constexpr const char* kIdTokenRejected = "账号身份签名、有效期或所属应用验证失败";
inline constexpr const char* kIdentityNotThisLogin = "账号身份与本次登录不匹配";
inline constexpr const char* kNoPendingLogin = "没有待完成的登录";
inline constexpr const char* kTestUrlRefused = "仅隔离订阅回归可读取授权 URL";
inline constexpr const char* kInvalidOfficialAccount = "无效官方账号";
inline constexpr const char* kInvalidSubscriptionAccount = "无效订阅账号";
inline constexpr const char* kAuthServiceUnreachable = "无法连接授权服务";
inline constexpr const char* kRevocationEndpointInvalid = "无效退出登录端点";
inline constexpr const char* kRevocationUnconfirmed = "远端授权撤销未确认";
// A warning beside a completed local sign-out: the remote revocation is unconfirmed, and the user
// is told where to disconnect it. The Cursor text below states outright that nothing was revoked
// remotely.
inline constexpr const char* kSignOutUnconfirmedWarning = "已退出本机登录，远端撤销未确认；可在 ChatGPT 设置中断开授权";
inline constexpr const char* kCursorSignOutWarning = "已清除本机的此账号登录；远端授权未撤销。";
// Limits the effect to this isolated account and says that logins in other clients stay.
inline constexpr const char* kClaudeSignOutWarning = "已退出此隔离 Claude 账号；其他客户端的登录保持不变。";
inline constexpr const char* kCopilotSignOutWarning = "已清除此账号的本地登录；可在 GitHub 授权设置中撤销授权。";
inline constexpr const char* kGrokSignOutWarning = "已退出本机 Grok 登录";
inline constexpr const char* kOfficialNotStarted = "官方授权尚未开始";
inline constexpr const char* kNoPendingCursorLogin = "没有待完成的 Cursor 登录";
inline constexpr const char* kNoPendingClaudeLogin = "没有待完成的 Claude 登录";
inline constexpr const char* kNoPendingCopilotLogin = "没有待完成的 Copilot 登录";
inline constexpr const char* kNoPendingGrokLogin = "没有待完成的 Grok 登录";

// Routing a subscription request.
inline constexpr const char* kSubscriptionRefused = "订阅请求被拒绝";
inline constexpr const char* kOtherAccountLabel = "其他账号";
// Followed by the label of the account that answered.
inline constexpr const char* kAccountSwitchedPrefix = "订阅账号已切换到 ";

// Reading account quotas.
inline constexpr const char* kQuotaPlatformUnsupported = "此登录方式暂未提供可读取的套餐额度，请查看官方用量页面";
inline constexpr const char* kQuotaNoConnectedAccount = "没有已登录的订阅账号，请先在此应用中登录";
// The same statement as kQuotaPlatformUnsupported without its pointer to the official usage page.
inline constexpr const char* kQuotaReaderUnavailable = "此登录方式暂未提供可读取的套餐额度";
inline constexpr const char* kQuotaNoWindow = "官方返回中没有可确认的套餐额度";
// Has no place for an HTTP status, because it is the text for getting no answer; the framed pair
// below carries one.
inline constexpr const char* kChatgptUsageNoAnswer = "读取 ChatGPT 额度失败，请检查网络后重试";
// Framed around the HTTP status of the usage answer.
inline constexpr const char* kChatgptUsageStatusHead = "读取 ChatGPT 额度失败（HTTP ";
// Closes the bracket opened in the head and reassures the user that models can still be chosen
// although the quota is unknown.
inline constexpr const char* kChatgptUsageStatusTail = "），当前授权可能不支持此额度接口；可继续选择模型并查看官方用量页面";
// The status 200 is fixed in the text, so it suits only an answer that succeeded but lacked
// complete quota windows.
inline constexpr const char* kChatgptUsageIncomplete =
    "官方返回中没有完整可确认的 ChatGPT 额度窗口（HTTP 200），可继续选择模型";

// The model catalogue of a subscription connection.
inline constexpr const char* kAccountFolderUnavailable = "账号目录不可用";

}  // namespace qv::accounts::msg
