// The service selector and the model picker every panel uses: native selects,
// so that keyboard, screen readers and the system's own list come for free.
import { translate } from "../../i18n";
import type { Connection } from "../../dialog/rules";
import { serviceItems } from "./rules";

export const externalValue = "__external__";
const noValue = "";

export function ServiceSelect(props: {
  clientName: string;
  kind: string;
  connections: readonly Connection[];
  chosen: string | null;
  external: boolean;
  disabled?: boolean;
  onChoose(id: string): void;
}) {
  const items = serviceItems(props.connections, props.kind, props.chosen);
  const removed = props.chosen !== null && !props.connections.some((c) => c.id === props.chosen);
  const value = props.chosen !== null && !removed ? props.chosen : props.external ? externalValue : noValue;
  return (
    <label class="qv-field">
      <span>{translate("模型服务")}</span>
      <select
        name="service"
        aria-label={translate("{0} 使用的模型服务", props.clientName)}
        value={value}
        disabled={props.disabled}
        onChange={(event) => {
          const next = event.currentTarget.value;
          if (next !== noValue && next !== externalValue) props.onChoose(next);
        }}
      >
        {props.external ? (
          <option value={externalValue} disabled>
            {translate("外部配置")}
          </option>
        ) : null}
        {!props.external || removed ? (
          <option value={noValue} disabled>
            {removed ? translate("所选服务已移除") : translate("选择模型服务")}
          </option>
        ) : null}
        {items.map((item) => (
          <option key={item.value} value={item.value}>
            {item.label === item.connection.displayName ? item.label : translate(item.label)}
          </option>
        ))}
      </select>
    </label>
  );
}

export interface PickerOption {
  key: string;
  label: string;
  group: string;
  badge?: string;
}

// Options grouped by vendor in the order given; badges follow the label.
export function ModelSelect(props: {
  label?: string;
  options: readonly PickerOption[];
  value: string;
  disabled?: boolean;
  emptyLabel?: string;
  onChoose(key: string): void;
}) {
  const groups: { name: string; options: PickerOption[] }[] = [];
  for (const option of props.options) {
    const last = groups[groups.length - 1];
    if (last && last.name === option.group) last.options.push(option);
    else groups.push({ name: option.group, options: [option] });
  }
  const show = (option: PickerOption) => (option.badge ? `${option.label} · ${translate(option.badge)}` : option.label);
  const translatedGroup = (name: string) => (name === "已配置" || name === "其他" ? translate(name) : name);
  return (
    <select
      name="model"
      aria-label={props.label ?? translate("选择模型")}
      value={props.value}
      disabled={props.disabled}
      onChange={(event) => props.onChoose(event.currentTarget.value)}
    >
      {props.emptyLabel !== undefined ? <option value="">{props.emptyLabel}</option> : null}
      {props.value === "" && props.emptyLabel === undefined ? (
        <option value="" disabled>
          {translate("选择模型")}
        </option>
      ) : null}
      {groups.map((group) =>
        group.name === "" ? (
          group.options.map((option) => (
            <option key={option.key} value={option.key}>
              {show(option)}
            </option>
          ))
        ) : (
          <optgroup key={group.name} label={translatedGroup(group.name)}>
            {group.options.map((option) => (
              <option key={option.key} value={option.key}>
                {show(option)}
              </option>
            ))}
          </optgroup>
        ),
      )}
    </select>
  );
}
