// The tray menu's page. It never loads the bridge; the shell feeds it the tray
// state and takes its commands (later layer).
export default function TrayMenu() {
  return (
    <nav class="qv-tray" role="menu" aria-label="Qel Vask">
      <button role="menuitem">打开 Qel Vask</button>
      <button role="menuitem">退出</button>
    </nav>
  );
}
