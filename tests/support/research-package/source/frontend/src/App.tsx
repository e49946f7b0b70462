// The page's screens: the status text until "init", then the research room
// list, or for a target the publication's reader inside its scrolling
// container ("这个成果暂不可用。" when the host sent no publication).

import { useEffect, useRef, useSyncExternalStore } from "react";
import { Reader } from "./Reader";
import { ResearchList } from "./ResearchList";
import type { PageRuntime, Publication, Target } from "./runtime";

export const WAITING_TEXT = "正在读取研究内容…";
export const UNAVAILABLE_TEXT = "这个成果暂不可用。";

// The publication view: it goes back to the stored scroll offset once its
// content is tall enough and no request is pending, then keeps the offset.
function PublicationView({ runtime, target, publication }: { runtime: PageRuntime; target: Target; publication: Publication }) {
  const container = useRef<HTMLDivElement>(null);
  const restored = useRef(false);
  useEffect(() => {
    const element = container.current;
    if (element === null) return;
    // Until the stored offset is restored, it is still the view's offset.
    runtime.scrollOffset = () => (restored.current && element.isConnected ? element.scrollTop : runtime.storedScroll);
    const wanted = runtime.storedScroll;
    const attempt = () => {
      if (restored.current) return true;
      if (element.clientHeight === 0 || runtime.pendingCount > 0) return false;
      if (element.scrollHeight < wanted + element.clientHeight) return false;
      element.scrollTop = wanted;
      restored.current = true;
      return true;
    };
    if (wanted === 0) restored.current = true;
    if (attempt()) return;
    const observer = new MutationObserver(() => {
      if (attempt()) observer.disconnect();
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const unsubscribe = runtime.subscribe(() => {
      if (attempt()) observer.disconnect();
    });
    return () => {
      observer.disconnect();
      unsubscribe();
    };
  }, [runtime]);
  return (
    <div ref={container} className="research-publication" onScroll={(event) => {
      if (restored.current) runtime.setScroll(event.currentTarget.scrollTop);
    }}>
      <Reader runtime={runtime} target={target} publication={publication} />
    </div>
  );
}

export function App({ runtime }: { runtime: PageRuntime }) {
  useSyncExternalStore(runtime.subscribe, runtime.snapshot);
  const state = runtime.state;
  if (state === null) return <p className="research-status" role="status">{WAITING_TEXT}</p>;
  if (state.target) {
    if (!state.publication) return <p className="research-status">{UNAVAILABLE_TEXT}</p>;
    return <PublicationView key={runtime.generation} runtime={runtime} target={state.target} publication={state.publication} />;
  }
  return <ResearchList key={runtime.generation} runtime={runtime} catalog={state.publications} />;
}
