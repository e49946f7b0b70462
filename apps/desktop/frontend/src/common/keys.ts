// Whether a key press is the Tab key. On X11 Shift with Tab is the key symbol
// ISO_Left_Tab, which the web view reports with the key "Unidentified" (other
// engines say "ISO_Left_Tab" or "Tab"); its code stays "Tab".
export const isTab = (event: { key: string; code?: string }) => event.key === "Tab" || event.code === "Tab";
