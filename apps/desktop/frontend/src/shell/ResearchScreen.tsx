// The research screen: the sidebar frame around the workspace, fed by the
// shell's research data (the snapshot's threads and the agent's
// presentations). The workspace store starts with it: the draft-tab restore
// runs first, then the panes show.

import { useEffect, useRef, type ReactNode } from "react";
import { inputs, quoteSelection } from "../attachments";
import { registerFileTab } from "../filetab";
import { registerResearchViews } from "../research";
import { SearchPalette } from "../search/SearchPalette";
import { installWorkspaceShortcuts } from "../workspace/workspaceShortcuts";
import { ConversationSidebar } from "../sidebar/Sidebar";
import { registerTerminalView } from "../terminals";
import { draftStatus, registerSidebarView } from "../workspace/contentViews";
import { SidebarFrame } from "../workspace/SidebarFrame";
import { Workspace } from "../workspace/Workspace";
import { workspace } from "../workspace/workspace";
import { findTab, isNewConversation } from "../workspace/layout";
import { currentScope } from "../common/commands";
import { takeHeldMessage } from "../common/heldMessage";

export interface ResearchScreenProps {
  // The research data of the shell (`bootstrap`), or null before it loaded.
  data: { snapshot?: unknown; presentations?: unknown } | null;
  titleBar: (toggle: ReactNode) => ReactNode;
  // Shown in place of the sidebar and the workspace, which stay mounted.
  cover?: ReactNode;
  // Whether the cover hides them now; by default whenever there is one.
  covered?: boolean;
}

// The message a guest tried to send before this sign-in waits, unsent, in
// the composer of a new conversation (an empty one is reused). The shown new
// conversation counts as holding inputs until its composer has listed them:
// the message waits for that, or for another tab to be shown.
function placeHeldMessage() {
  const scope = currentScope();
  if (scope === "" || scope === "guest") return;
  const text = takeHeldMessage();
  if (text === null) return;
  const place = () => {
    const tab = workspace.openNewConversation(undefined, { withOrigin: false });
    if (tab !== null) workspace.setDraft(tab, text);
  };
  const shown = () => {
    const layout = workspace.get().desktop.contentLayout;
    return layout.selected[layout.focus];
  };
  const waiting = shown();
  const listing = () => {
    if (waiting === null || shown() !== waiting) return false;
    const tab = findTab(workspace.get().desktop.contentLayout, waiting);
    return tab !== undefined && isNewConversation(tab.content) && draftStatus(waiting).busy;
  };
  if (!listing()) {
    place();
    return;
  }
  let placed = false;
  const check = () => {
    if (placed || listing()) return;
    placed = true;
    stopInputs();
    stopLayout();
    // Outside the change being announced.
    queueMicrotask(place);
  };
  const stopInputs = inputs.subscribe(check);
  const stopLayout = workspace.subscribe(check);
}

export function ResearchScreen({ data, titleBar, cover = null, covered }: ResearchScreenProps) {
  useEffect(() => {
    void workspace.start().then(placeHeldMessage);
    return () => workspace.stop();
  }, []);
  // The conversation sidebar, the file and terminal tabs, the shortcuts and the search
  // live as long as the research screen.
  const settingsOpen = useRef(false);
  settingsOpen.current = covered ?? cover !== null;
  useEffect(() => registerSidebarView(ConversationSidebar), []);
  useEffect(() => registerFileTab(quoteSelection), []);
  useEffect(() => registerTerminalView(), []);
  useEffect(() => registerResearchViews(), []);
  useEffect(() => installWorkspaceShortcuts(() => settingsOpen.current), []);
  const snapshot = data?.snapshot;
  const presentations = data?.presentations;
  useEffect(() => {
    workspace.setSnapshot(snapshot);
  }, [snapshot]);
  useEffect(() => {
    workspace.setPresentations(presentations);
  }, [presentations]);
  return (
    <>
      <SidebarFrame titleBar={titleBar} cover={cover} covered={covered}>
        <Workspace />
      </SidebarFrame>
      <SearchPalette settingsOpen={covered ?? cover !== null} />
    </>
  );
}
