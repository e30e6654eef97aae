// Reading a stored trace record for display. Records come from many protocols
// (Responses, Chat Completions, Anthropic Messages, Gemini); every text found here
// is shown as text, never as markup.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export function obj(value: unknown): JsonObject | undefined {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as JsonObject) : undefined;
}

export function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function num(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

// The text of a content value: a string, a list of parts or a single part.
export function contentText(content: unknown): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) return content.map(contentText).filter((part) => part !== "").join("\n");
  const part = obj(content);
  if (!part) return "";
  for (const key of ["text", "input_text", "output_text"]) if (typeof part[key] === "string") return part[key] as string;
  if (part.parts !== undefined) return contentText(part.parts);
  if (part.content !== undefined) return contentText(part.content);
  return "";
}

function lastUserText(items: unknown): string {
  if (!Array.isArray(items)) return "";
  for (let i = items.length - 1; i >= 0; i -= 1) {
    const item = obj(items[i]);
    if (!item) continue;
    const role = str(item.role);
    if (role === "user" || (role === "" && item.type === "message")) {
      const text = contentText(item.content ?? item.parts);
      if (text !== "") return text;
    }
  }
  return "";
}

export function promptText(record: JsonObject): string {
  const body = obj(obj(record.request)?.body);
  if (body) {
    if (typeof body.input === "string") return body.input;
    const fromInput = lastUserText(body.input) || lastUserText(body.messages) || lastUserText(body.contents);
    if (fromInput) return fromInput;
  }
  return str(record.clientFirstPrompt);
}

export function answerText(record: JsonObject): string {
  const response = obj(record.response);
  const body = obj(response?.body) ?? obj(obj(record.upstream)?.body);
  if (body) {
    if (typeof body.output_text === "string" && body.output_text) return body.output_text;
    if (Array.isArray(body.output)) {
      const texts = body.output
        .map((item) => obj(item))
        .filter((item) => item && (item.type === "message" || item.role === "assistant"))
        .map((item) => contentText(item!.content));
      const joined = texts.filter((text) => text !== "").join("\n");
      if (joined) return joined;
    }
    if (Array.isArray(body.choices)) {
      const message = obj(obj(body.choices[0])?.message);
      const text = contentText(message?.content);
      if (text) return text;
    }
    if (Array.isArray(body.content)) {
      const text = contentText(body.content.filter((part) => obj(part)?.type === "text"));
      if (text) return text;
    }
    if (Array.isArray(body.candidates)) {
      const text = contentText(obj(obj(body.candidates[0])?.content)?.parts);
      if (text) return text;
    }
  }
  return str(response?.rawBody);
}
