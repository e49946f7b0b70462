// The current window, through the shell's own window commands (all granted
// to the window "main"). Every call goes through the desktop adapter.

import { invoke, listen } from "./desktop";

// The shell's event for a change of the window's inner size.
export const RESIZED_EVENT = "kestrova://resize";

export const currentWindow = {
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  minimize: () => invoke<void>("plugin:window|minimize"),
  toggleMaximize: () => invoke<void>("plugin:window|toggle_maximize"),
  close: () => invoke<void>("plugin:window|close"),
  onResized: (handler: () => void) => listen(RESIZED_EVENT, handler),
};
