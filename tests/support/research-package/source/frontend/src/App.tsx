// The page's screens: the status text until "init", then the research room
// list, or for a target the text that the publication is not available here
// (this page does not show publications; the window's reader does).

import { useSyncExternalStore } from "react";
import { ResearchList } from "./ResearchList";
import type { PageRuntime } from "./runtime";

export const WAITING_TEXT = "正在读取研究内容…";
export const UNAVAILABLE_TEXT = "这个成果暂不可用。";

export function App({ runtime }: { runtime: PageRuntime }) {
  useSyncExternalStore(runtime.subscribe, runtime.snapshot);
  const state = runtime.state;
  if (state === null) return <p className="research-status" role="status">{WAITING_TEXT}</p>;
  if (state.target) return <p className="research-status">{UNAVAILABLE_TEXT}</p>;
  return <ResearchList key={runtime.generation} runtime={runtime} catalog={state.publications} />;
}
