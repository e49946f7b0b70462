// Text to the system clipboard. In the window shell through the shell's own
// clipboard command: the web view grants its clipboard only during a user's
// gesture, which a copy that first reads from the desktop has outlived.
// Outside the shell (the development preview) through the web view.

import { hasDesktop, invoke } from "./desktop";

export const CLIPBOARD_UNAVAILABLE = "剪贴板不可用";

export async function copyText(text: string): Promise<void> {
  if (hasDesktop) {
    await invoke("plugin:clipboard-manager|write_text", { text });
    return;
  }
  if (!navigator.clipboard?.writeText) throw CLIPBOARD_UNAVAILABLE;
  await navigator.clipboard.writeText(text);
}
