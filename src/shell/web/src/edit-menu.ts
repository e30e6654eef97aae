// The page-wide edit menu: the web view's own context menus are off, so a right
// click on editable text offers copy, cut, paste and select-all from here.
import { isEnglishDocument } from "./i18n";

const editableInputTypes = new Set(["text", "search", "url", "tel", "email", "password", "number", "textarea"]);
const edgeGap = 8;

type Field = HTMLInputElement | HTMLTextAreaElement;
type Target = Field | HTMLElement;
export type EditAction = "copy" | "cut" | "paste" | "selectAll";

const labels: Record<EditAction, [string, string]> = {
  copy: ["复制", "Copy"],
  cut: ["剪切", "Cut"],
  paste: ["粘贴", "Paste"],
  selectAll: ["全选", "Select all"],
};

function isField(element: Element): element is Field {
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement;
}

// The element a right click edits, if any.
export function editTarget(clicked: Element | null): Target | null {
  const found = clicked?.closest('input, textarea, [contenteditable="true"]') ?? null;
  if (!found) return null;
  if (found instanceof HTMLInputElement && !editableInputTypes.has(found.type)) return null;
  return found as Target;
}

// The menu's items, in order, for a target and whether text is selected.
export function editItems(target: Target | null, hasSelection: boolean): EditAction[] {
  if (!target) return [];
  const disabled = isField(target) ? target.disabled : target.getAttribute("aria-disabled") === "true";
  const readOnly = isField(target) ? target.readOnly : false;
  const editable = !disabled && !readOnly;
  const password = target instanceof HTMLInputElement && target.type === "password";
  const items: EditAction[] = [];
  if (hasSelection && !password) {
    items.push("copy");
    if (editable) items.push("cut");
  }
  if (editable) items.push("paste");
  if (!disabled) items.push("selectAll");
  return items;
}

// Where the menu goes: at the pointer, kept `edgeGap` inside the bounds.
export function placeMenu(
  pointer: { x: number; y: number },
  size: { width: number; height: number },
  bounds: { left: number; top: number; right: number; bottom: number },
): { left: number; top: number } {
  const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));
  return {
    left: clamp(pointer.x, bounds.left + edgeGap, bounds.right - edgeGap - size.width),
    top: clamp(pointer.y, bounds.top + edgeGap, bounds.bottom - edgeGap - size.height),
  };
}

const style = `
.qel-edit-menu{position:fixed;z-index:var(--z-menu,900);min-width:160px;padding:5px;box-sizing:border-box;
border:1px solid var(--hairline);border-radius:9px;background:var(--surface);color:var(--ink);
box-shadow:var(--shadow-raise);font:13px var(--sans)}
.qel-edit-menu button{display:block;width:100%;border:0;border-radius:5px;padding:7px 10px;text-align:left;
background:none;color:inherit;font:inherit;cursor:default}
.qel-edit-menu button:hover,.qel-edit-menu button:focus-visible{background:var(--hover);outline:none}`;

interface Remembered {
  target: Target;
  start: number | null;
  end: number | null;
  range: Range | null;
  text: string;
  value: string | null;
}

