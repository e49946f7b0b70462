// The boot sequence: apply the appearance, paint the start-up screen, show
// the window, then load the main application while the desktop finishes its
// own start-up, and hand the root over to it.

import { flushSync } from "react-dom";
import type { Root } from "react-dom/client";
import { hasDesktop, invoke } from "../common/desktop";
import { applyAppearance, storedAppearance } from "../common/appearance";
import { BUILT_IN_FONTS } from "../common/fonts";
import { StartupShell, type StartupSignOut } from "./StartupShell";

export const OPEN_FAILED = "无法打开应用，请重试。";
export const SHOW_FAILED = "无法显示应用窗口。";
export const WINDOW_SHOWN_MARK = "startup-window-shown";

export interface MainModule {
  startApplication(root: Root): Promise<void>;
  // The sign-out offered beside "重试" when the start fails for a signed-in profile.
  failedStartSignOut?(): StartupSignOut | undefined;
}

export interface BootOptions {
  loadMain: () => Promise<MainModule>;
  reload?: () => void;
}

// A web view whose window is still hidden (the page's visibility "hidden")
// may paint nothing and run no animation frame until the window is shown;
// there the wait for a frame ends after FRAME_WAIT_MS, so that the window is
// shown at all. A visible page always waits for the frame itself.
export const FRAME_WAIT_MS = 100;
const nextFrame = () =>
  new Promise<void>((resolve) => {
    const timer = document.visibilityState === "hidden" ? setTimeout(resolve, FRAME_WAIT_MS) : undefined;
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });

// The text shown for a failure: the failure itself when it is a text.
export function failureText(failure: unknown): string {
  return typeof failure === "string" && failure !== "" ? failure : OPEN_FAILED;
}

export async function boot(root: Root, { loadMain, reload = () => location.reload() }: BootOptions): Promise<void> {
  // The whole record before the first paint, with the built-in font list
  // until the main application has the installed families.
  applyAppearance(document.documentElement, await storedAppearance(), BUILT_IN_FONTS);
  flushSync(() => root.render(<StartupShell />));

  const retry = () => {
    if (!hasDesktop) {
      reload();
      return;
    }
    invoke("startup_restart").catch(() => reload());
  };
  const fail = (text: string, signOut?: StartupSignOut) =>
    root.render(<StartupShell error={text} retry={retry} signOut={signOut} />);

  // Two frames: the start-up screen has been painted at least once.
  await nextFrame();
  await nextFrame();
  if (hasDesktop) {
    try {
      await invoke("appearance_ready");
    } catch {
      fail(SHOW_FAILED);
      return;
    }
  }
  performance.mark(WINDOW_SHOWN_MARK);

  let main: MainModule | undefined;
  try {
    [main] = await Promise.all([loadMain(), hasDesktop ? invoke("startup_wait") : Promise.resolve()]);
    await main.startApplication(root);
  } catch (failure) {
    fail(failureText(failure), main?.failedStartSignOut?.());
  }
}
