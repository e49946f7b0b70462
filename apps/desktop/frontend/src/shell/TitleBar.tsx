// The drawn title bar: a drag region over all free width (the shell moves the
// window on a press and toggles maximise on a double click) and the window
// buttons at the right end.

import type { ReactNode } from "react";
import { WindowControls } from "../common/WindowControls";

export function TitleBar({ children }: { children?: ReactNode }) {
  return (
    <header className="desktop-titlebar">
      {children}
      <div className="titlebar-drag" data-kestrova-drag-region="" />
      <WindowControls />
    </header>
  );
}
