// The notices in the lower right corner, newest in front.
import { useEffect, useState } from "preact/hooks";
import families from "./families.json";
import { translate, useLanguage } from "../i18n";
import { isStandingNotice, notices, type NoticeAction, type ShownNotice } from "./notices";

export function runNoticeAction(action: NoticeAction, navigate: (page: string) => void): void {
  const spec = families.actions[action] as { event?: string; detail?: boolean; page?: string };
  if (spec.page) navigate(spec.page);
  if (spec.event) window.dispatchEvent(new CustomEvent(spec.event, { detail: spec.detail }));
}

export function NoticeStack(props: { navigate(page: string): void; actionsDisabled?: boolean }) {
  useLanguage();
  const [shown, setShown] = useState<ShownNotice[]>([]);
  useEffect(() => notices.subscribe(setShown), []);
  return (
    <section class="qv-notices" aria-live="polite">
      {[...shown].reverse().map((notice) => (
        <div
          key={notice.id}
          id={notice.id}
          class="qv-notice"
          role={notice.type === "error" ? "alert" : "status"}
          data-type={notice.type}
          data-closing={notice.closing ? "true" : "false"}
        >
          <div class="qv-notice-body">
            <strong>{notice.title}</strong>
            {notice.description ? <p>{notice.description}</p> : null}
            {notice.buttons.length > 0 ? (
              <div class="qv-notice-actions">
                {notice.buttons.map((button) => (
                  <button
                    type="button"
                    aria-label={button.ariaLabel}
                    disabled={props.actionsDisabled && isStandingNotice(notice.key)}
                    onClick={() => {
                      if (notice.ms !== 0) notices.close(notice.key);
                      if (button.run) button.run();
                      else if (button.action) runNoticeAction(button.action, props.navigate);
                    }}
                  >
                    {button.label}
                  </button>
                ))}
              </div>
            ) : null}
          </div>
          <button type="button" class="qv-notice-close" aria-label={translate("关闭通知")} onClick={() => notices.close(notice.key)}>
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
