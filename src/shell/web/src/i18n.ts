// Texts are written in Simplified Chinese and translated at display through
// tables keyed by the exact Chinese text.
const english: Record<string, string> = {
  "加载中…": "Loading…",
  "复制": "Copy",
  "剪切": "Cut",
  "粘贴": "Paste",
  "全选": "Select all",
  "编辑": "Edit",
  "剪贴板暂不可用，请使用键盘快捷键。": "Clipboard unavailable. Use keyboard shortcuts.",
};

export function isEnglishDocument(doc: Document = document): boolean {
  return (doc.documentElement.lang || "").toLowerCase().startsWith("en");
}

export function t(text: string, doc: Document = document): string {
  return isEnglishDocument(doc) ? (english[text] ?? text) : text;
}
