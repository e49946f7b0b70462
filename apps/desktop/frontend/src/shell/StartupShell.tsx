// The start-up screen: the drawn title bar over a body on the canvas colour
// that shows the loading mark, or a failure with an optional retry.

import { BrandLoading } from "../common/BrandLoading";
import { TitleBar } from "./TitleBar";
import "./StartupShell.css";

export const STARTUP_LABEL = "正在打开 Kestrova";

export function StartupShell({ error = "", retry }: { error?: string; retry?: () => void }) {
  return (
    <div className="desktop-frame startup-shell">
      <TitleBar />
      <main className="startup-body" aria-label={STARTUP_LABEL}>
        {error === "" ? (
          <BrandLoading label={STARTUP_LABEL} startup />
        ) : (
          <div className="startup-failure">
            <p className="startup-error" role="alert">
              {error}
            </p>
            {retry && (
              <button type="button" className="button-primary" onClick={retry}>
                重试
              </button>
            )}
          </div>
        )}
      </main>
    </div>
  );
}
