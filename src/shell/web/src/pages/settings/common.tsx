// Pieces the Settings page's parts share: collapsible sections whose open state
// is kept in local storage, and switches that show the new position while the
// save runs and fall back when the save did not change the stored value.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { ChevronDown, ChevronRight } from "lucide-preact";
import { Switch } from "../../components/Switch";
import { Tooltip } from "../../components/Tooltip";
import type { QelVaskFacade } from "../../bridge/bridge";
import type { AppStore, Runtime } from "../../state/store";
import { sectionKey } from "./rules";

export interface PageDeps {
  api: QelVaskFacade;
  store: AppStore;
  navigate(page: string): void;
}

export function storedOpen(area: string): boolean {
  try {
    return localStorage.getItem(sectionKey(area)) !== "false";
  } catch {
    return true;
  }
}

export function storeOpen(area: string, open: boolean): void {
  try {
    localStorage.setItem(sectionKey(area), open ? "true" : "false");
  } catch {
    // The section still opens and closes for this page.
  }
}

export function Section(props: {
  area: string;
  title: string;
  open: boolean;
  onToggle(open: boolean): void;
  summary?: ComponentChildren;
  children: ComponentChildren;
}) {
  const body = `qv-settings-${props.area}`;
  return (
    <section class="qv-settings-section" data-area={props.area} data-open={props.open ? "true" : "false"}>
      <h2 class="qv-settings-heading">
        <button type="button" class="qv-section-toggle" aria-expanded={props.open} aria-controls={body}
          onClick={() => props.onToggle(!props.open)}>
          {props.open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          {props.title}
        </button>
        {!props.open && props.summary ? <span class="qv-settings-summary">{props.summary}</span> : null}
      </h2>
      <div id={body} class="qv-settings-body" hidden={!props.open}>
        {props.children}
      </div>
    </section>
  );
}

// A switch whose save answers whether it went through; meanwhile it shows the new position and is marked busy.
export function SavingSwitch(props: {
  label: string;
  tooltip?: string;
  checked: boolean;
  disabled?: boolean;
  onSave(next: boolean): Promise<unknown>;
}) {
  const [pending, setPending] = useState<boolean | null>(null);
  const shown = pending ?? props.checked;
  const toggle = async (next: boolean) => {
    if (pending !== null) return;
    setPending(next);
    try {
      await props.onSave(next);
    } finally {
      setPending(null);
    }
  };
  const control = (
    <span class="qv-switch-box" aria-busy={pending !== null ? "true" : undefined}>
      <Switch label={props.label} checked={shown} disabled={props.disabled || pending !== null} onChange={(next) => void toggle(next)} />
    </span>
  );
  return props.tooltip ? <Tooltip text={props.tooltip}>{control}</Tooltip> : control;
}

export const runtimeOf = (store: AppStore): Runtime | undefined => store.state.runtime;

// A state snapshot from an operation goes into the store; a stale one is dropped there.
export function keepSnapshot(store: AppStore, answer: unknown, sequence?: number): Runtime | null {
  if (!answer || typeof answer !== "object") return null;
  store.patch({ runtime: answer as Runtime }, sequence);
  return answer as Runtime;
}
