// The one key-down listener of the workspace shortcuts (capture phase, on the
// window, while the research screen exists), and the window event through
// which buttons (and the research page in its frame) run a shortcut's action.
// The settings surface and the sidebar frame take `settings` and `sidebar`
// themselves, as keys and as that event.

import { dialogOpen, isRecording, isShortcutAction, matchShortcut, WORKSPACE_SHORTCUT_EVENT, type ShortcutAction } from "./shortcuts";

export type WorkspaceAction = Exclude<ShortcutAction, "settings" | "sidebar">;

export interface ShortcutHost {
  run(action: WorkspaceAction): void;
  // The global search palette is open (it handles its own keys).
  searchOpen(): boolean;
  // The research screen is hidden behind the settings.
  settingsOpen(): boolean;
}

function runGuarded(host: ShortcutHost, action: ShortcutAction) {
  if (action === "settings" || action === "sidebar") return;
  if (dialogOpen()) return;
  if (action !== "search" && host.settingsOpen()) return;
  host.run(action);
}

// Installs the listener; the returned function removes it.
export function installShortcutDispatcher(host: ShortcutHost): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (isRecording()) return;
    const action = matchShortcut(event);
    if (action === null || action === "settings" || action === "sidebar") return;
    if (action === "new" && host.searchOpen()) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat) return;
    runGuarded(host, action);
  };
  const onTrigger = (event: Event) => {
    const action = (event as CustomEvent<unknown>).detail;
    if (isShortcutAction(action)) runGuarded(host, action);
  };
  window.addEventListener("keydown", onKey, true);
  window.addEventListener(WORKSPACE_SHORTCUT_EVENT, onTrigger);
  return () => {
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener(WORKSPACE_SHORTCUT_EVENT, onTrigger);
  };
}
