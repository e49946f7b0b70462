// A page of message contents and run timelines for the Chromium scenarios:
// the scenario puts its entries in `__GALLERY__` (or later through
// `__gallerySet`) and the page renders them with the FakeDesktop behind.

import { useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import { NoticeArea } from "../../../src/common/notices";
import { MessageContent, type MessageContentProps } from "../../../src/content";
import { RunTimeline, type RunTimelineProps } from "../../../src/timeline";
import "../../../src/shell/theme.css";

type Entry = ({ kind: "message" } & MessageContentProps) | ({ kind: "timeline" } & RunTimelineProps);

const holder = globalThis as { __GALLERY__?: Entry[]; __gallerySet?: (entries: Entry[]) => void };
let entries: Entry[] = holder.__GALLERY__ ?? [];
const subscribers = new Set<() => void>();
holder.__gallerySet = (next) => {
  entries = next;
  subscribers.forEach((subscriber) => subscriber());
};

function Gallery() {
  const shown = useSyncExternalStore((subscriber) => {
    subscribers.add(subscriber);
    return () => subscribers.delete(subscriber);
  }, () => entries);
  return (
    <main>
      {shown.map((entry, index) => (
        <section key={index} data-entry={index}>
          {entry.kind === "message" ? <MessageContent {...entry} /> : <RunTimeline {...entry} />}
        </section>
      ))}
      <NoticeArea />
    </main>
  );
}

document.documentElement.dataset.theme = "light";
createRoot(document.getElementById("root")!).render(<Gallery />);
