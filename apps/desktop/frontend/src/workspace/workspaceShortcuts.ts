// What the workspace shortcuts do in the research screen: a new conversation,
// the global search, closing the focused pane's tab and moving between its
// tabs (wrapping around).

import { openSearch } from "./ContentChooser";
import { select, tabsOf } from "./layout";
import { workspace } from "./workspace";
import { installShortcutDispatcher, type WorkspaceAction } from "../shortcuts/dispatcher";

function runWorkspaceAction(action: WorkspaceAction) {
  const layout = workspace.get().desktop.contentLayout;
  const pane = layout.focus;
  const selected = layout.selected[pane];
  switch (action) {
    case "new":
      workspace.openNewConversation(pane);
      break;
    case "search":
      openSearch();
      break;
    case "close":
      if (selected !== null) workspace.requestClose([selected]);
      break;
    case "next":
    case "previous": {
      const tabs = tabsOf(layout, pane);
      if (tabs.length < 2) return;
      const at = tabs.findIndex((tab) => tab.id === selected);
      const next = tabs[(at + (action === "next" ? 1 : tabs.length - 1) + tabs.length) % tabs.length];
      workspace.apply((current) => select(current, next.id));
      break;
    }
  }
}

// Installs the dispatcher for the research screen; `settingsOpen` says
// whether the settings cover it.
export function installWorkspaceShortcuts(settingsOpen: () => boolean): () => void {
  return installShortcutDispatcher({
    run: runWorkspaceAction,
    searchOpen: () => document.querySelector(".search-palette") !== null,
    settingsOpen,
  });
}
