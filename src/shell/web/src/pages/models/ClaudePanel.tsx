// The Claude panel: its model service, one model per role, and the Desktop sync.
import { useEffect, useRef, useState } from "preact/hooks";
import { Switch } from "../../components/Switch";
import { phrase, translate, useLanguage } from "../../i18n";
import { generalFamily, notices } from "../../notices/notices";
import { connectionsOf, ops } from "../../dialog/common";
import type { AppState, AppStore, Runtime } from "../../state/store";
import type { ModelsController } from "./controller";
import { ModelSelect, ServiceSelect, type PickerOption } from "./Pickers";
import { isGenuineClaudeId, isRetiredModel, needsConversion, pickerModels, type ModelEntry } from "./rules";

export const claudeRoles = [
  { id: "fable", label: "Fable" },
  { id: "opus", label: "Opus" },
  { id: "sonnet", label: "Sonnet" },
  { id: "haiku", label: "Haiku" },
] as const;

type Models = Partial<Record<string, string | null>>;

const desktopNeedsTrace = "claude-desktop-needs-trace";

export function ClaudePanel(props: { controller: ModelsController; state: AppState; store: AppStore }) {
  useLanguage();
  const { controller, state, store } = props;
  const view = controller.kinds.claude;
  const chosen = controller.chosen("claude");
  const connection = controller.connection(chosen);
  const stored = (state.claudeModels as Models | undefined) ?? {};
  const sync = state.claudeDesktopSync as { enabled?: boolean; warning?: string | null } | undefined;
  const syncOn = sync?.enabled === true;
  const [pending, setPending] = useState<Models>({});
  const [saving, setSaving] = useState<string | null>(null);
  const [syncBusy, setSyncBusy] = useState(false);
  const saves = useRef(0);

  useEffect(() => {
    saves.current += 1;
    setPending({});
    setSaving(null);
  }, [chosen, view.generation]);

  const catalog = view.catalog ?? [];
  // Models the connection's protocol can serve: Claude speaks Anthropic Messages,
  // and the others reach it through the gateway's conversion.
  const servable = pickerModels(catalog);
  const entryOf = (model: string) => catalog.find((entry) => entry.id === model);
  const converts = (entry: ModelEntry | undefined) => needsConversion(entry, "anthropic-messages");
  const notesFor = (model: string): string[] => {
    const notes: string[] = [];
    if (converts(entryOf(model))) notes.push(phrase("此模型与 Claude 使用的协议不同，需要开启 Trace 在本地转换请求。"));
    else if (syncOn && !isGenuineClaudeId(model)) notes.push(phrase("Claude CLI 可直接使用；Claude Desktop 需要开启 Trace 转换模型请求。"));
    return notes;
  };

  const chooseModel = async (role: string, model: string) => {
    const mine = ++saves.current;
    const generation = view.generation;
    const stillMine = () => mine === saves.current && controller.kinds.claude.generation === generation;
    setPending((all) => ({ ...all, [role]: model }));
    setSaving(role);
    try {
      const answer = await controller.writing(() => ops().updateClaudeModels({ [role]: model, expectedProviderId: chosen }));
      if (!stillMine()) return;
      if (answer && typeof answer === "object") store.patch({ claudeModels: answer });
      setPending((all) => {
        const next = { ...all };
        delete next[role];
        return next;
      });
      const traceOff = (store.state.runtime as Runtime | undefined)?.tracingEnabled !== true;
      if (traceOff && converts(entryOf(model))) {
        notices.show(phrase("Claude 模型已保存"), "info", desktopNeedsTrace, {
          description: phrase("此模型需要协议转换，开启 Trace 后 Claude CLI 和 Claude Desktop 才能使用。"),
          action: "start-trace",
          actionLabel: phrase("开启 Trace"),
        });
      } else if (traceOff && syncOn && !isGenuineClaudeId(model)) {
        notices.show(phrase("Claude 模型已保存"), "info", desktopNeedsTrace, {
          description: phrase("Claude CLI 立即生效；Claude Desktop 在 Trace 开启后才会显示此模型。"),
          action: "start-trace",
          actionLabel: phrase("开启 Trace"),
        });
      } else {
        notices.show(phrase("Claude 模型已保存"), "success", "claude-model");
      }
    } catch (failure) {
      if (!stillMine()) return;
      notices.show(phrase("Claude 模型未完全写入，选择已保留"), "error", "claude-model", {
        description: generalFamily(failure),
        actionProps: { label: phrase("重试"), onClick: () => void chooseModel(role, model) },
      });
    } finally {
      if (stillMine()) setSaving(null);
    }
  };

  const setSync = async (next: boolean) => {
    setSyncBusy(true);
    try {
      const answer = (await controller.writing(() => ops().updateClaudeDesktopSync(next))) as { enabled?: boolean; warning?: string | null } | null;
      if (answer && typeof answer === "object") store.patch({ claudeDesktopSync: answer });
      if (answer?.warning) {
        notices.show(phrase("Desktop 同步选择已保存"), "warning", "claude-desktop-sync", {
          description: answer.warning,
          actionProps: { label: phrase("重试"), onClick: () => void setSync(next) },
        });
      } else {
        notices.show(next ? phrase("已开启 Desktop 同步，正在后台应用") : phrase("已关闭 Desktop 同步"), "success", "claude-desktop-sync");
      }
    } catch (failure) {
      notices.show(phrase("无法更新 Claude Desktop 同步设置"), "error", "claude-desktop-sync", { description: generalFamily(failure) });
    } finally {
      setSyncBusy(false);
    }
  };

  return (
    <section class="qv-client-panel" id="client-panel-claude" data-client="claude" aria-label="Claude">
      <div class="qv-panel-block">
        <ServiceSelect
          clientName="Claude"
          kind="claude"
          connections={connectionsOf(state)}
          chosen={chosen}
          external={false}
          onChoose={(id) => void controller.chooseService("claude", id)}
        />
        {view.catalogLoading && !view.catalog ? <p class="qv-muted">{translate("正在读取…")}</p> : null}
        <div class="qv-roles-grid">
          {claudeRoles.map((role) => {
            const value = (pending[role.id] ?? stored[role.id] ?? "") as string;
            const options: PickerOption[] = servable.map((entry) => ({
              key: entry.id, label: entry.id, group: entry.vendor ?? "其他",
              badge: converts(entry) || (syncOn && !isGenuineClaudeId(entry.id)) ? phrase("需 Trace") : undefined,
            }));
            const entry = value ? entryOf(value) : undefined;
            if (value && !options.some((option) => option.key === value)) {
              options.unshift({ key: value, label: value, group: "已配置", badge: entry && isRetiredModel(entry) ? phrase("已下线") : undefined });
            }
            const notes = value ? notesFor(value) : [];
            return (
              <label key={role.id} class="qv-field" data-role={role.id}>
                <span>{role.label}</span>
                <ModelSelect
                  label={`${role.label} ${translate("选择模型")}`}
                  options={options}
                  value={value}
                  disabled={!connection || saving !== null || view.busy}
                  onChoose={(model) => void chooseModel(role.id, model)}
                />
                {notes.map((note) => (
                  <span key={note} class="qv-note" data-note="trace">
                    <span class="qv-badge">{translate("需 Trace")}</span>
                    {translate(note)}
                  </span>
                ))}
              </label>
            );
          })}
        </div>
      </div>
      <section class="qv-panel-block" aria-label={translate("Claude 应用增强")}>
        <h3>{translate("Claude 应用增强")}</h3>
        <div class="qv-setting-row" data-setting="desktop-sync">
          <span>{translate("同步配置到 Desktop 版本")}</span>
          <Switch label={translate("同步配置到 Desktop 版本")} checked={syncOn} disabled={syncBusy || !sync} onChange={(next) => void setSync(next)} />
        </div>
      </section>
    </section>
  );
}
