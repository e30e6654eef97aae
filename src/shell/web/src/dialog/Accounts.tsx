// Subscription accounts: the platform directory, sign-ins polled while the view
// shows, each platform's ordered accounts and routing strategy, and the
// official ChatGPT accounts' reset credits.
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronLeft, MoreHorizontal } from "lucide-preact";
import { Menu } from "../components/Menu";
import { RadioGroup } from "../components/RadioGroup";
import { Tabs } from "../components/Tabs";
import { brandMark } from "../brands";
import { translate, useLanguage } from "../i18n";
import { generalFamily, notices, showFailure } from "../notices/notices";
import type { AppStore } from "../state/store";
import { OrderList } from "./OrderList";
import {
  connectsCompletedFlow, defaultPolicy, fixedAccountFor, IdempotencyKeys, LatestQueue, mergeFlow, offeredCredits,
  orderedAccounts, platforms, type Account, type Connection, type Flow, type Policy, type ResetCredit,
} from "./rules";
import { confirmWith, dropFromPolicies, ops } from "./common";

export const pollMs = 1500;
const platformNames: Record<string, string> = {
  chatgpt: "ChatGPT", grok: "Grok", claude: "Claude", copilot: "GitHub Copilot", cursor: "Cursor",
};
const platformMarks: Record<string, string> = { chatgpt: "chatgpt", grok: "xai", claude: "claude", copilot: "copilot", cursor: "cursor" };
const strategyLabels: Record<string, [string, string]> = {
  exhaust: ["用完再换", "拖动调整顺序，优先使用排在前面的账号"],
  balanced: ["平衡使用", "拖动调整轮换顺序，所有账号依次使用"],
  "most-remaining": ["剩余额度最多", "优先使用剩余额度最多的账号，同额度时按排序"],
  "reset-soon": ["优先使用即将恢复", "优先使用即将恢复额度的账号，同时间时按排序"],
  fixed: ["固定账号", "选择一个固定账号，排序不影响使用"],
};
const quotaStrategies = new Set(["most-remaining", "reset-soon"]);

export interface Snapshot {
  supported?: boolean;
  accounts?: Account[];
  routing?: Record<string, Policy>;
  flow?: Flow | null;
  claudeInstalled?: boolean;
  grokInstalled?: boolean;
  officialLoginInstalled?: boolean;
}

// Page-lifetime caches: the last snapshot, the reset-credit keys.
const cache: { snapshot: Snapshot | null } = { snapshot: null };
const idempotency = new IdempotencyKeys(() => crypto.randomUUID());

const accountPlatform = (account: Account) => account.platform || "chatgpt";
const isOfficial = (account: Account) => account.authKind === "official";
const connected = (account: Account) => account.status === "connected";
const needsSignIn = (account: Account) => !connected(account) || account.routingStatus === "需重新登录";

