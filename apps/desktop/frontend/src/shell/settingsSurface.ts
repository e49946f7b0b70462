// The settings surface: whether the settings cover the research screen, on
// which page, and what to give back when they close. Opening remembers the
// focused element and each conversation's scroll position (and whether it
// was at the end) and moves the focus to "返回应用"; closing restores the
// scroll on the next frame, then the focus (or the app menu when the
// remembered element is gone). Ctrl+, opens (also as the workspace
// shortcut event) and Escape closes, unless a dialog is open;
// "kestrova-open-settings" (optionally with a page), "kestrova-open-account"
// and "kestrova-open-data" open them.

import { useEffect, useLayoutEffect, useSyncExternalStore } from "react";
import { OPEN_ACCOUNT_EVENT } from "../account/AccountProvider";
import { OPEN_DATA_EVENT } from "../market/events";
import { OPEN_SETTINGS_EVENT } from "../common/conversation";
import { releaseMemory } from "../common/memory";
import { CLOSE_SETTINGS_EVENT, pageListed, storedPage, storePage, type SettingsPage } from "../settings/SettingsFrame";
import { dialogOpen, isRecording, matchShortcut, WORKSPACE_SHORTCUT_EVENT } from "../shortcuts/shortcuts";
import { THREAD_MARKER } from "./notifications";
import { OPEN_UPDATE_THREAD_EVENT } from "../updates/research";

export const BACK_LABEL = "返回应用";
export const APP_MENU_LABEL = "应用菜单";
export { OPEN_UPDATE_THREAD_EVENT };
// Set on the document element while a shortcut editor records keys.
export const SHORTCUT_RECORDING_ATTRIBUTE = "data-shortcut-recording";
// Within this many pixels of the end a conversation counts as at the end.
export const END_SLACK_PX = 24;

export interface SurfaceState {
  open: boolean;
  page: SettingsPage;
  // Once opened the frame stays mounted (hidden and inert while closed).
  opened: boolean;
}

interface ScrollMemory {
  element: HTMLElement;
  top: number;
  atEnd: boolean;
}

// The scrolling box of a conversation view: the marked element itself, or
// the first element inside it that scrolls.
function scrollBoxOf(view: HTMLElement): HTMLElement | null {
  const scrolls = (element: HTMLElement) => /(auto|scroll)/.test(getComputedStyle(element).overflowY);
  if (scrolls(view)) return view;
  for (const element of view.querySelectorAll<HTMLElement>("*")) if (scrolls(element)) return element;
  return null;
}

export function createSettingsSurface() {
  let state: SurfaceState = { open: false, page: "general", opened: false };
  let focused: HTMLElement | null = null;
  let scrolls: ScrollMemory[] = [];
  const subscribers = new Set<() => void>();
  const set = (next: SurfaceState) => {
    state = next;
    subscribers.forEach((subscriber) => subscriber());
  };

  const remember = () => {
    const active = document.activeElement;
    focused = active instanceof HTMLElement && active !== document.body ? active : null;
    scrolls = [];
    for (const view of document.querySelectorAll<HTMLElement>(`[${THREAD_MARKER}]`)) {
      const box = scrollBoxOf(view);
      if (box === null || box.getClientRects().length === 0) continue;
      const atEnd = box.scrollHeight - box.clientHeight - box.scrollTop <= END_SLACK_PX;
      scrolls.push({ element: box, top: box.scrollTop, atEnd });
    }
  };

  const restore = () => {
    for (const { element, top, atEnd } of scrolls) {
      if (!element.isConnected) continue;
      element.scrollTop = atEnd ? element.scrollHeight : top;
    }
    scrolls = [];
    const target = focused;
    focused = null;
    // The user may have moved on between the close and this frame (clicked
    // into the composer and begun to type): the focus stays where they put it.
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body && active.closest(".settings-frame") === null) return;
    if (target !== null && target.isConnected && !target.closest("[inert]")) {
      target.focus();
      if (document.activeElement === target) return;
    }
    document.querySelector<HTMLElement>(`[aria-label="${APP_MENU_LABEL}"]`)?.focus();
  };

  const surface = {
    get: () => state,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    // Opens on `page` (stored as the page memory), else on the stored page.
    open(page?: SettingsPage) {
      const known = page !== undefined && pageListed(page);
      if (known) storePage(page);
      const next = known ? page : storedPage();
      if (state.open) {
        if (next !== state.page) set({ ...state, page: next });
        return;
      }
      remember();
      set({ open: true, page: next, opened: true });
    },
    close() {
      if (!state.open) return;
      set({ ...state, open: false });
      // The pages shown meanwhile have left the document, all but the kept ones.
      releaseMemory();
    },
    select(page: SettingsPage) {
      storePage(page);
      if (page !== state.page) set({ ...state, page });
    },
    // Run by the main frame once the open surface has been drawn.
    focusBack() {
      const back = [...document.querySelectorAll<HTMLElement>(".settings-back")].find((button) => button.textContent?.trim() === BACK_LABEL);
      back?.focus();
    },
    // Run by the main frame once the closed surface has been drawn.
    restoreLater() {
      requestAnimationFrame(restore);
    },
  };
  return surface;
}

