// "用户手册" at the foot of the sidebar: opens the online user manual in the
// browser; when the browser cannot be opened it turns into a button that
// copies the address.

import { useState } from "react";
import { call } from "../common/commands";
import { operationNotices } from "../common/notices";
import { copyText } from "../common/clipboard";

// The manual's address is a build setting (VITE_KESTROVA_MANUAL_URL).
export const USER_MANUAL_URL: string = import.meta.env.VITE_KESTROVA_MANUAL_URL || "https://kestrova.com/manual/";
export const MANUAL_NOTICE = "manual-link";

export function ManualButton({ url = USER_MANUAL_URL }: { url?: string }) {
  const [copyInstead, setCopyInstead] = useState(false);
  const openManual = async () => {
    try {
      await call("link_open_web", { url });
      operationNotices.dismiss(MANUAL_NOTICE);
    } catch {
      operationNotices.error(MANUAL_NOTICE, "无法打开浏览器，可复制手册链接后打开。");
      setCopyInstead(true);
    }
  };
  const copy = async () => {
    try {
      await copyText(url);
      operationNotices.success(MANUAL_NOTICE, "手册链接已复制");
    } catch {
      operationNotices.error(MANUAL_NOTICE, `请在浏览器打开 ${url}`);
    }
  };
  return copyInstead ? (
    <button type="button" className="sidebar-entry" onClick={() => void copy()}>复制用户手册链接</button>
  ) : (
    <button type="button" className="sidebar-entry" onClick={() => void openManual()}>用户手册</button>
  );
}
