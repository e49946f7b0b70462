// The terminal tabs' view, registered with the workspace by the research
// screen: its code (the terminal emulator) is fetched when the first
// terminal tab shows, with "正在打开终端…" meanwhile.

import { lazy, Suspense } from "react";
import { LoadingIndicator } from "../common/elements";
import { registerContentView, type ContentViewProps } from "../workspace/contentViews";
import type { TerminalContent } from "../workspace/layout";

export const OPENING_TERMINAL = "正在打开终端…";

const TerminalView = lazy(() => import("./TerminalView"));

function TerminalTab(props: ContentViewProps<TerminalContent>) {
  return (
    <Suspense fallback={<div className="tab-loading"><LoadingIndicator label={OPENING_TERMINAL} /></div>}>
      <TerminalView {...props} />
    </Suspense>
  );
}

export const registerTerminalView = () => registerContentView("terminal", TerminalTab);
