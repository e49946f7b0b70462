// A code block of a reply: a toolbar with the language, the wrap toggle and
// copy, then the code, highlighted when its language has a grammar.

import { useEffect, useMemo, useRef, useState } from "react";
import { operationNotices } from "../common/notices";
import { copyText } from "../common/clipboard";
import { setCodeWrap, useCodeWrap } from "./codeWrap";
import { lazyModule, useLazyModule } from "../common/lazyModule";
import { codeLanguage } from "./languages";

// The grammars come with the first code block.
export const highlightModule = lazyModule(() => import("./highlight"));

export const COPY_NOTICE = "copy-content";
export const COPY_FAILED = "复制失败，请重试";
export const COPIED_MS = 2000;

export function useCopyButton(text: string) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await copyText(text);
      operationNotices.dismiss(COPY_NOTICE);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      operationNotices.error(COPY_NOTICE, COPY_FAILED);
    }
  };
  return { copied, copy };
}

export interface CodeBlockProps {
  language: string | null;
  code: string;
}

export function CodeBlock({ language, code }: CodeBlockProps) {
  const wrap = useCodeWrap();
  const { label } = codeLanguage(language);
  const highlighter = useLazyModule(highlightModule);
  const highlighted = useMemo(() => highlighter?.highlightCode(code, language) ?? null, [highlighter, code, language]);
  const { copied, copy } = useCopyButton(code);
  return (
    <div className="content-code" data-language={(language ?? "").toLowerCase() || "text"}>
      <div className="content-code-toolbar">
        <span className="content-code-label">{label}</span>
        <button type="button" className="content-code-action" aria-pressed={wrap} onClick={() => setCodeWrap(!wrap)}>
          {wrap ? "禁用自动换行" : "启用自动换行"}
        </button>
        <button type="button" className="content-code-action" onClick={() => void copy()}>{copied ? "已复制" : "复制代码"}</button>
      </div>
      <pre className="content-code-body" data-wrap={wrap ? "true" : "false"} tabIndex={0}>
        <code className={highlighted === null ? "content-code-plain" : "hljs"} data-highlighted={highlighted === null ? undefined : "true"}>
          {highlighted ?? code}
        </code>
      </pre>
    </div>
  );
}
