// A client's download card: the official entry, the collapsible mirror and
// desktop download groups and the command-line companion. Each link shows its
// address but opens through the native side by its website key. The Models page
// shows it for Cursor; client management and onboarding for every client.
import type { ComponentChildren } from "preact";
import { ChevronRight, ExternalLink, FolderOpen } from "lucide-preact";
import { brandMark } from "../brands";
import { translate, useLanguage } from "../i18n";
import { qelVask } from "../native";
import { showFailure } from "../notices/notices";
import { catalogueRow } from "./catalogue";
import { downloadRows, type DownloadLink } from "./downloads";
import "./clients.css";

function websites(): Readonly<Record<string, string>> {
  try {
    return qelVask().setupWebsites ?? {};
  } catch {
    return {};
  }
}

async function openLink(link: DownloadLink): Promise<void> {
  try {
    await qelVask().openSetupWebsite(link.key);
  } catch (failure) {
    showFailure(link.failure, failure);
  }
}

function LinkRow(props: { link: DownloadLink; name?: string }) {
  const { link } = props;
  const label = translate(link.label, ...link.args.map((arg) => translate(arg)));
  return (
    <li class="qv-download-row" data-website={link.key}>
      {props.name ? <span class="qv-download-name">{props.name}</span> : null}
      <button type="button" class="qv-download-link" onClick={() => void openLink(link)}
        aria-label={props.name ? `${props.name} ${label}` : label}>
        <span>{label}</span>
        <ExternalLink size={13} aria-hidden="true" />
      </button>
      <span class="qv-download-address" title={link.address}>{link.address}</span>
    </li>
  );
}

export function DownloadCard(props: {
  clientId: string;
  // Offered when the client is neither detected nor added: choose its folder by hand.
  onChooseFolder?: () => void;
  busy?: boolean;
  children?: ComponentChildren;
}) {
  useLanguage();
  const rows = downloadRows(props.clientId, websites(), Boolean(props.onChooseFolder));
  const icon = catalogueRow(props.clientId)?.icon ?? props.clientId;
  return (
    <section class="qv-download-card" data-client={props.clientId} aria-label={rows.name}>
      <header>
        <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(icon).svg }} />
        <strong>{rows.name}</strong>
      </header>
      <ul class="qv-download-rows">
        {rows.official ? <LinkRow link={rows.official} /> : null}
        {rows.companion ? <LinkRow link={rows.companion} name={rows.companion.name} /> : null}
      </ul>
      {rows.groups.map((group) => (
        <details key={`${group.title}:${group.system}`} class="qv-download-group">
          <summary>
            <ChevronRight size={13} aria-hidden="true" />
            {translate(group.title, group.system)}
          </summary>
          <ul class="qv-download-rows">
            {group.links.map((link) => <LinkRow key={link.key} link={link} />)}
          </ul>
        </details>
      ))}
      {props.onChooseFolder ? (
        <button type="button" class="qv-download-manual" disabled={props.busy} onClick={props.onChooseFolder}>
          <FolderOpen size={14} aria-hidden="true" />
          {translate("手动选择安装路径")}
        </button>
      ) : null}
      {props.children}
    </section>
  );
}
