// The main application module. It starts the command layer (the profile and
// its interface state) before anything is drawn, then draws the main frame
// with the notice area under the storage guard. The workspace screens are not
// part of this build yet: the frame shows the drawn title bar and says so.

import type { Root } from "react-dom/client";
import { startCommandLayer } from "../common/commands";
import { NoticeArea } from "../common/notices";
import { applyDesktopTheme } from "./appearance";
import { holdCloseForInterfaceState, installStorageNotice, refuseFileDrops } from "./storageGuard";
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

// Rejects with the failure's text when the profile or its interface state
// cannot be read: the boot shows it on the start-up screen with "重试".
export async function startApplication(root: Root): Promise<void> {
  installStorageNotice();
  refuseFileDrops();
  await startCommandLayer();
  await holdCloseForInterfaceState();
  await applyDesktopTheme(document.documentElement);
  root.render(
    <>
      <MainFrame />
      <NoticeArea />
    </>,
  );
  await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
}
