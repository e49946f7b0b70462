// The research room's tabs: the host view of the tab kinds "research-room"
// (the research page's list) and "research-artifact" (one publication),
// registered with the workspace while the research screen exists.

import { registerContentView, type ContentViewProps, type Content } from "../workspace";
import { ResearchHost } from "./ResearchHost";
import "./research.css";

type RoomProps = ContentViewProps<Extract<Content, { kind: "research-room" }>>;
type ArtifactProps = ContentViewProps<Extract<Content, { kind: "research-artifact" }>>;

function ResearchRoomView({ tabId, pane }: RoomProps) {
  return <ResearchHost tabId={tabId} pane={pane} target={null} />;
}

function ResearchArtifactView({ tabId, pane, content }: ArtifactProps) {
  // A new target is a new host: its channel and lifecycle start over.
  const key = `${content.target.kind}:${content.target.id}@${content.target.version}`;
  return <ResearchHost key={key} tabId={tabId} pane={pane} target={content.target} />;
}

export function registerResearchViews(): () => void {
  const room = registerContentView("research-room", ResearchRoomView);
  const artifact = registerContentView("research-artifact", ResearchArtifactView);
  return () => {
    room();
    artifact();
  };
}

export { DELETED_PUBLICATION_EVENT } from "./protocol";
