// @vitest-environment jsdom
// The widgets' keyboard rules, driven by key events on a rendered tree.
import { render } from "preact";
import { act } from "preact/test-utils";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "../src/components/Dialog";
import { Listbox } from "../src/components/Listbox";
import { Menu } from "../src/components/Menu";
import { RadioGroup } from "../src/components/RadioGroup";
import { Tabs } from "../src/components/Tabs";

let host: HTMLElement;
function mount(tree: preact.ComponentChildren) {
  host = document.createElement("div");
  document.body.appendChild(host);
  act(() => render(tree, host));
}
function press(key: string, options: KeyboardEventInit = {}) {
  const target = (document.activeElement ?? document.body) as HTMLElement;
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options }));
  });
}
const focusedText = () => document.activeElement?.textContent;

afterEach(() => {
  act(() => render(null, host));
  host.remove();
});

describe("menu", () => {
  it("moves among the enabled items, wrapping, and asks to close on Escape and Tab", () => {
    const onClose = vi.fn();
    mount(
      <Menu
        label="m"
        items={[{ id: "a", label: "A" }, { id: "b", label: "B", disabled: true }, { id: "c", label: "C" }]}
        onSelect={() => {}}
        onClose={onClose}
      />,
    );
    (host.querySelector('[role="menu"]') as HTMLElement).focus();
    const rows: [string, string][] = [
      ["ArrowUp", "C"], // from nothing: the last
      ["ArrowDown", "A"], // wraps
      ["ArrowDown", "C"], // skips the disabled item
      ["Home", "A"],
      ["End", "C"],
    ];
    for (const [key, expected] of rows) {
      press(key);
      expect(focusedText(), key).toBe(expected);
    }
    press("Escape");
    press("Tab");
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("tabs and radio group", () => {
  function Harness({ kind }: { kind: "tabs" | "radio" }) {
    const [value, setValue] = useState("one");
    const items = ["one", "two", "three"];
    return kind === "tabs" ? (
      <Tabs label="t" tabs={items.map((id) => ({ id, label: id }))} selected={value} onSelect={setValue} />
    ) : (
      <RadioGroup
        label="r"
        options={items.map((v) => ({ value: v, label: v, disabled: v === "two" }))}
        value={value}
        onChange={setValue}
      />
    );
  }

  it("selects as the focus moves, wrapping at both ends", () => {
    for (const [kind, role, attribute, sequence] of [
      ["tabs", "tab", "aria-selected", [["ArrowLeft", "three"], ["ArrowRight", "one"], ["End", "three"], ["ArrowDown", "one"]]],
      ["radio", "radio", "aria-checked", [["ArrowRight", "three"], ["ArrowRight", "one"], ["ArrowUp", "three"], ["Home", "one"]]],
    ] as const) {
      mount(<Harness kind={kind} />);
      (host.querySelector(`[role="${role}"]`) as HTMLElement).focus();
      for (const [key, expected] of sequence) {
        press(key);
        expect(focusedText(), `${kind} ${key}`).toBe(expected);
        expect(host.querySelector(`[${attribute}="true"]`)?.textContent).toBe(expected);
        expect([...host.querySelectorAll(`[role="${role}"][tabindex="0"]`)].map((e) => e.textContent)).toEqual([expected]);
      }
      act(() => render(null, host));
      host.remove();
    }
    mount(<div />);
  });
});

describe("listbox", () => {
  it("points with the arrows, stops at the ends and chooses with Enter", () => {
    const onChange = vi.fn();
    mount(<Listbox label="l" options={["a", "b", "c"].map((v) => ({ value: v, label: v }))} value="b" onChange={onChange} />);
    const list = host.querySelector('[role="listbox"]') as HTMLElement;
    list.focus();
    const active = () => document.getElementById(list.getAttribute("aria-activedescendant")!)?.textContent;
    expect(active()).toBe("b");
    press("ArrowDown");
    press("ArrowDown");
    expect(active()).toBe("c");
    press("Home");
    press("ArrowUp");
    expect(active()).toBe("a");
    press("Enter");
    expect(onChange).toHaveBeenCalledWith("a");
  });
});

describe("dialog", () => {
  it("keeps the focus inside, closes on Escape only when it may, and gives the focus back", () => {
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    const onClose = vi.fn();
    const tree = (canClose: boolean) => (
      <Dialog title="d" onClose={onClose} canClose={canClose}>
        <button>first</button>
        <button>last</button>
      </Dialog>
    );
    mount(tree(false));
    expect(focusedText()).toBe("first");
    press("Tab", { shiftKey: true });
    expect(focusedText()).toBe("last");
    press("Tab");
    expect(focusedText()).toBe("first");
    press("Escape");
    expect(onClose).not.toHaveBeenCalled();
    act(() => render(tree(true), host));
    press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => render(null, host));
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});
