// An on/off switch: a button with role "switch"; Space and Enter toggle it as a click does.
export function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange(next: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      class="qv-switch"
      aria-label={props.label}
      aria-checked={props.checked}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="qv-switch-thumb" aria-hidden="true" />
    </button>
  );
}