export type SettingsSurface = ReturnType<typeof createSettingsSurface>;

export const settingsSurface = createSettingsSurface();

const recording = () => document.documentElement.hasAttribute(SHORTCUT_RECORDING_ATTRIBUTE) || isRecording();

// The settings shortcut (Ctrl+, unless rebound) and Escape. Handled,
// composing and repeated keys, and keys while a shortcut is being recorded,
// are left alone.
export function settingsKey(surface: SettingsSurface, event: KeyboardEvent) {
  if (event.defaultPrevented || event.isComposing || event.repeat) return;
  if (recording() || dialogOpen()) return;
  const open = surface.get().open;
  if (matchShortcut(event) === "settings" && !open) {
    event.preventDefault();
    surface.open();
  } else if (event.key === "Escape" && open) {
    event.preventDefault();
    surface.close();
  }
}

// The settings shortcut's action from the workspace shortcut event (the
// research page forwards the keys pressed in its frame that way; buttons
// raise it too), with the guards of the key.
export function settingsShortcut(surface: SettingsSurface, event: Event) {
  if ((event as CustomEvent<unknown>).detail !== "settings") return;
  if (recording() || dialogOpen() || surface.get().open) return;
  surface.open();
}

// The surface as the main frame uses it: its state, the window events and
// keys that open and close it, and the focus and scroll it gives back.
// `openConversation` opens an update's thread in the left pane.
export function useSettingsSurface(surface: SettingsSurface, openConversation: (thread: string, workspace?: string) => void) {
  const state = useSyncExternalStore(surface.subscribe, surface.get);
  useEffect(() => {
    const openAt = (event: Event) => {
      const wanted = (event as CustomEvent<unknown>).detail;
      surface.open(typeof wanted === "string" ? (wanted as SettingsPage) : undefined);
    };
    const openAccount = () => surface.open("account");
    const openData = () => surface.open("data");
    const openUpdateThread = (event: Event) => {
      const detail = (event as CustomEvent<{ thread?: unknown; workspace?: unknown } | null>).detail;
      if (typeof detail?.thread !== "string" || detail.thread === "") return;
      surface.close();
      openConversation(detail.thread, typeof detail.workspace === "string" ? detail.workspace : undefined);
    };
    const onKey = (event: KeyboardEvent) => settingsKey(surface, event);
    const onShortcut = (event: Event) => settingsShortcut(surface, event);
    const closeSettings = () => surface.close();
    window.addEventListener(OPEN_SETTINGS_EVENT, openAt);
    window.addEventListener(CLOSE_SETTINGS_EVENT, closeSettings);
    window.addEventListener(OPEN_ACCOUNT_EVENT, openAccount);
    window.addEventListener(OPEN_DATA_EVENT, openData);
    window.addEventListener(OPEN_UPDATE_THREAD_EVENT, openUpdateThread);
    window.addEventListener("keydown", onKey);
    window.addEventListener(WORKSPACE_SHORTCUT_EVENT, onShortcut);
    return () => {
      window.removeEventListener(OPEN_SETTINGS_EVENT, openAt);
      window.removeEventListener(CLOSE_SETTINGS_EVENT, closeSettings);
      window.removeEventListener(OPEN_ACCOUNT_EVENT, openAccount);
      window.removeEventListener(OPEN_DATA_EVENT, openData);
      window.removeEventListener(OPEN_UPDATE_THREAD_EVENT, openUpdateThread);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(WORKSPACE_SHORTCUT_EVENT, onShortcut);
    };
  }, [surface, openConversation]);
  const open = state.open;
  useLayoutEffect(() => {
    if (!state.opened) return;
    if (open) surface.focusBack();
    else surface.restoreLater();
  }, [open, state.opened, surface]);
  return state;
}