export function AccountsView(props: {
  store: AppStore;
  connections: Connection[];
  platform: string | null;
  onPlatform?(platform: string | null): void;
  embedded?: boolean;
}) {
  useLanguage();
  const [snapshot, setSnapshot] = useState<Snapshot | null>(cache.snapshot);
  const [pollFailure, setPollFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<Record<string, Policy>>({});
  const [policyFailure, setPolicyFailure] = useState<Record<string, { policy: Policy; failure: unknown }>>({});
  const actions = useRef(0);
  const running = useRef(false);
  const handled = useRef(new Set<string>());
  const seenRunning = useRef(new Set<string>());
  const connectionsRef = useRef(props.connections);
  connectionsRef.current = props.connections;
  const live = useRef(true);

  const take = (next: Snapshot | null | undefined) => {
    if (!next || typeof next !== "object") return;
    const flow = mergeFlow(cache.snapshot?.flow, next.flow);
    const merged = { ...next, flow };
    if (flow?.id && (flow.status === "waiting" || flow.status === "exchanging")) seenRunning.current.add(flow.id);
    cache.snapshot = merged;
    if (live.current) setSnapshot(merged);
    void completeFlow(flow);
  };

  const completeFlow = async (flow: Flow | null) => {
    if (!connectsCompletedFlow(flow, handled.current, seenRunning.current, connectionsRef.current)) {
      if (flow?.id && flow.status === "complete") handled.current.add(flow.id);
      return;
    }
    handled.current.add(flow!.id!);
    const isNew = !connectionsRef.current.some((c) => c.subscriptionAccountId === flow!.accountId);
    try {
      const answer = await ops().connectSubscriptionAccount(flow!.accountId);
      props.store.patch({ providers: answer });
      if (isNew) notices.show("订阅账号已添加", "success");
    } catch (failure) {
      showFailure("账号操作未完成", failure);
    }
  };

  const poll = async (): Promise<void> => {
    const before = actions.current;
    try {
      const answer = await ops().getSubscriptionAccounts();
      if (!running.current && actions.current === before) take(answer);
      setPollFailure(null);
    } catch (failure) {
      setPollFailure(failure);
    }
  };

  useEffect(() => {
    live.current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const loop = async () => {
      if (!live.current) return;
      if (document.visibilityState === "visible") await poll();
      if (live.current) timer = setTimeout(() => void loop(), pollMs);
    };
    void loop();
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, []);

  // One action at a time; polls that answer while it runs are dropped.
  const act = async (work: () => Promise<void>, failureTitle = "账号操作未完成") => {
    if (running.current) return;
    running.current = true;
    actions.current += 1;
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      showFailure(failureTitle, failure);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  const reload = async () => {
    actions.current += 1;
    take(await ops().getSubscriptionAccounts());
  };

  const queue = useRef(
    new LatestQueue<Policy>(
      async (platform, policy) => {
        const answer = await ops().setSubscriptionRouting({ platform, policy });
        actions.current += 1;
        take(answer);
        setPolicyFailure((all) => {
          const next = { ...all };
          delete next[platform];
          return next;
        });
        setPending((all) => {
          if (all[platform] !== policy) return all;
          const next = { ...all };
          delete next[platform];
          return next;
        });
      },
      (platform, policy, failure) => setPolicyFailure((all) => ({ ...all, [platform]: { policy, failure } })),
    ),
  );
  const wantPolicy = (platform: string, policy: Policy) => {
    setPending((all) => ({ ...all, [platform]: policy }));
    queue.current.want(platform, policy);
  };

  const accounts = snapshot?.accounts ?? [];
  const chosen = props.platform;
  const setChosen = (platform: string | null) => props.onPlatform?.(platform);

  if (!chosen) {
    return (
      <div class="qv-accounts">
        {pollFailure ? <PollFailure failure={pollFailure} retry={() => void poll()} /> : null}
        <ul class="qv-preset-grid" aria-label={translate("订阅账号")}>
          {platforms.map((platform) => {
            const usable = accounts.some((a) => accountPlatform(a) === platform && connected(a));
            return (
              <li key={platform}>
                <button type="button" data-platform={platform} data-unconfigured={usable ? undefined : "true"}
                  onClick={() => setChosen(platform)}>
                  <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(platformMarks[platform]).svg }} />
                  <span>{platformNames[platform]}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    );
  }

  return (
    <div class="qv-accounts">
      {props.embedded ? null : (
        <button type="button" class="qv-back" onClick={() => setChosen(null)}>
          <ChevronLeft size={14} aria-hidden="true" />
          {translate("全部订阅")}
        </button>
      )}
      {pollFailure ? <PollFailure failure={pollFailure} retry={() => void poll()} /> : null}
      <PlatformView
        key={chosen}
        platform={chosen}
        snapshot={snapshot}
        connections={props.connections}
        busy={busy}
        pending={pending}
        policyFailure={policyFailure}
        act={act}
        reload={reload}
        take={take}
        store={props.store}
        wantPolicy={wantPolicy}
        seenRunning={(id) => seenRunning.current.add(id)}
      />
    </div>
  );
}

function PollFailure(props: { failure: unknown; retry(): void }) {
  return (
    <p class="qv-field-problem" role="alert">
      {generalFamily(props.failure)} <button type="button" class="qv-link" onClick={props.retry}>{translate("重试读取")}</button>
    </p>
  );
}

interface PlatformProps {
  platform: string;
  snapshot: Snapshot | null;
  connections: Connection[];
  busy: boolean;
  pending: Record<string, Policy>;
  policyFailure: Record<string, { policy: Policy; failure: unknown }>;
  act(work: () => Promise<void>, failureTitle?: string): Promise<void>;
  reload(): Promise<void>;
  take(snapshot: Snapshot): void;
  store: AppStore;
  wantPolicy(platform: string, policy: Policy): void;
  seenRunning(flowId: string): void;
}

function PlatformView(props: PlatformProps) {
  const { platform, snapshot } = props;
  const chatgpt = platform === "chatgpt";
  const [kind, setKind] = useState<"official" | "api">("official");
  const [credits, setCredits] = useState<string | null>(null);
  const policyPlatform = chatgpt ? (kind === "official" ? "chatgpt-official" : "chatgpt") : platform;
  const all = (snapshot?.accounts ?? []).filter((a) => accountPlatform(a) === platform);
  const mine = chatgpt ? all.filter((a) => isOfficial(a) === (kind === "official")) : all;
  const policy: Policy = { ...defaultPolicy, ...(snapshot?.routing?.[policyPlatform] ?? {}), ...(props.pending[policyPlatform] ?? {}) };
  const shown = orderedAccounts(mine, policy.accountOrder);
  const anyConnected = shown.some(connected);
  const flow = snapshot?.flow ?? null;
  const flowHere = flow && (flow.platform === policyPlatform || flow.platform === platform) && (!chatgpt || flow.platform === policyPlatform ||
    (kind === "official") === (flow.authKind === "official"));
  const flowRunning = flowHere && (flow!.status === "waiting" || flow!.status === "exchanging");
  const quotaSupported = policyPlatform !== "chatgpt";
  const quotaAvailable = shown.some((a) => a.quota || (a.quotaDetails?.windows?.length ?? 0) > 0);

  const refreshUsage = () =>
    props.act(async () => props.take(await ops().refreshSubscriptionUsage({ platform: policyPlatform })));
  useEffect(() => {
    if (!anyConnected || (chatgpt && kind !== "official")) return;
    void refreshUsage();
    const onFocus = () => void refreshUsage();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [policyPlatform, anyConnected]);

  // ChatGPT keeps an explicit order and no excluded accounts.
  useEffect(() => {
    if (!chatgpt || shown.length === 0) return;
    if (!policy.accountOrder?.length || policy.excludedAccountIds.length > 0) {
      props.wantPolicy(policyPlatform, { ...policy, excludedAccountIds: [], accountOrder: shown.map((a) => a.id) });
    }
  }, [policyPlatform, shown.length, policy.accountOrder?.length ?? 0, policy.excludedAccountIds.length]);

  const changePolicy = (next: Policy) =>
    props.wantPolicy(policyPlatform, chatgpt ? { ...next, excludedAccountIds: [] } : next);

  const chooseStrategy = (strategy: string) => {
    const next: Policy = { ...policy, strategy };
    if (strategy === "fixed") next.fixedAccountId = fixedAccountFor(policy.fixedAccountId, shown);
    changePolicy(next);
  };

  const begin = (accountId: string) =>
    props.act(async () => {
      const answer = await ops().beginSubscriptionSignIn(accountId ? { accountId, platform: policyPlatform } : { platform: policyPlatform });
      const started = (answer as Snapshot | null)?.flow;
      if (started?.id) props.seenRunning(started.id);
      props.take(answer);
    });

  const connectionsOfAccounts = (ids: string[]) =>
    props.connections.filter((c) => c.subscriptionAccountId && ids.includes(c.subscriptionAccountId)).map((c) => c.id);

  const removalAllowed = async (accountIds: string[]) => {
    const users = await ops().getConfigurationRemovalImpact({ providerIds: connectionsOfAccounts(accountIds), accountIds });
    if (Array.isArray(users) && users.length > 0) {
      const go = await confirmWith({
        title: translate("请先切换使用此配置的客户端"),
        description: translate("以下客户端仍引用此配置：{0}。请先在模型页选择其他服务，再回来移除。", users.join("、")),
        confirm: translate("前往模型页"),
      });
      if (go) window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "models" }));
      return false;
    }
    return true;
  };

  const removeAccounts = (ids: string[], question: { title: string; description: string; confirm: string }) =>
    props.act(async () => {
      if (!(await removalAllowed(ids))) return;
      if (!(await confirmWith({ ...question, danger: true }))) return;
      const removed = connectionsOfAccounts(ids);
      const answer = await ops().removeSubscriptionAccounts(ids);
      props.store.patch({ providers: answer });
      if (removed.length) dropFromPolicies(removed);
      await props.reload();
      notices.show("已从 Vask 移除，来源登录保持不变", "success");
    }, "移除账号失败");

  const removeAccount = (account: Account) =>
    removeAccounts([account.id], {
      title: translate("从 Vask 移除「{0}」？", account.label ?? account.id),
      description: translate("解除 Vask 与此账号的关联，保留来源客户端的登录状态和历史记录。重新使用时可再次添加或导入。"),
      confirm: translate("移除账号"),
    });

  const signOut = (account: Account) =>
    props.act(async () => {
      const name = account.label ?? account.id;
      const description = account.externalLogin
        ? "这会清除本机共享的官方登录凭据，使用此登录的客户端需要重新登录。其他独立账号不受影响。"
        : account.importedLogin ? "仅解除 Vask 与来源账号的关联，原应用的登录不受影响。" : "此账号将退出。正在进行的回复可能继续；新请求按账号策略选择。";
      const yes = await confirmWith({
        title: account.importedLogin ? translate("移除 {0}？", name) : translate("退出 {0}？", name),
        description: translate(description),
        confirm: translate("退出登录"),
        danger: true,
      });
      if (!yes) return;
      const answer = (await ops().signOutSubscriptionAccount(
        account.externalLogin ? { accountId: account.id, accountKey: account.accountKey } : account.id,
      )) as { warning?: string } | null;
      if (answer?.warning) notices.show(answer.warning, "info");
      else notices.show(account.importedLogin ? "账号已移除" : "账号已退出", "success");
      await props.reload();
      void ops().getState();
      if (chatgpt) props.store.patch({ providers: await ops().getProviders() });
    }, chatgpt ? "退出登录未完成" : "账号操作未完成");

  const rename = (account: Account, label: string) =>
    props.act(async () => {
      const answer = await ops().renameSubscriptionAccount({ accountId: account.id, label });
      props.store.patch({ providers: answer });
      await props.reload();
    });

  const creditAccount = credits ? shown.find((a) => a.id === credits) : undefined;
  if (creditAccount) {
    return <ResetCredits account={creditAccount} onBack={() => setCredits(null)} onDone={() => (setCredits(null), void refreshUsage())} />;
  }

  const strategies = ["exhaust", ...(quotaSupported ? ["most-remaining"] : [])];
  if (!strategies.includes(policy.strategy) && strategyLabels[policy.strategy]) strategies.push(policy.strategy);
  const help = quotaStrategies.has(policy.strategy) && !quotaSupported
    ? "此授权不提供额度，暂按排序使用" : strategyLabels[policy.strategy]?.[1] ?? "";
  const failed = props.policyFailure[policyPlatform];
  const hasAny = all.length > 0 || props.connections.some((c) => c.subscriptionAccountId && all.some((a) => a.id === c.subscriptionAccountId));
  const fixed = policy.strategy === "fixed";

  return (
    <section class="qv-platform" aria-label={platformNames[platform]}>
      <div class="qv-row">
        <h3>{platformNames[platform]}</h3>
        {anyConnected && (!chatgpt || kind === "official") ? (
          <button type="button" disabled={props.busy} onClick={() => void refreshUsage()}>{translate("刷新额度")}</button>
        ) : null}
      </div>
      {chatgpt ? (
        <Tabs label={translate("授权方式")} selected={kind}
          tabs={[{ id: "official", label: translate("官方账号登录") }, { id: "api", label: translate("API 授权") }]}
          onSelect={(id) => setKind(id as "official" | "api")} />
      ) : null}
      {shown.length > 0 ? (
        <div class="qv-row" title={translate(help)}>
          <span>{translate("账号策略")}</span>
          <RadioGroup label={translate("账号策略")} value={policy.strategy}
            options={strategies.map((s) => ({
              value: s, label: translate(strategyLabels[s][0]), disabled: quotaStrategies.has(s) && !quotaAvailable,
            }))}
            onChange={chooseStrategy} />
        </div>
      ) : null}
      {shown.length > 0 && strategies.some((s) => quotaStrategies.has(s)) && !quotaAvailable ? (
        <p class="qv-muted">{translate("读取官方额度后可用")}</p>
      ) : null}
      {failed ? (
        <p class="qv-field-problem" role="alert">
          {generalFamily(failed.failure)}{" "}
          <button type="button" class="qv-link" onClick={() => props.wantPolicy(policyPlatform, failed.policy)}>{translate("重试保存")}</button>
        </p>
      ) : null}
      {!chatgpt && anyConnected && shown.some((a) => connected(a) && (a.quotaError || !(a.quotaDetails?.windows?.length))) ? (
        <button type="button" class="qv-link" onClick={() =>
          void ops().openSetupWebsite(`subscription-${platform}-usage`).catch((f: unknown) => showFailure("打开用量页面失败", f))}>
          {translate("查看套餐用量")}
        </button>
      ) : null}
      <OrderList
        label={translate("账号策略")}
        rows={shown.map((a) => ({ id: a.id, label: a.label ?? a.id }))}
        onOrder={(ids) => changePolicy({ ...policy, accountOrder: ids })}
        render={(row) => {
          const account = shown.find((a) => a.id === row.id)!;
          return (
            <AccountRow
              account={account}
              chatgpt={chatgpt}
              fixed={fixed}
              policy={policy}
              busy={props.busy}
              onFix={() => changePolicy({ ...policy, fixedAccountId: account.id })}
              onResume={() => changePolicy({ ...policy, excludedAccountIds: policy.excludedAccountIds.filter((id) => id !== account.id) })}
              onSignIn={() => void begin(account.id)}
              onRemove={() => void removeAccount(account)}
              onSignOut={() => void signOut(account)}
              onRename={(label) => void rename(account, label)}
              onCredits={() => setCredits(account.id)}
            />
          );
        }}
      />
      {flowHere && flow!.status === "waiting" && flow!.userCode ? (
        <p class="qv-row">
          <span>{translate("授权码")}</span>
          <button type="button" class="qv-code" aria-label={translate("复制授权码")}
            onClick={() => void ops().copyText(flow!.userCode).catch((f: unknown) => showFailure("复制授权码失败", f))}>
            <code>{flow!.userCode}</code>
          </button>
        </p>
      ) : null}
      {flowHere && flow!.status === "failed" && flow!.error ? <p class="qv-field-problem" role="alert">{flow!.error}</p> : null}
      <div class="qv-actions">
        {!chatgpt && hasAny ? (
          <button type="button" class="qv-danger" disabled={props.busy} onClick={() =>
            void removeAccounts(all.map((a) => a.id), {
              title: translate("移除订阅「{0}」？", platformNames[platform]),
              description: translate("从 Vask 移除此订阅的 {0} 个账号关联和连接配置。保留来源客户端的登录状态与历史记录；重新使用时可再次添加或导入。", all.length),
              confirm: translate("移除"),
            })}>
            {translate("移除订阅")}
          </button>
        ) : null}
        <span class="qv-spacer" />
        {flowRunning ? (
          <>
            <span class="qv-muted" role="status">
              {translate(flow!.status === "exchanging" ? "正在完成账号授权…" : "请在浏览器中完成登录与授权")}
            </span>
            <button type="button" onClick={() => void props.act(async () => props.take(await ops().cancelSubscriptionSignIn()))}>
              {translate("取消")}
            </button>
          </>
        ) : platform === "claude" && snapshot && !snapshot.claudeInstalled ? (
          <button type="button" onClick={() => void ops().openSetupWebsite("download-claude-code")}>{translate("安装 Claude Code CLI")}</button>
        ) : platform === "grok" && snapshot && !snapshot.grokInstalled ? (
          <button type="button" onClick={() => void ops().openSetupWebsite("download-grok-build")}>{translate("安装 Grok Build")}</button>
        ) : chatgpt && kind === "official" && snapshot && !snapshot.officialLoginInstalled ? (
          <button type="button" onClick={() => void ops().openSetupWebsite("download-codex-cli")}>{translate("安装 Codex CLI")}</button>
        ) : (
          <button type="button" class="qv-primary" disabled={props.busy || snapshot?.supported === false} onClick={() => void begin("")}>
            {translate(chatgpt && kind === "api" ? "添加授权" : "添加账号")}
          </button>
        )}
      </div>
    </section>
  );
}

function AccountRow(props: {
  account: Account;
  chatgpt: boolean;
  fixed: boolean;
  policy: Policy;
  busy: boolean;
  onFix(): void;
  onResume(): void;
  onSignIn(): void;
  onRemove(): void;
  onSignOut(): void;
  onRename(label: string): void;
  onCredits(): void;
}) {
  const { account } = props;
  const name = account.label ?? account.id;
  const [menu, setMenu] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const excluded = props.policy.excludedAccountIds.includes(account.id);
  const status = excluded && !props.fixed ? translate("已暂停") : account.routingStatus ?? "";
  const signIn = props.chatgpt ? !account.externalLogin && !account.importedLogin && needsSignIn(account) : needsSignIn(account);
  const items = [{ id: "remove", label: translate("移除账号") }];
  if (!props.chatgpt) items.push({ id: "rename", label: translate("重命名 {0}", name) });
  if (connected(account) && !account.importedLogin) items.push({ id: "signout", label: translate("退出登录") });
  const windows = (account.quotaDetails?.windows ?? []) as { limitId?: string; window?: string; remainingPercent?: number }[];
  const availableCredits = account.quotaDetails?.availableResetCredits ?? 0;
  return (
    <div class="qv-account" data-account={account.id}>
      {props.fixed && (!props.chatgpt || connected(account)) ? (
        <input type="radio" name="qv-fixed-account" aria-label={translate("固定使用 {0}", name)}
          checked={props.policy.fixedAccountId === account.id} onChange={props.onFix} />
      ) : null}
      {renaming !== null ? (
        <form class="qv-rename" onSubmit={(event) => {
          event.preventDefault();
          if (renaming.trim()) (props.onRename(renaming.trim()), setRenaming(null));
        }}>
          <input aria-label={translate("账号名称")} value={renaming} maxLength={80} required autoFocus
            onInput={(event) => setRenaming(event.currentTarget.value)}
            onKeyDown={(event) => event.key === "Escape" && (event.stopPropagation(), setRenaming(null))} />
          <button type="submit" disabled={!renaming.trim()}>{translate("保存账号名称")}</button>
          <button type="button" onClick={() => setRenaming(null)}>{translate("取消改名")}</button>
        </form>
      ) : (
        <button type="button" class="qv-account-name" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          <strong>{name}</strong>
          {typeof account.email === "string" && account.email !== name ? <span class="qv-muted">{account.email}</span> : null}
        </button>
      )}
      <span class="qv-muted">{status}</span>
      {account.sourceError ? <span class="qv-field-problem">{account.sourceError}</span> : null}
      <span class="qv-spacer" />
      {signIn ? <button type="button" disabled={props.busy} onClick={props.onSignIn}>{translate("登录")}</button> : null}
      {excluded && !props.chatgpt ? <button type="button" onClick={props.onResume}>{translate("恢复使用")}</button> : null}
      <button type="button" class="qv-icon-button" aria-label={translate("{0} 的更多操作", name)} aria-expanded={menu} onClick={() => setMenu(!menu)}>
        <MoreHorizontal size={14} aria-hidden="true" />
      </button>
      {menu ? (
        <Menu label={translate("{0} 的更多操作", name)} class="qv-menu" items={items} onClose={() => setMenu(false)}
          onSelect={(id) => {
            setMenu(false);
            if (id === "remove") props.onRemove();
            if (id === "signout") props.onSignOut();
            if (id === "rename") setRenaming(name);
          }} />
      ) : null}
      {expanded ? (
        <div class="qv-quota">
          {windows.map((window, index) => (
            <div key={window.limitId ?? index} class="qv-quota-bar">
              <span>{window.window ?? window.limitId}</span>
              <meter min={0} max={100} value={window.remainingPercent ?? 0} />
              <span>{Math.round(window.remainingPercent ?? 0)}%</span>
            </div>
          ))}
          {props.chatgpt && isOfficial(account) && availableCredits > 0 ? (
            <button type="button" onClick={props.onCredits}>{translate("使用重置卡")} {availableCredits}</button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function ResetCredits(props: { account: Account; onBack(): void; onDone(): void }) {
  const [credits, setCredits] = useState<ResetCredit[] | null>(null);
  const [failed, setFailed] = useState<unknown>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [redeeming, setRedeeming] = useState(false);
  const read = async () => {
    setFailed(null);
    setCredits(null);
    try {
      const answer = (await ops().getOfficialChatgptResetCredits(props.account.id)) as Account | null;
      setCredits(offeredCredits(answer?.quotaDetails?.resetCredits as ResetCredit[] | undefined, Date.now() / 1000));
    } catch (failure) {
      setFailed(failure);
    }
  };
  useEffect(() => void read(), [props.account.id]);
  const credit = credits?.find((c) => c.id === chosen);
  const describe = (c: ResetCredit) =>
    `${c.title || translate("额度重置卡")} · ${typeof c.expiresAt === "number"
      ? translate("{0} 失效", new Date(c.expiresAt * 1000).toLocaleString()) : translate("未提供失效时间")}`;
  const redeem = async () => {
    if (!credit) return;
    setRedeeming(true);
    try {
      const answer = (await ops().consumeOfficialChatgptResetCredit({
        accountId: props.account.id,
        accountKey: props.account.accountKey,
        creditId: credit.id,
        idempotencyKey: idempotency.keyFor(props.account.id, credit.id),
      })) as { outcome?: string } | null;
      if (answer?.outcome === "reset" || answer?.outcome === "alreadyRedeemed") {
        notices.show("额度已重置", "success");
        props.onDone();
      } else if (answer?.outcome === "nothingToReset") {
        notices.show("当前额度无需重置", "info");
      } else {
        notices.show("这张重置卡已不可用，请重新选择", "warning");
        setConfirming(false);
        void read();
      }
    } catch (failure) {
      showFailure("账号操作未完成", failure);
    } finally {
      setRedeeming(false);
    }
  };
  return (
    <section class="qv-credits" aria-label={translate("使用重置卡")}>
      <button type="button" class="qv-back" onClick={props.onBack}>
        <ChevronLeft size={14} aria-hidden="true" />
        {translate("返回账号")}
      </button>
      {confirming && credit ? (
        <>
          <p>{describe(credit)}</p>
          <div class="qv-actions">
            <button type="button" disabled={redeeming} onClick={() => setConfirming(false)}>{translate("重新选择")}</button>
            <button type="button" class="qv-primary" disabled={redeeming} onClick={() => void redeem()}>
              {translate(redeeming ? "正在使用…" : "确认使用")}
            </button>
          </div>
        </>
      ) : (
        <>
          <p class="qv-muted" role="status">
            {translate(credits === null && !failed ? "正在读取重置卡…" : credits?.length ? "选择重置卡" : "暂无可用重置卡")}
          </p>
          {failed ? (
            <p class="qv-field-problem" role="alert">
              {generalFamily(failed)} <button type="button" class="qv-link" onClick={() => void read()}>{translate("重试读取")}</button>
            </p>
          ) : null}
          {credits?.length ? (
            <RadioGroup label={translate("选择重置卡")} value={chosen}
              options={credits.map((c) => ({ value: c.id, label: describe(c) }))} onChange={setChosen} />
          ) : null}
          <div class="qv-actions">
            <button type="button" class="qv-primary" disabled={!credit} onClick={() => setConfirming(true)}>{translate("继续")}</button>
          </div>
        </>
      )}
    </section>
  );
}
