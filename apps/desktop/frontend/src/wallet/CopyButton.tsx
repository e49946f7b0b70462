// The copy button of an order number: "复制{label}", then "已复制{label}"
// with a check mark for 2000 ms; a failure is an error notice.

import { useEffect, useRef, useState } from "react";
import { copyText } from "../common/clipboard";
import { Icon } from "../common/icons";
import { operationNotices } from "../common/notices";

export const COPIED_MS = 2000;
export const COPY_NOTICE = "copy-order-number";

export function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await copyText(text);
      operationNotices.dismiss(COPY_NOTICE);
      clearTimeout(timer.current);
      setCopied(true);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      operationNotices.error(COPY_NOTICE, `${label}复制失败，请重试`);
    }
  };
  const name = copied ? `已复制${label}` : `复制${label}`;
  return (
    <button type="button" className="icon-button copy-button" aria-label={name} title={name} onClick={() => void copy()}>
      <Icon name={copied ? "check" : "copy"} size={14} />
    </button>
  );
}
