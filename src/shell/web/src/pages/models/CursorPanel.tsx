// Cursor: its CLI cannot be taken over automatically yet; the page offers its downloads.
import { translate, useLanguage } from "../../i18n";
import { DownloadCard } from "../../clients/DownloadCard";

export function CursorPanel() {
  useLanguage();
  return (
    <section class="qv-client-panel" id="client-panel-cursor" data-client="cursor" aria-label="Cursor">
      <div class="qv-panel-block">
        <h3>{translate("模型连接")}</h3>
        <p class="qv-muted">{translate("Cursor CLI 暂不支持自动接管")}</p>
      </div>
      <DownloadCard clientId="cursor" />
    </section>
  );
}
