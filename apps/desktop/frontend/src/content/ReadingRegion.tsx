// The reading region of a reply: focusable, with its own context menu
// ("复制", "全选", "引用选中文字"), Ctrl+A for the whole reply, exact copies
// out of code blocks, and the floating quote button near a settled
// selection. What quoting does is the caller's (`quote`).

import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../common/commands";
import { ActionMenu } from "../links/ActionMenu";
import type { MenuEntry } from "../links/linkActions";
import { copyText } from "../common/clipboard";

export const QUOTE_LABEL = "引用选中文字";
export const SELECTION_SETTLE_MS = 300;

export interface ReadingRegionProps {
  children: ReactNode;
  // Sends the selected text to the composer; absent while quoting is not possible.
  quote?: (text: string) => Promise<void> | void;
  label?: string;
}

// The selection when it lies inside `region`, else null.
function selectionIn(region: HTMLElement | null): { selection: Selection; range: Range } | null {
  const selection = document.getSelection();
  if (region === null || selection === null || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  if (!region.contains(range.commonAncestorContainer)) return null;
  return { selection, range };
}

// The text a copy takes: within one code block the code's own text, else the
// selection's text.
export function copiedText(selection: Selection, range: Range): string {
  const start = range.startContainer instanceof Element ? range.startContainer : range.startContainer.parentElement;
  const block = start?.closest("pre");
  if (block && block.contains(range.endContainer)) return range.toString();
  return selection.toString();
}

interface Place {
  left: number;
  top: number;
}

export function quoteButtonPlace(rect: { left: number; top: number; bottom: number }, width: number, height: number): Place {
  const left = Math.max(8, Math.min(rect.left, width - 180));
  const wanted = rect.top > 48 ? rect.top - 40 : rect.bottom + 8;
  return { left, top: Math.max(8, Math.min(wanted, height - 48)) };
}

export function ReadingRegion({ children, quote, label = "回复内容" }: ReadingRegionProps) {
  const region = useRef<HTMLDivElement>(null);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number; text: string } | null>(null);
  const [button, setButton] = useState<Place | null>(null);
  const [failure, setFailure] = useState("");
  const dragging = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const quoteRef = useRef(quote);
  quoteRef.current = quote;

  useEffect(() => {
    const settle = () => {
      clearTimeout(timer.current);
      setButton(null);
      timer.current = setTimeout(() => {
        const element = region.current;
        const found = selectionIn(element);
        if (!found || dragging.current || !quoteRef.current) return;
        if (!element?.contains(document.activeElement)) return;
        if (found.selection.toString().trim() === "") return;
        setButton(quoteButtonPlace(found.range.getBoundingClientRect(), window.innerWidth, window.innerHeight));
      }, SELECTION_SETTLE_MS);
    };
    const hide = () => setButton(null);
    const onPointer = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(".content-quote-button")) hide();
    };
    const onUp = () => {
      if (!dragging.current) return;
      dragging.current = false;
      settle();
    };
    document.addEventListener("selectionchange", settle);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("pointerup", onUp, true);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    return () => {
      clearTimeout(timer.current);
      document.removeEventListener("selectionchange", settle);
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("pointerup", onUp, true);
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
    };
  }, []);

  const selectedText = () => {
    const found = selectionIn(region.current);
    return found ? copiedText(found.selection, found.range) : "";
  };
  const selectAll = () => {
    const element = region.current;
    const selection = document.getSelection();
    if (!element || !selection) return;
    const range = document.createRange();
    range.selectNodeContents(element);
    selection.removeAllRanges();
    selection.addRange(range);
  };
  const runQuote = async (text: string) => {
    setButton(null);
    setFailure("");
    try {
      await quoteRef.current?.(text);
    } catch (error) {
      setFailure(errorText(error) || "引用失败");
    }
  };
  const copy = async (text: string) => {
    setFailure("");
    try {
      await copyText(text);
    } catch (error) {
      setFailure(`复制失败：${errorText(error)}`);
    }
  };

  // The entries for the selection as it was when the menu opened.
  const menu = (text: string): MenuEntry[] => {
    const none = text === "" ? "未选中文字" : undefined;
    const entries: MenuEntry[] = [
      { label: "复制", shortcut: "Ctrl+C", run: () => copy(text), disabledReason: none },
      { label: "全选", shortcut: "Ctrl+A", run: async () => selectAll() },
    ];
    entries.push({
      label: QUOTE_LABEL, run: () => runQuote(text),
      disabledReason: text.trim() === "" ? "未选中文字" : quote ? undefined : "当前无法引用",
    });
    return entries;
  };

  return (
    <div className="content-reading">
      <div ref={region} className="content-reading-region" tabIndex={0} role="region" aria-label={label}
        onPointerDown={(event) => {
          if (event.button === 0) dragging.current = true;
        }}
        onKeyDown={(event) => {
          if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "a") {
            event.preventDefault();
            selectAll();
          } else if (event.key === "Escape") {
            setButton(null);
          }
        }}
        onCopy={(event) => {
          const text = selectedText();
          if (text === "") return;
          event.preventDefault();
          event.clipboardData.setData("text/plain", text);
        }}
        onContextMenu={(event) => {
          if (event.target instanceof Element && event.target.closest(".link-element")) return;
          event.preventDefault();
          setMenuAt({ x: event.clientX, y: event.clientY, text: selectedText() });
        }}>
        {children}
      </div>
      {failure ? <p className="content-reading-error" role="alert">{failure}</p> : null}
      {button && quote ? (
        <button type="button" className="content-quote-button" style={{ left: button.left, top: button.top }}
          onPointerDown={(event) => event.preventDefault()} onClick={() => void runQuote(selectedText())}>
          {QUOTE_LABEL}
        </button>
      ) : null}
      {menuAt ? <ActionMenu label="回复操作" at={menuAt} entries={menu(menuAt.text)} onClose={() => setMenuAt(null)} /> : null}
    </div>
  );
}
