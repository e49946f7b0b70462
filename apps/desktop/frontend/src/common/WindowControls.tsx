// The drawn window buttons: minimise, maximise or restore, close. Used by the
// start-up screen and by the main application's title bar. Outside the shell
// they read nothing and do nothing.

import { useEffect, useRef, useState } from "react";
import { hasDesktop } from "./desktop";
import { currentWindow } from "./window";

export const WINDOW_OPERATION_FAILED = "窗口操作失败，请重试。";

const iconProps = {
  width: 16,
  height: 16,
  viewBox: "0 0 24 24",
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.5,
  "aria-hidden": true,
} as const;

function MinimizeIcon() {
  return (
    <svg {...iconProps}>
      <path d="M5 12h14" />
    </svg>
  );
}

function MaximizeIcon() {
  return (
    <svg {...iconProps}>
      <rect x="5.5" y="5.5" width="13" height="13" />
    </svg>
  );
}

function RestoreIcon() {
  return (
    <svg {...iconProps}>
      <rect x="5.5" y="8.5" width="10" height="10" />
      <path d="M8.5 8.5v-3h10v10h-3" />
    </svg>
  );
}

function CloseIcon() {
  return (
    <svg {...iconProps}>
      <path d="M6 6l12 12M18 6L6 18" />
    </svg>
  );
}

export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  const [failed, setFailed] = useState(false);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    if (!hasDesktop) {
      return () => {
        mounted.current = false;
      };
    }
    const read = () => {
      currentWindow.isMaximized().then(
        (value) => {
          if (mounted.current) setMaximized(value === true);
        },
        () => {},
      );
    };
    read();
    let stop: (() => void) | null = null;
    currentWindow.onResized(read).then(
      (unlisten) => {
        // A subscription that completes after unmount ends at once.
        if (mounted.current) stop = unlisten;
        else unlisten();
      },
      () => {},
    );
    return () => {
      mounted.current = false;
      stop?.();
    };
  }, []);

  const run = (operation: () => Promise<void>) => {
    if (!hasDesktop) return;
    operation().then(
      () => {
        if (mounted.current) setFailed(false);
      },
      () => {
        if (mounted.current) setFailed(true);
      },
    );
  };

  const maximizeLabel = maximized ? "还原窗口" : "最大化窗口";
  return (
    <div className="window-buttons">
      {failed && (
        <span className="window-buttons-error" role="alert">
          {WINDOW_OPERATION_FAILED}
        </span>
      )}
      <button type="button" className="window-button" aria-label="最小化窗口" title="最小化窗口"
        onClick={() => run(currentWindow.minimize)}>
        <MinimizeIcon />
      </button>
      <button type="button" className="window-button" aria-label={maximizeLabel} title={maximizeLabel}
        onClick={() => run(currentWindow.toggleMaximize)}>
        {maximized ? <RestoreIcon /> : <MaximizeIcon />}
      </button>
      <button type="button" className="window-button window-button-close" aria-label="关闭窗口" title="关闭窗口"
        onClick={() => run(currentWindow.close)}>
        <CloseIcon />
      </button>
    </div>
  );
}
