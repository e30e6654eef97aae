// The appearance drawer of the main window: the Trace skin and its custom
// background, and the day and night theme.
import { useEffect, useRef, useState } from "preact/hooks";
import { RadioGroup } from "../components/RadioGroup";
import { Switch } from "../components/Switch";
import { translate, useLanguage } from "../i18n";
import { paintedTheme, type ThemePreference } from "../theme";

export interface TraceAppearance {
  skin?: string;
  customImageUrl?: string;
  customImageFit?: string;
  customImageOverlay?: number;
}

export interface AppearanceActions {
  // Each answers the new state snapshot, or nothing when the user cancelled.
  setTraceAppearance(changes: TraceAppearance): Promise<unknown>;
  chooseTraceBackground(): Promise<unknown>;
  clearTraceBackground(): Promise<unknown>;
  replaceState(snapshot: unknown): void;
  report(title: string, failure?: unknown, type?: "success" | "error"): void;
}

const skins = [
  { value: "classic", label: "经典" },
  { value: "clean", label: "纯净" },
  { value: "custom", label: "自定义" },
];

export function AppearanceDrawer(props: {
  open: boolean;
  onClose(): void;
  appearance: TraceAppearance | undefined;
  theme: ThemePreference;
  chooseTheme(preference: ThemePreference): Promise<void>;
  actions: AppearanceActions;
}) {
  useLanguage();
  const panel = useRef<HTMLElement>(null);
  const [saving, setSaving] = useState(0);
  const [picking, setPicking] = useState(false);
  const appearance = props.appearance ?? {};
  const skin = appearance.skin ?? "classic";
  const image = appearance.customImageUrl || "";
  const storedOverlay = appearance.customImageOverlay ?? 42;
  const [overlay, setOverlay] = useState(storedOverlay);
  useEffect(() => setOverlay(storedOverlay), [storedOverlay]);

  useEffect(() => {
    if (!props.open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") props.onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [props.open]);

  const withSaving = async (work: () => Promise<void>) => {
    setSaving((n) => n + 1);
    try {
      await work();
    } finally {
      setSaving((n) => n - 1);
    }
  };
  const save = (changes: TraceAppearance) =>
    withSaving(async () => {
      try {
        props.actions.replaceState(await props.actions.setTraceAppearance(changes));
      } catch (failure) {
        props.actions.report("无法保存 Trace 外观", failure);
      }
    });
  const pickImage = async () => {
    setPicking(true);
    try {
      const answer = await props.actions.chooseTraceBackground();
      if (answer) props.actions.replaceState(answer);
    } catch (failure) {
      props.actions.report("无法选择背景图片", failure);
    } finally {
      setPicking(false);
    }
  };
  const removeImage = async () => {
    setPicking(true);
    try {
      props.actions.replaceState(await props.actions.clearTraceBackground());
      props.actions.report("自定义背景已移除", undefined, "success");
    } catch (failure) {
      props.actions.report("无法移除背景图片", failure);
    } finally {
      setPicking(false);
    }
  };
  const chooseSkin = (value: string) => {
    if (value === "custom" && !image) void pickImage();
    else void save({ skin: value });
  };
  const theme = (preference: ThemePreference) =>
    withSaving(() =>
      props.chooseTheme(preference).catch((failure: unknown) => props.actions.report("主题未保存", failure)),
    );
  const nightOn = props.theme === "night" || (props.theme === "system" && paintedTheme() === "night");
  const saveOverlay = () => {
    if (overlay !== storedOverlay) void save({ customImageOverlay: overlay });
  };
  const showOverlay = (value: number) => {
    setOverlay(value);
    const element = document.getElementById("traceCustomOverlay");
    if (element) element.style.opacity = String(value / 100);
  };

  return (
    <div class="qv-drawer-layer" data-open={props.open ? "true" : "false"} aria-hidden={!props.open} inert={!props.open}>
      <div class="qv-drawer-backdrop" onClick={props.onClose} />
      <aside class="qv-drawer" ref={panel} role="complementary" aria-label={translate("Trace 外观")}>
        <header class="qv-drawer-head">
          <h2>{translate("外观")}</h2>
          {saving > 0 ? <span class="qv-muted" role="status">{translate("保存中…")}</span> : null}
          <button type="button" class="qv-icon-button" aria-label={translate("关闭外观设置")} onClick={props.onClose}>
            ×
          </button>
        </header>
        <section>
          <h3>{translate("皮肤")}</h3>
          <RadioGroup
            label={translate("Trace 皮肤")}
            options={skins.map((option) => ({ value: option.value, label: translate(option.label) }))}
            value={skin}
            onChange={chooseSkin}
          />
          {image ? <img class="qv-skin-thumb" src={image} alt="" /> : null}
        </section>
        {skin === "custom" && image ? (
          <section aria-label={translate("自定义背景设置")}>
            <div class="qv-row">
              <span>{translate("背景图片")}</span>
              <button type="button" disabled={picking} onClick={() => void pickImage()}>
                {translate("更换")}
              </button>
              <button
                type="button"
                disabled={picking}
                aria-label={translate("移除自定义背景")}
                title={translate("移除图片")}
                onClick={() => void removeImage()}
              >
                ×
              </button>
            </div>
            <label class="qv-row">
              <span>{translate("填充方式")}</span>
              <select
                aria-label={translate("图片填充方式")}
                value={appearance.customImageFit === "contain" ? "contain" : "cover"}
                onChange={(event) => void save({ customImageFit: (event.target as HTMLSelectElement).value })}
              >
                <option value="cover">{translate("覆盖")}</option>
                <option value="contain">{translate("适应")}</option>
              </select>
            </label>
            <label class="qv-row">
              <span>{translate("遮罩强度")}</span>
              <input
                type="range"
                min={0}
                max={80}
                step={1}
                aria-label={translate("背景图片遮罩强度")}
                value={overlay}
                onInput={(event) => showOverlay(Math.min(80, Number((event.target as HTMLInputElement).value)))}
                onPointerUp={saveOverlay}
                onKeyUp={saveOverlay}
                onBlur={saveOverlay}
              />
              <span>{overlay}%</span>
            </label>
          </section>
        ) : null}
        <section>
          <h3>{translate("日夜模式")}</h3>
          <div class="qv-row">
            <span>{translate("夜间模式")}</span>
            <Switch
              label={translate("夜间模式")}
              checked={nightOn}
              onChange={() => void theme(paintedTheme() === "night" ? "day" : "night")}
            />
          </div>
          <div class="qv-row">
            <span>{translate("跟随系统")}</span>
            <Switch
              label={translate("跟随系统")}
              checked={props.theme === "system"}
              onChange={(next) => void theme(next ? "system" : paintedTheme())}
            />
          </div>
        </section>
      </aside>
    </div>
  );
}
