#pragma once

// Message texts of the platform sign-ins, as the person sees them.

namespace qv::signin::msg {

// The official client's app server.
inline constexpr const char* kAppServerStartFailed = "无法启动官方账号服务";
inline constexpr const char* kAppServerNoInput = "官方登录通道不可用";
inline constexpr const char* kAppServerNoOutput = "官方登录响应通道不可用";
inline constexpr const char* kAppServerChannelClosed = "官方登录通道已关闭";
inline constexpr const char* kAppServerReadBroken = "官方登录响应中断";
inline constexpr const char* kAppServerUnreadable = "官方登录响应无法读取";
inline constexpr const char* kAppServerUnrecognised = "官方登录响应无法识别";
// Followed by the error code, then kAppServerCallFailedTail.
inline constexpr const char* kAppServerCallFailedHead = "官方账号操作未完成（";
inline constexpr const char* kAppServerCallFailedTail = "），请重试；若持续失败，请更新官方客户端";
inline constexpr const char* kAppServerTimeout = "官方账号操作超时，请重试";
// Sent to the app server, which shows it to nobody but its own log.
inline constexpr const char* kAppServerRefusal = "Refresh credentials in the official client, then retry";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

// The official ChatGPT account store.
inline constexpr const char* kOfficialStoreChangedOutside = "官方账号库已在外部修改，原文件已保留，请重新打开应用后重试";
inline constexpr const char* kOfficialAccountMissing = "官方账号不存在";
inline constexpr const char* kOfficialAccountSignedOut = "官方账号已退出，请重新登录";
inline constexpr const char* kOfficialIdentityChanged = "官方账号身份发生变化，请重新登录";
inline constexpr const char* kOfficialAuthUnrecognised = "官方登录文件无法识别";
inline constexpr const char* kOfficialAuthNotSaved = "官方登录尚未保存，请重新登录";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

// Official ChatGPT sign-in, sign-out and account operations.
inline constexpr const char* kOfficialOwnLoginManaged = "请在 ChatGPT 或 Codex 中管理现有登录；添加账号会保留此登录";
inline constexpr const char* kOfficialCliMissingForSignIn =
    "未找到官方客户端的账号接口，请更新 ChatGPT / Codex 桌面版或 Codex CLI 后添加账号";
inline constexpr const char* kOfficialCliMissing =
    "未找到官方客户端的账号接口，请更新 ChatGPT / Codex 桌面版或 Codex CLI 后重试";
inline constexpr const char* kOfficialAuthUrlUnrecognised = "官方登录地址无法识别，请更新 Codex CLI";
inline constexpr const char* kOfficialLoginCancelled = "登录已取消";
inline constexpr const char* kOfficialLoginTimedOut = "官方登录已超时，请重新添加账号";
inline constexpr const char* kOfficialLoginUnfinished = "官方登录未完成，请重试";
inline constexpr const char* kOfficialLoginMissingAccount = "官方授权缺少账号信息，请重试";
inline constexpr const char* kOfficialLoginOtherAccount = "登录账号与待重新登录账号不同，请单独添加";
inline constexpr const char* kOfficialAccountNotSaved = "官方账号未能保存，请重试";
inline constexpr const char* kOfficialCreditKeyStale = "账号登录已变化，请重新读取重置卡";
inline constexpr const char* kOfficialLoginChangedRetry = "官方登录已变化，请重试";
inline constexpr const char* kOfficialAlreadySignedOut = "此官方账号已退出，请刷新账号列表";
inline constexpr const char* kOfficialOwnFileDamaged = "官方登录文件无法读取，原文件已保留";
inline constexpr const char* kOfficialSignOutChanged = "官方登录已变化，请刷新账号后重新确认退出";
inline constexpr const char* kOfficialSignInAgain = "请重新登录此官方账号";

// The user's own official login and its usage.
inline constexpr const char* kOwnLoginUnreadable = "官方登录文件无法读取，请在 ChatGPT 中检查登录后重试";
inline constexpr const char* kOwnLoginSignInFirst = "请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新";
inline constexpr const char* kOwnUsageNoAnswer = "读取官方额度失败，请检查网络后重试";
inline constexpr const char* kOwnUsageUnauthorised = "官方登录暂时未通过验证（HTTP 401），请在 ChatGPT 中确认登录后刷新";
// Followed by the status code, then kOwnUsageStatusTail.
inline constexpr const char* kOwnUsageStatusHead = "读取官方额度失败（HTTP ";
inline constexpr const char* kOwnUsageStatusTail = "），请稍后重试";
inline constexpr const char* kOwnUsageUnrecognised = "官方额度响应无法识别，请重试";
inline constexpr const char* kOwnUsageIncomplete = "官方暂未返回完整额度，请稍后刷新或查看官方用量页";
inline constexpr const char* kOwnLoginChanged = "官方登录已变化，请刷新以读取当前账号额度";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

// Claude Code subscription accounts: the credential file and the token refresh.
inline constexpr const char* kClaudeNeedsSignIn = "Claude 账号需要重新登录";
inline constexpr const char* kClaudeCredentialsTooLarge = "Claude 登录数据过大";
inline constexpr const char* kClaudeCredentialsInvalid = "Claude 登录数据无效";
inline constexpr const char* kClaudeRefreshUnreachable = "Claude 授权刷新连接失败";
inline constexpr const char* kClaudeRefreshRefused = "Claude 授权刷新未完成，请重新登录";
inline constexpr const char* kClaudeRefreshAnswerInvalid = "Claude 授权刷新响应无效";
inline constexpr const char* kClaudeNoNewToken = "Claude 没有返回新的订阅授权";

// Claude Code sign-in.
inline constexpr const char* kClaudeNotInstalled = "请先安装官方 Claude Code，再添加 Claude 订阅账号";
inline constexpr const char* kClaudeLoginStartFailed = "无法启动 Claude Code 官方登录";
// Claude Code hands its browser command to a shell, so the program's own path
// goes into it only when no shell would read anything into it.
inline constexpr const char* kClaudeProgramPathUnsafe =
    "本程序所在路径含有引号、$、反引号、反斜杠或控制字符，无法安全交给 Claude Code 打开授权页面；"
    "请把本程序移到不含这些字符的文件夹后再添加 Claude 订阅账号";
inline constexpr const char* kClaudeNoLoginAddress = "Claude Code 没有返回可打开的官方授权地址，请重试";
inline constexpr const char* kClaudeLoginCancelled = "登录已取消";
inline constexpr const char* kClaudeLoginTimedOut = "Claude 登录已超时，请重试";
inline constexpr const char* kClaudeLoginUnfinished = "Claude Code 官方登录未完成，请重试";
inline constexpr const char* kClaudeNoUsableLogin = "Claude Code 没有返回可用的订阅登录";
inline constexpr const char* kClaudeIdentityReadFailed = "Claude 账号身份读取失败";
inline constexpr const char* kClaudeIdentityTimedOut = "Claude 账号身份读取超时";
inline constexpr const char* kClaudeIdentityInvalid = "Claude Code 账号身份无效";
inline constexpr const char* kClaudeNotSignedIn = "Claude Code 未完成订阅登录";
inline constexpr const char* kClaudeNoIdentity = "Claude Code 没有返回账号身份";
inline constexpr const char* kClaudeOtherAccount = "登录的账号与原账号不一致，原登录已保留";

// The usage of a Claude account.
inline constexpr const char* kClaudeUsageNoAnswer = "读取 Claude 额度失败";
// Followed by the status code, then kClaudeUsageStatusTail.
inline constexpr const char* kClaudeUsageStatusHead = "读取 Claude 额度失败（HTTP ";
inline constexpr const char* kClaudeUsageStatusTail = "）";
inline constexpr const char* kClaudeUsageUnrecognised = "Claude 额度格式无法识别";

// Grok accounts: the login file, the renewal through Grok Build and its version.
inline constexpr const char* kGrokNeedsSignIn = "Grok 账号需要重新登录";
inline constexpr const char* kGrokLoginTooLarge = "Grok 登录数据过大";
inline constexpr const char* kGrokLoginInvalid = "Grok 登录数据无效";
inline constexpr const char* kGrokExpiryInvalid = "Grok 登录有效期无效";
inline constexpr const char* kGrokReinstallToRefresh = "请重新安装 Grok Build 来刷新订阅登录";
inline constexpr const char* kGrokFolderInvalid = "Grok 账号目录无效";
inline constexpr const char* kRefreshStartFailed = "无法启动订阅刷新";
inline constexpr const char* kRefreshTimedOut = "订阅刷新超时";
inline constexpr const char* kGrokRefreshFailed = "Grok 刷新登录失败，请重新登录";
inline constexpr const char* kGrokRefreshNoLogin = "Grok 刷新未返回登录数据";
inline constexpr const char* kGrokRefreshInvalid = "Grok 刷新登录数据无效";
inline constexpr const char* kGrokRefreshNoUsableLogin = "Grok 刷新未返回可用登录";
inline constexpr const char* kGrokRefreshOtherAccount = "Grok 刷新账号身份变化，原登录已保留";
inline constexpr const char* kGrokLoginExpired = "Grok 订阅登录已过期，请重新登录";
inline constexpr const char* kGrokNotInstalled = "请安装 Grok Build";
inline constexpr const char* kGrokVersionUnreadable = "无法读取 Grok Build 版本";
inline constexpr const char* kGrokVersionTimedOut = "读取 Grok Build 版本超时";
inline constexpr const char* kGrokVersionUnrecognised = "无法识别 Grok Build 版本，请更新官方客户端";

// Signing a Grok account in.
inline constexpr const char* kGrokInstallFirst = "请先从官方下载页面安装 Grok Build，再添加订阅账号";
inline constexpr const char* kGrokLoginStartFailed = "无法启动 Grok Build 登录";
inline constexpr const char* kGrokNoLoginAddress = "Grok Build 没有返回可打开的官方授权地址，请重试";
inline constexpr const char* kGrokLoginCancelled = "登录已取消";
inline constexpr const char* kGrokLoginTimedOut = "Grok 登录已超时，请重试";
inline constexpr const char* kGrokLoginUnfinished = "Grok 官方登录未完成，请重试";
inline constexpr const char* kGrokNoIdentity = "Grok 登录没有返回账号身份";
inline constexpr const char* kGrokOtherAccount = "登录的账号与原账号不一致，原登录已保留";
inline constexpr const char* kGrokLoginMissing = "Grok 登录数据不存在";

// The usage of a Grok account.
inline constexpr const char* kGrokUsageNoAnswer = "读取 Grok 额度失败";
// Followed by the status code, then kGrokUsageStatusTail.
inline constexpr const char* kGrokUsageStatusHead = "读取 Grok 额度失败（HTTP ";
inline constexpr const char* kGrokUsageStatusTail = "）";
inline constexpr const char* kGrokUsageUnrecognised = "Grok 额度格式无法识别";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

// Cursor accounts and Cursor calls.
inline constexpr const char* kCursorSignInExpired = "Cursor 授权已过期，请重新登录";
inline constexpr const char* kCursorUnreachable = "Cursor 连接失败";
// Followed by the status code, then kCursorStatusTail.
inline constexpr const char* kCursorStatusHead = "Cursor 请求未完成（HTTP ";
inline constexpr const char* kCursorStatusTail = "）";
inline constexpr const char* kCursorAnswerBroken = "Cursor 响应中断";
inline constexpr const char* kCursorAnswerTooLarge = "Cursor 响应过大";
inline constexpr const char* kCursorAnswerInvalid = "Cursor 返回无效响应";
inline constexpr const char* kCursorModelCatalogInvalid = "Cursor 模型目录无效";

// Cursor sign-in.
inline constexpr const char* kCursorPollUnreachable = "Cursor 授权连接失败，请重试";
inline constexpr const char* kCursorLoginRefused = "Cursor 拒绝了本次登录，请重试";
inline constexpr const char* kCursorLoginTimedOut = "Cursor 登录超时，请重试";
inline constexpr const char* kCursorNoSubscriptionAuth = "Cursor 没有返回订阅授权";
inline constexpr const char* kCursorNoIdentity = "Cursor 没有返回账号身份";
inline constexpr const char* kCursorOtherAccount = "登录的账号与原账号不一致，原登录已保留";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

// GitHub Copilot accounts: GitHub and Copilot answers, the token exchange and
// the Copilot address.
inline constexpr const char* kGithubFormUnreachable = "GitHub 授权服务连接失败";
// Followed by the status code, then kCopilotStatusTail.
inline constexpr const char* kCopilotStatusHead = "Copilot 授权请求失败（HTTP ";
inline constexpr const char* kCopilotStatusTail = "）";
inline constexpr const char* kCopilotAnswerBroken = "Copilot 授权响应读取失败";
inline constexpr const char* kCopilotAnswerTooLarge = "Copilot 授权响应过大";
inline constexpr const char* kCopilotAnswerInvalid = "Copilot 授权响应无效";
inline constexpr const char* kCopilotTokenUnreachable = "Copilot 套餐授权服务连接失败";
inline constexpr const char* kCopilotEndpointInvalid = "Copilot 返回的服务地址无效";
inline constexpr const char* kIsolatedEndpointInvalid = "无效的隔离服务地址";
inline constexpr const char* kCopilotEndpointForeign = "Copilot 返回了未授权的服务地址";

// GitHub Copilot sign-in.
inline constexpr const char* kGithubNoVerificationAddress = "GitHub 未返回有效的授权地址";
inline constexpr const char* kGithubDeviceCodeInvalid = "GitHub 返回的设备授权无效";
inline constexpr const char* kGithubCodeExpired = "GitHub 授权码已过期，请重新登录";
inline constexpr const char* kGithubAccessDenied = "GitHub 授权已取消";
inline constexpr const char* kGithubDeviceFlowFailed = "GitHub 设备授权失败，请重试";
inline constexpr const char* kGithubNoToken = "GitHub 没有返回账号凭证";
inline constexpr const char* kGithubIdentityUnreachable = "GitHub 账号身份读取失败";
inline constexpr const char* kGithubNoIdentity = "GitHub 没有返回账号身份";
inline constexpr const char* kCopilotOtherAccount = "登录的账号与原账号不一致，原登录已保留";
inline constexpr const char* kCopilotNoPlan = "此 GitHub 账号没有可用的 Copilot 套餐授权";

// The usage of a Copilot account.
inline constexpr const char* kCopilotUsageSignInFirst = "请先登录 Copilot";
inline constexpr const char* kCopilotUsageNoAnswer = "读取 Copilot 额度失败";
// Followed by the status code, then kCopilotUsageStatusTail.
inline constexpr const char* kCopilotUsageStatusHead = "读取 Copilot 额度失败（HTTP ";
inline constexpr const char* kCopilotUsageStatusTail = "）";
inline constexpr const char* kCopilotUsageUnrecognised = "Copilot 额度格式无法识别";

}  // namespace qv::signin::msg
