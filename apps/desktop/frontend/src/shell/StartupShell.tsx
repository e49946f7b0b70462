// The start-up screen: the drawn title bar over a body on the canvas colour
// that shows the loading mark, or a failure with an optional retry and, for a
// signed-in profile, its sign-out: a profile whose own reads fail at every
// start is left for the guest's start, so the window always has a way out.

import { useState } from "react";
import { BrandLoading } from "../common/BrandLoading";
import { TitleBar } from "./TitleBar";
import "./StartupShell.css";

export const STARTUP_LABEL = "正在打开 Kestrova";
export const SIGN_OUT_LABEL = "退出登录";
export const SIGNING_OUT_LABEL = "正在退出登录…";

// Signs out; answers "" once signed out (the page starts again as the
// guest), otherwise the text of the failure.
export type StartupSignOut = () => Promise<string>;

function FailureActions({ retry, signOut }: { retry?: () => void; signOut?: StartupSignOut }) {
  const [leaving, setLeaving] = useState(false);
  const [failure, setFailure] = useState("");
  const leave = async () => {
    if (!signOut || leaving) return;
    setLeaving(true);
    setFailure("");
    const text = await signOut();
    setFailure(text);
    if (text !== "") setLeaving(false);
  };
  if (!retry && !signOut) return null;
  return (
    <>
      <div className="startup-actions">
        {retry && (
          <button type="button" className="button-primary" onClick={retry} disabled={leaving}>
            重试
          </button>
        )}
        {signOut && (
          <button type="button" className="startup-sign-out" onClick={() => void leave()} disabled={leaving}>
            {leaving ? SIGNING_OUT_LABEL : SIGN_OUT_LABEL}
          </button>
        )}
      </div>
      {failure !== "" && (
        <p className="startup-error startup-sign-out-error" role="alert">
          {failure}
        </p>
      )}
    </>
  );
}

export function StartupShell({ error = "", retry, signOut }: { error?: string; retry?: () => void; signOut?: StartupSignOut }) {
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
            <FailureActions retry={retry} signOut={signOut} />
          </div>
        )}
      </main>
    </div>
  );
}