export function installEditMenu(doc: Document = document): void {
  const win = doc.defaultView!;
  const root = doc.documentElement;
  if (root.getAttribute("data-edit-menu-installed") === "true") return;
  const sheet = doc.createElement("style");
  sheet.textContent = style;
  doc.head.appendChild(sheet);
  root.setAttribute("data-edit-menu-installed", "true");

  let menu: HTMLElement | null = null;
  let remembered: Remembered | null = null;

  const close = (refocus = false) => {
    if (!menu) return;
    menu.remove();
    menu = null;
    if (refocus) remembered?.target.focus({ preventScroll: true });
  };

  const restoreSelection = (r: Remembered) => {
    r.target.focus({ preventScroll: true });
    if (isField(r.target)) {
      if (r.start !== null && r.end !== null) r.target.setSelectionRange(r.start, r.end);
    } else if (r.range) {
      const selection = win.getSelection();
      selection?.removeAllRanges();
      selection?.addRange(r.range);
    }
  };

  const insert = (r: Remembered, text: string) => {
    if (isField(r.target)) {
      const field = r.target;
      if (field.value !== r.value) throw new Error("the field changed while the clipboard was read");
      const start = r.start ?? field.value.length;
      const end = r.end ?? start;
      const next = field.value.slice(0, start) + text + field.value.slice(end);
      // The native setter, so the interface library sees the change through "input".
      const proto = field instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, next);
      field.focus({ preventScroll: true });
      field.setSelectionRange(start + text.length, start + text.length);
      field.dispatchEvent(new Event("input", { bubbles: true }));
      return;
    }
    restoreSelection(r);
    if (!doc.execCommand("insertText", false, text)) throw new Error("insert refused");
  };

  const copy = async (r: Remembered) => {
    if (win.navigator.clipboard?.writeText) {
      await win.navigator.clipboard.writeText(r.text);
      return;
    }
    restoreSelection(r);
    if (!doc.execCommand("copy")) throw new Error("copy refused");
  };

  const run = async (action: EditAction, r: Remembered) => {
    switch (action) {
      case "copy":
        return copy(r);
      case "cut":
        await copy(r);
        return insert(r, "");
      case "paste":
        if (win.navigator.clipboard?.readText) return insert(r, await win.navigator.clipboard.readText());
        restoreSelection(r);
        if (!doc.execCommand("paste")) throw new Error("paste refused");
        return;
      case "selectAll":
        r.target.focus({ preventScroll: true });
        if (isField(r.target)) r.target.select();
        else {
          const range = doc.createRange();
          range.selectNodeContents(r.target);
          win.getSelection()?.removeAllRanges();
          win.getSelection()?.addRange(range);
        }
    }
  };

  doc.addEventListener("contextmenu", (event) => {
    if (event.defaultPrevented) return;
    event.preventDefault();
    close();
    const target = editTarget(event.target instanceof Element ? event.target : null);
    if (!target) return;
    const selection = win.getSelection();
    const range = !isField(target) && selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
    let text = "";
    let start: number | null = null;
    let end: number | null = null;
    if (isField(target)) {
      try {
        start = target.selectionStart;
        end = target.selectionEnd;
      } catch {
        // Number fields have no selection.
      }
      if (start !== null && end !== null) text = target.value.slice(start, end);
    } else {
      text = selection?.toString() ?? "";
    }
    const items = editItems(target, text.length > 0);
    if (items.length === 0) return;
    remembered = { target, start, end, range, text, value: isField(target) ? target.value : null };
    const english = isEnglishDocument(doc);
    const element = doc.createElement("div");
    element.className = "qel-edit-menu";
    element.setAttribute("role", "menu");
    element.setAttribute("aria-label", english ? "Edit" : "编辑");
    for (const action of items) {
      const button = doc.createElement("button");
      button.type = "button";
      button.setAttribute("role", "menuitem");
      button.textContent = labels[action][english ? 1 : 0];
      button.addEventListener("click", () => {
        const r = remembered!;
        close();
        run(action, r).catch(() => {
          const message = english ? "Clipboard unavailable. Use keyboard shortcuts." : "剪贴板暂不可用，请使用键盘快捷键。";
          win.dispatchEvent(new CustomEvent("qelvask:clipboard-error", { detail: message }));
        });
      });
      element.appendChild(button);
    }
    const dialog = target.closest('[role="dialog"], [role="alertdialog"]');
    (dialog ?? doc.body).appendChild(element);
    const rect = dialog
      ? dialog.getBoundingClientRect()
      : { left: 0, top: 0, right: win.innerWidth, bottom: win.innerHeight };
    const size = element.getBoundingClientRect();
    const place = placeMenu({ x: event.clientX, y: event.clientY }, size, rect);
    element.style.left = `${place.left}px`;
    element.style.top = `${place.top}px`;
    menu = element;
    (element.firstElementChild as HTMLElement).focus({ preventScroll: true });
  });

  doc.addEventListener(
    "pointerdown",
    (event) => {
      if (menu && !(event.target instanceof Node && menu.contains(event.target))) close();
    },
    true,
  );
  doc.addEventListener(
    "keydown",
    (event) => {
      if (!menu) return;
      if (event.key === "Escape" || event.key === "Tab") {
        event.preventDefault();
        close(true);
        return;
      }
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      event.preventDefault();
      const buttons = [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]')];
      const at = buttons.indexOf(doc.activeElement as HTMLElement);
      const step = event.key === "ArrowDown" ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length]?.focus({ preventScroll: true });
    },
    true,
  );
  win.addEventListener("blur", () => close());
  win.addEventListener("resize", () => close());
  doc.addEventListener("scroll", () => close(), true);
}
