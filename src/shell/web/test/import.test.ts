// The import view's rules: counts, statuses, the sources of a picked file and the result notice.
import { describe, expect, it } from "vitest";
import { importableCount, keepSelectable, listedItems, previewOf, resultNotice, sourcesWithPick, statusLabel } from "../src/import/rules";

const item = (fingerprint: string, status: string, reason = "") => ({ fingerprint, name: fingerprint, baseUrl: "", status, reason });
const preview = previewOf({
  targetDigest: "d1",
  sources: [
    { source: "codex", name: "ChatGPT / Codex", path: "/r/codex/config.toml", found: true, error: "",
      items: [item("a", "new"), item("b", "existing", "已在 Qel Vask 中"), item("c", "duplicate")] },
    { source: "tolvan-accounts", name: "Tolvan", path: "/r/logins.json", found: true, error: "",
      items: [item("d", "needs-login", "登录已过期"), item("e", "paused"), item("f", "unsupported", "缺少密钥")] },
    { source: "claude", name: "Claude", path: "/r/claude/settings.json", found: false, error: "", items: [] },
  ],
});

describe("import preview", () => {
  it("counts the selectable items of found sources", () => {
    expect(importableCount(preview)).toBe(3);
    expect(listedItems(preview).map(({ item }) => item.fingerprint)).toEqual(["a", "b", "d", "e", "f"]);
  });

  it("reports -1 when a source failed, though the others still list their items", () => {
    const failed = previewOf({ ...preview, sources: [...preview.sources, { source: "cc-switch", name: "CC Switch", path: "/r/cc.db",
      found: true, error: "CC Switch 数据库超过 128 MB 上限", items: [] }] });
    expect(importableCount(failed)).toBe(-1);
    expect(listedItems(failed)).toHaveLength(5);
  });

  it("drops chosen fingerprints that are no longer selectable", () => {
    expect(keepSelectable(preview, ["a", "b", "gone", "e"])).toEqual(["a", "e"]);
  });

  it.each([
    ["new", "", null],
    ["existing", "已在 Qel Vask 中", "已保存"],
    ["paused", "来源中已停用", "已停用"],
    ["needs-login", "x", "需登录"],
    ["unsupported", "请重新登录后导入", "需登录"],
    ["unsupported", "缺少密钥", "无法导入"],
  ])("shows %s (%s) as %s", (status, reason, expected) => {
    expect(statusLabel(item("x", status, reason))).toBe(expected);
  });
});

describe("a picked file", () => {
  it("joins the automatic sources as an auto source", () => {
    expect(sourcesWithPick(preview, null, "/r/picked/one.json")).toEqual([
      { source: "codex", path: "/r/codex/config.toml" },
      { source: "tolvan-accounts", path: "/r/logins.json" },
      { source: "claude", path: "/r/claude/settings.json" },
      { source: "auto", path: "/r/picked/one.json" },
    ]);
  });

  it("replaces the file picked before and is not listed twice", () => {
    const withFirst = previewOf({ ...preview, sources: [...preview.sources, { source: "tolvan", name: "Tolvan", path: "/r/one.json",
      found: true, error: "", items: [] }] });
    const next = sourcesWithPick(withFirst, "/r/one.json", "/r/two.json");
    expect(next.map((s) => s.path)).toEqual(["/r/codex/config.toml", "/r/logins.json", "/r/claude/settings.json", "/r/two.json"]);
    expect(sourcesWithPick(withFirst, "/r/one.json", "/r/codex/config.toml").filter((s) => s.path === "/r/codex/config.toml"))
      .toEqual([{ source: "auto", path: "/r/codex/config.toml" }]);
  });
});

describe("result notice", () => {
  it.each([
    [{ added: ["p1"], addedAccounts: ["a1"], addedClients: ["cline"] }, "已导入 {0} 个配置与账号，已添加 {1} 个客户端", [2, 1]],
    [{ added: [], addedAccounts: [], addedClients: ["cline", "codex"] }, "已添加 {0} 个客户端", [2]],
    [{ added: ["p1"], addedAccounts: [], addedClients: [] }, "已导入 {0} 个配置与账号", [1]],
    [{ added: [], addedAccounts: [], addedClients: [] }, "所选配置已存在", []],
    [{}, "所选配置已存在", []],
  ])("%o", (result, title, args) => {
    expect(resultNotice(result)).toMatchObject({ title, args });
  });
});
