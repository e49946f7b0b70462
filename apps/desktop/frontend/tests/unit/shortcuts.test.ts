import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShortcutDispatcher, type WorkspaceAction } from "../../src/shortcuts/dispatcher";
import {
  bind,
  bindings,
  COMBINATION_TEXT,
  DEFAULT_BINDINGS,
  EDITING_TEXT,
  FIXED_TEXT,
  keyName,
  matchShortcut,
  readBindings,
  SHORTCUTS_KEY,
  startRecording,
  SYSTEM_TEXT,
  triggerShortcut,
  validateKeyName,
  type KeyPress,
} from "../../src/shortcuts/shortcuts";

const press = (key: string, code: string, modifiers: Partial<KeyPress> = {}): KeyPress => ({
  key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...modifiers,
});

describe("key names", () => {
  it.each([
    // A German layout: the comma key types ";" with Shift, "," without; its code stays "Comma".
    [press(";", "Comma", { ctrlKey: true }), "Ctrl+,"],
    [press("!", "Digit1", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+1"],
    [press("k", "KeyK", { ctrlKey: true, altKey: true, shiftKey: true }), "Ctrl+Alt+Shift+K"],
    [press("Escape", "Escape"), "Esc"],
    [press(" ", "Space", { altKey: true }), "Alt+Space"],
    [press("Tab", "Tab", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+Tab"],
    // Shift with Tab on X11 (ISO_Left_Tab), as the web view and other engines report it.
    [press("Unidentified", "Tab", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+Tab"],
    [press("ISO_Left_Tab", "Tab", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+Tab"],
    [press("F5", "F5"), "F5"],
    [press("Control", "ControlLeft", { ctrlKey: true }), null],
    [press("Dead", "BracketLeft".replace("BracketLeft", "KeyQ")), null],
    [press("k", "KeyK", { metaKey: true, ctrlKey: true }), null],
    [press("k", "KeyK", { ctrlKey: true, isComposing: true }), null],
  ])("%o is %s", (event, name) => {
    expect(keyName(event)).toBe(name);
  });
});

describe("validation", () => {
  it.each([
    ["Ctrl+Shift+Z", EDITING_TEXT],
    ["Ctrl+C", EDITING_TEXT],
    ["K", COMBINATION_TEXT],
    ["Shift+K", COMBINATION_TEXT],
    ["Shift+Ctrl+K", COMBINATION_TEXT],
    ["F5", ""],
    ["F13", COMBINATION_TEXT],
    ["Alt+F4", SYSTEM_TEXT],
    ["Ctrl+Alt+Delete", SYSTEM_TEXT],
    ["Shift+Enter", FIXED_TEXT],
    ["Esc", FIXED_TEXT],
    ["Ctrl+Alt+Shift+PageDown", ""],
    ["Alt+\\", ""],
    ["Ctrl+Enter", FIXED_TEXT],
    ["Ctrl+Home", ""],
  ])("%s → %j", (name, message) => {
    expect(validateKeyName(name)).toBe(message);
  });
});

describe("stored bindings", () => {
  beforeEach(() => {
    localStorage.clear();
    window.dispatchEvent(new CustomEvent("kestrova-shortcuts-changed"));
  });

  it.each([
    ["missing", null],
    ["not JSON", "{"],
    ["an array", "[]"],
    ["two actions on one key", JSON.stringify({ new: "Ctrl+K" })],
    ["a refused key", JSON.stringify({ close: "Ctrl+C" })],
    ["a key that is no text", JSON.stringify({ close: 5 })],
  ])("%s gives all defaults", (_, raw) => {
    expect(readBindings(raw)).toEqual(DEFAULT_BINDINGS);
  });

  it("lays a valid stored object over the defaults", () => {
    expect(readBindings(JSON.stringify({ new: "Alt+N", unknown: "x" }))).toEqual({ ...DEFAULT_BINDINGS, new: "Alt+N" });
  });

  it("binds, refuses a key that another action holds, and matches by the new name", () => {
    expect(() => bind("new", "Ctrl+K")).toThrow("已用于“全局搜索”，请使用其他快捷键");
    expect(() => bind("new", "K")).toThrow(COMBINATION_TEXT);
    bind("new", "F5");
    expect(JSON.parse(localStorage.getItem(SHORTCUTS_KEY)!)).toMatchObject({ new: "F5", search: "Ctrl+K" });
    expect(bindings().new).toBe("F5");
    expect(matchShortcut(press("F5", "F5"))).toBe("new");
    expect(matchShortcut(press("n", "KeyN", { ctrlKey: true }))).toBeNull();
  });

  it("reads the bindings again when another window changes them", () => {
    expect(bindings().search).toBe("Ctrl+K");
    localStorage.setItem(SHORTCUTS_KEY, JSON.stringify({ search: "Alt+K" }));
    window.dispatchEvent(new StorageEvent("storage", { key: SHORTCUTS_KEY }));
    expect(bindings().search).toBe("Alt+K");
  });

  it("leaves Ctrl+B to text editing inside editable elements", () => {
    const editor = document.createElement("div");
    editor.contentEditable = "true";
    document.body.append(editor);
    const event = { ...press("b", "KeyB", { ctrlKey: true }), target: editor };
    expect(matchShortcut(event)).toBeNull();
    expect(matchShortcut({ ...event, target: document.body })).toBe("sidebar");
  });
});

describe("the dispatcher", () => {
  let ran: WorkspaceAction[] = [];
  let open = { search: false, settings: false };
  let remove = () => {};
  beforeEach(() => {
    localStorage.clear();
    window.dispatchEvent(new CustomEvent("kestrova-shortcuts-changed"));
    ran = [];
    open = { search: false, settings: false };
    remove = installShortcutDispatcher({
      run: (action) => ran.push(action),
      searchOpen: () => open.search,
      settingsOpen: () => open.settings,
    });
  });
  afterEach(() => {
    remove();
    document.body.replaceChildren();
  });

  // Dispatches a key-down on the page; answers whether its default was prevented.
  const key = (key: string, code: string, init: KeyboardEventInit = {}) =>
    !window.dispatchEvent(new KeyboardEvent("keydown", { key, code, ctrlKey: true, cancelable: true, ...init }));

  it.each([
    ["Ctrl+N", () => key("n", "KeyN"), ["new"], true],
    ["Ctrl+N while the search is open, left to the search", () => ((open.search = true), key("n", "KeyN")), [], false],
    ["Ctrl+W under the settings", () => ((open.settings = true), key("w", "KeyW")), [], true],
    ["Ctrl+K under the settings", () => ((open.settings = true), key("k", "KeyK")), ["search"], true],
    ["a held Ctrl+W", () => key("w", "KeyW", { repeat: true }), [], true],
    ["Ctrl+, left to the settings surface", () => key(",", "Comma"), [], false],
    ["Ctrl+B left to the sidebar frame", () => key("b", "KeyB"), [], false],
    ["a key without a binding", () => key("j", "KeyJ"), [], false],
  ] as const)("%s", (_, press, actions, prevented) => {
    expect(press()).toBe(prevented);
    expect(ran).toEqual(actions);
  });

  it("does nothing while a dialog is open or a key is being recorded", () => {
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.append(dialog);
    expect(key("k", "KeyK")).toBe(true);
    dialog.remove();
    const stop = startRecording();
    expect(key("k", "KeyK")).toBe(false);
    stop();
    expect(key("k", "KeyK")).toBe(true);
    expect(ran).toEqual(["search"]);
  });

  it("runs a button's action under the same rules and ignores unknown ones", () => {
    triggerShortcut("close");
    triggerShortcut("bogus");
    window.dispatchEvent(new CustomEvent("kestrova-workspace-shortcut", { detail: "sidebar" }));
    open.settings = true;
    triggerShortcut("next");
    triggerShortcut("search");
    expect(ran).toEqual(["close", "search"]);
  });
});
