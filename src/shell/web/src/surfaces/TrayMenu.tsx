// The tray menu's page. It never loads the bridge. Until the shell sends the
// tray state (a later layer wires it), no state is present and both items stay
// disabled.
import { Menu } from "../components/Menu";

export default function TrayMenu() {
  return (
    <div class="tray-menu-wrap">
      <Menu
        label="Qel Vask"
        class="qel-combobox-popup tray-menu"
        items={[
          { id: "trace", label: "开启 Trace", disabled: true },
          { id: "exit", label: "退出", disabled: true },
        ]}
        onSelect={() => {}}
      />
    </div>
  );
}
