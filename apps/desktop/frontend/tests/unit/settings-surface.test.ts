// The keys of the settings surface: Ctrl+, opens and Escape closes, except
// for keys already handled, composing, repeated, recorded by a shortcut
// editor, or pressed while a dialog is open.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createSettingsSurface, settingsKey, settingsShortcut, SHORTCUT_RECORDING_ATTRIBUTE } from "../../src/shell/settingsSurface";
import { startRecording } from "../../src/shortcuts/shortcuts";

beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = "";
  document.documentElement.removeAttribute(SHORTCUT_RECORDING_ATTRIBUTE);
});
afterEach(() => {
  document.body.innerHTML = "";
});

type Case = { name: string; key: KeyboardEventInit; open: boolean; handled?: boolean; recording?: boolean; dialog?: boolean; after: boolean };
const COMMA = { key: ",", ctrlKey: true };
const cases: Case[] = [
  { name: "Ctrl+, opens", key: COMMA, open: false, after: true },
  { name: "Escape closes", key: { key: "Escape" }, open: true, after: false },
  { name: "a handled key does nothing", key: COMMA, open: false, handled: true, after: false },
  { name: "a composing key does nothing", key: { ...COMMA, isComposing: true }, open: false, after: false },
  { name: "a repeated key does nothing", key: { ...COMMA, repeat: true }, open: false, after: false },
  { name: "a key while a shortcut is recorded does nothing", key: { key: "Escape" }, open: true, recording: true, after: true },
  { name: "Ctrl+, with a dialog open does nothing", key: COMMA, open: false, dialog: true, after: false },
  { name: "Escape with a dialog open leaves the settings open", key: { key: "Escape" }, open: true, dialog: true, after: true },
  { name: "Ctrl+Alt+, does nothing", key: { ...COMMA, altKey: true }, open: false, after: false },
];

describe("the settings keys", () => {
  it.each(cases)("$name", ({ key, open, handled, recording, dialog, after }) => {
    const surface = createSettingsSurface();
    if (open) surface.open();
    if (recording) document.documentElement.setAttribute(SHORTCUT_RECORDING_ATTRIBUTE, "");
    if (dialog) document.body.innerHTML = '<div role="dialog"></div>';
    const event = new KeyboardEvent("keydown", { ...key, cancelable: true });
    if (handled) event.preventDefault();
    settingsKey(surface, event);
    expect(surface.get().open).toBe(after);
  });

  // The action forwarded by the research page in its frame (or a button).
  it.each([
    { name: "the settings action opens", detail: "settings", after: true },
    { name: "another action does nothing", detail: "sidebar", after: false },
    { name: "the settings action with a dialog open does nothing", detail: "settings", dialog: true, after: false },
    { name: "the settings action while a shortcut is recorded does nothing", detail: "settings", recording: true, after: false },
  ])("$name", ({ detail, dialog, recording, after }) => {
    const surface = createSettingsSurface();
    if (dialog) document.body.innerHTML = '<div role="alertdialog"></div>';
    const stop = recording ? startRecording() : () => {};
    settingsShortcut(surface, new CustomEvent("kestrova-workspace-shortcut", { detail }));
    stop();
    expect(surface.get().open).toBe(after);
  });

  it("opens on a page it knows (and remembers it), else on the remembered page", () => {
    const surface = createSettingsSurface();
    surface.open("models");
    expect(surface.get()).toEqual({ open: true, page: "models", opened: true });
    surface.close();
    surface.open("development" as never);
    expect(surface.get().page).toBe("models");
    surface.select("archives");
    surface.close();
    expect(createSettingsSurface().get().open).toBe(false);
    const again = createSettingsSurface();
    again.open();
    expect(again.get().page).toBe("archives");
  });

  it("a close gives the focus back to its opener, else the app menu, unless the user has focused something else since", async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    document.body.innerHTML = '<button id="opener">数据设置</button><button aria-label="应用菜单">菜单</button>'
      + '<div class="settings-frame"><button class="settings-back">返回应用</button></div><div contenteditable="true" id="composer"></div>';
    const element = (selector: string) => document.querySelector<HTMLElement>(selector)!;
    const surface = createSettingsSurface();
    const cycle = async (beforeFrame: () => void) => {
      element("#opener")?.focus();
      surface.open();
      element(".settings-back").focus();
      surface.close();
      surface.restoreLater();
      beforeFrame();
      await frame();
      return document.activeElement;
    };
    expect(await cycle(() => {})).toBe(element("#opener"));
    expect(await cycle(() => element("#opener").remove())).toBe(element('[aria-label="应用菜单"]'));
    expect(await cycle(() => element("#composer").focus())).toBe(element("#composer"));
  });
});
