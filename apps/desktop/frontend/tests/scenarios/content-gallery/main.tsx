// A page of message contents and run timelines for the Chromium and WebKit
// checks: the entries come from `__GALLERY__` (an init script), from the
// address's hash (JSON) or later through `__gallerySet`; the page records
// security-policy violations and errors in `__galleryProblems`.

import { useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import { NoticeArea } from "../../../src/common/notices";
import { MessageContent, ReadingRegion, type MessageContentProps } from "../../../src/content";
import { RunTimeline, type RunTimelineProps } from "../../../src/timeline";
import "../../../src/shell/theme.css";

type Entry =
  | ({ kind: "message" } & MessageContentProps)
  | ({ kind: "region"; quoting: boolean; failQuote?: string } & MessageContentProps)
  | ({ kind: "timeline" } & RunTimelineProps);

const quoted: string[] = ((globalThis as { __quoted?: string[] }).__quoted = []);

const holder = globalThis as { __GALLERY__?: Entry[]; __gallerySet?: (entries: Entry[]) => void; __galleryProblems?: string[] };
const problems: string[] = (holder.__galleryProblems = []);
document.addEventListener("securitypolicyviolation", (event) => problems.push(`policy: ${event.violatedDirective} ${event.blockedURI}`));
window.addEventListener("error", (event) => problems.push(`error: ${event.message}`));
window.addEventListener("unhandledrejection", (event) => problems.push(`rejection: ${String(event.reason)}`));

function fromHash(): Entry[] | null {
  if (location.hash.length < 2) return null;
  try {
    return JSON.parse(decodeURIComponent(location.hash.slice(1))) as Entry[];
  } catch {
    return null;
  }
}
let entries: Entry[] = holder.__GALLERY__ ?? fromHash() ?? [];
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
          {entry.kind === "message" ? <MessageContent {...entry} />
            : entry.kind === "region" ? (
              <ReadingRegion quote={entry.quoting ? async (text) => {
                if (entry.failQuote) throw new Error(entry.failQuote);
                quoted.push(text);
              } : undefined}>
                <MessageContent {...entry} />
              </ReadingRegion>
            )
            : <RunTimeline {...entry} />}
        </section>
      ))}
      <NoticeArea />
    </main>
  );
}

document.documentElement.dataset.theme = "light";
createRoot(document.getElementById("root")!).render(<Gallery />);
