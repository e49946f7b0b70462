// The main application module. The workspace screens are not part of this
// build yet: the frame shows the drawn title bar and says so.

import type { Root } from "react-dom/client";
import { TitleBar } from "./TitleBar";
import wordmark from "./wordmark.svg";
import "./startApplication.css";

export const WORKSPACE_NOT_READY = "工作区界面尚未就绪。";

function MainFrame() {
  return (
    <div className="desktop-frame app-frame" data-app="main">
      <TitleBar>
        <img className="app-wordmark" src={wordmark} alt="Kestrova" height={16} />
      </TitleBar>
      <main className="app-body">
        <p className="app-notice">{WORKSPACE_NOT_READY}</p>
      </main>
    </div>
  );
}

export async function startApplication(root: Root): Promise<void> {
  root.render(<MainFrame />);
  await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
}
