// The notice above the composer while the execution environment is not
// ready: a busy line while it is being checked, else an alert with the
// environment's message (or the last re-check's failure) and "重新检查".

import { useState } from "react";
import { call, errorText } from "../common/commands";
import { Spinner } from "../common/elements";
import { ENVIRONMENT_CHECKING, ENVIRONMENT_UNAVAILABLE } from "../editor/composerRules";
import "./filetab.css";

export interface EnvironmentState {
  status: string;
  message: string;
}

export function EnvironmentNotice({ environment }: { environment: EnvironmentState | null | undefined }) {
  const [checking, setChecking] = useState(false);
  const [failure, setFailure] = useState("");
  if (!environment || environment.status === "ready" || environment.status === "disabled") return null;
  const recheck = async () => {
    setChecking(true);
    setFailure("");
    try {
      await call("check_environment");
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setChecking(false);
    }
  };
  if (environment.status === "checking" || checking) {
    return (
      <div className="environment-notice" role="status" aria-busy="true">
        <Spinner />
        <div>
          <p className="environment-title">{ENVIRONMENT_CHECKING}</p>
          <p>你可以先写草稿，检查通过后即可发送。</p>
        </div>
      </div>
    );
  }
  return (
    <div className="environment-notice unavailable" role="alert">
      <div>
        <p className="environment-title">{ENVIRONMENT_UNAVAILABLE}</p>
        <p>{failure !== "" ? failure : environment.message}</p>
      </div>
      <button type="button" onClick={() => void recheck()}>重新检查</button>
    </div>
  );
}
