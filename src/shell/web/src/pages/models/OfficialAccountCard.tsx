// The official ChatGPT account card: the account's name and its quota windows,
// read when shown and whenever the window gains focus, then refreshed.
import { useEffect, useState } from "preact/hooks";
import { RefreshCw } from "lucide-preact";
import { translate, phrase, currentLanguage, useLanguage } from "../../i18n";
import { generalFamily, translateText } from "../../notices/notices";
import { ops } from "../../dialog/common";
import { qelVask } from "../../native";
import type { Account } from "../../dialog/rules";
import { quotaWindowLabel } from "./rules";

interface QuotaWindow {
  limitId?: string;
  remainingPercent?: number | null;
  resetsAt?: number | null;
  windowSeconds?: number | null;
}

// The last answer per account, for the page's lifetime.
const remembered = new Map<string, Account>();
const officialKey = "official";

const signedOut = phrase("此账号已退出，请打开订阅账号重新登录");

async function readAccount(accountId: string | null, refresh: boolean): Promise<Account> {
  let account: Account | undefined;
  if (accountId) {
    const answer = (refresh
      ? await ops().refreshSubscriptionUsage({ platform: "chatgpt-official" })
      : await ops().getSubscriptionAccounts()) as { accounts?: Account[] } | null;
    account = answer?.accounts?.find((a) => a.id === accountId);
  } else {
    account = ((refresh ? await ops().getOfficialChatgptAccount() : await ops().getOfficialChatgptAccount({ refresh: false })) ??
      undefined) as Account | undefined;
  }
  if (!account || account.status !== "connected") throw new Error(signedOut);
  return account;
}

export function OfficialAccountCard(props: { accountId: string | null }) {
  useLanguage();
  const key = props.accountId ?? officialKey;
  const [account, setAccount] = useState<Account | null>(remembered.get(key) ?? null);
  const [refreshing, setRefreshing] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const supported = typeof (qelVask() as unknown as Record<string, unknown>).getOfficialChatgptAccount === "function";

  const load = async () => {
    if (!supported) return;
    setRefreshing(true);
    try {
      const first = await readAccount(props.accountId, false);
      remembered.set(key, first);
      setAccount(first);
      setFailure(null);
      const fresh = await readAccount(props.accountId, true);
      remembered.set(key, fresh);
      setAccount(fresh);
    } catch (error) {
      setFailure(generalFamily(error));
    } finally {
      setRefreshing(false);
    }
  };

  useEffect(() => {
    setAccount(remembered.get(key) ?? null);
    void load();
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [key]);

  if (!supported) {
    return <section class="qv-panel-block qv-account-card"><p class="qv-muted">{translate("当前版本尚未接入官方额度，请更新桌面应用")}</p></section>;
  }
  const windows = ((account?.quotaDetails?.windows ?? []) as QuotaWindow[]).filter((w) => typeof w.remainingPercent === "number");
  const cached = Boolean(account?.quotaCached);
  const time = (seconds: number) =>
    new Date(seconds * 1000).toLocaleString(currentLanguage(), { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
  return (
    <section class="qv-panel-block qv-account-card" aria-label={translate("ChatGPT 官方账号")} data-account-card={key}>
      <div class="qv-row">
        <strong>{account?.label || account?.email || "ChatGPT"}</strong>
        <button type="button" class="qv-icon-button" aria-label={translate("刷新额度")} title={translate("刷新额度")} disabled={refreshing}
          onClick={() => void load()}>
          <RefreshCw size={14} aria-hidden="true" />
        </button>
      </div>
      {windows.length > 0 ? (
        <div class="qv-quota" title={cached ? translate("上次读取的额度") : undefined}>
          {windows.map((window, index) => {
            const label = quotaWindowLabel(window.windowSeconds);
            const percent = Math.max(0, Math.min(100, Math.round(window.remainingPercent ?? 0)));
            return (
              <div key={window.limitId ?? index} class="qv-quota-bar">
                <span>{translateText({ text: label.text, args: label.args.map(String) })}</span>
                <meter min={0} max={100} value={percent} />
                <span>{percent}%</span>
                {typeof window.resetsAt === "number" ? <span class="qv-muted">{translate("{0} 重置", time(window.resetsAt))}</span> : null}
              </div>
            );
          })}
        </div>
      ) : (
        <p class="qv-muted">{refreshing ? translate("刷新中…") : translate("额度未知")}</p>
      )}
      {account?.quotaError ? <p class="qv-field-problem">{generalFamily(account.quotaError)}</p> : null}
      {failure ? <p class="qv-field-problem" role="alert">{translate(failure)}</p> : null}
    </section>
  );
}
