// The workspace of the research screen as other screens use it: the store
// with its openers (`workspace`), the content-view and draft-status
// registries, the layout model and the content chooser.
//
// The conversation screen plugs in with
//   registerConversationView(ConversationScreen)   // (props: ConversationViewProps)
// and gets per tab {tabId (= draft key), content, pane, shown, focused}. A
// new conversation's screen renders <ContentChooser pane topic /> above its
// composer, keeps its text with workspace.draftText/setDraft and its goal
// mode with workspace.goalDraft/setGoalDraft, focuses its text box on
// FOCUS_COMPOSER_EVENT (detail: its tabId), and calls
// workspace.adoptThread(tabId, thread, title) when its submission created a
// thread. The composer and the staged inputs tell the close and reuse rules
// about a draft through registerDraftStatus({status, pendingDraftKeys, discard}).

export { workspace } from "./workspace";
export { ContentChooser, type ContentChooserProps } from "./ContentChooser";
export * from "./contentViews";
export * from "./layout";
export { claimPaneOf, paneOf, windowHoldsFocus } from "./paneFocus";
export { isPreviewable, previewKinds, type PreviewKind } from "./previewable";
export { FOCUS_COMPOSER_EVENT, type WorkspaceStore } from "./store";
