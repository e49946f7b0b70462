// The selection region around a report's body: copying its text (a code
// listing's raw text), Ctrl+A limited to the region, its own menu (复制,
// 全选, 引用选中文字) with the selection frozen while it is open, and the
// floating "引用选中文字" button beside a fresh selection.

import { useEffect, useRef, useState, type ReactNode } from "react";

export const QUOTE_DELAY_MS = 300;
export const QUOTE_LABEL = "引用选中文字";

interface Chosen {
  text: string;
  locator: string;
  range: Range;
}

const skipped = (target: EventTarget | null, selector: string) => target instanceof Element && target.closest(selector) !== null;

// The region's selection: its text and the section its start lies in, or
// null when it does not start and end inside the region.
export function regionSelection(region: HTMLElement): Chosen | null {
  const selection = window.getSelection();
  if (selection === null || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  if (!region.contains(range.startContainer) || !region.contains(range.endContainer)) return null;
  const element = (node: Node) => (node instanceof Element ? node : node.parentElement);
  const startElement = element(range.startContainer);
  const listing = startElement?.closest("[data-listing]") ?? element(range.endContainer)?.closest("[data-listing]") ??
    Array.from(region.querySelectorAll("[data-listing]")).find((candidate) => range.intersectsNode(candidate)) ?? null;
  const text = listing !== null && region.contains(listing) ? listing.textContent ?? "" : selection.toString();
  const section = startElement?.closest("section[id]");
  return { text, locator: section && region.contains(section) ? section.id : "body", range: range.cloneRange() };
}

function restore(range: Range) {
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

export function SelectionRegion({ children, onQuote }: { children: ReactNode; onQuote(text: string, locator: string): void }) {
  const region = useRef<HTMLDivElement>(null);
  const [floating, setFloating] = useState<{ x: number; y: number; chosen: Chosen } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; chosen: Chosen | null } | null>(null);
  const [copyError, setCopyError] = useState("");
  const primary = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const menuOpen = useRef(false);
  menuOpen.current = menu !== null;

  // A fresh selection offers the floating button 300 ms later.
  useEffect(() => {
    const evaluate = () => {
      clearTimeout(timer.current);
      setFloating(null);
      const element = region.current;
      if (element === null || menuOpen.current || primary.current) return;
      if (!element.contains(document.activeElement)) return;
      const chosen = regionSelection(element);
      if (chosen === null || chosen.text.trim() === "") return;
      timer.current = setTimeout(() => {
        const box = chosen.range.getClientRects()[0] ?? chosen.range.getBoundingClientRect();
        const x = Math.max(8, Math.min(box.left, window.innerWidth - 180));
        const y = Math.max(8, Math.min(box.top > 48 ? box.top - 40 : box.bottom + 8, window.innerHeight - 48));
        setFloating({ x, y, chosen });
      }, QUOTE_DELAY_MS);
    };
    const hide = () => {
      clearTimeout(timer.current);
      setFloating(null);
    };
    // A press on the floating button or the menu is theirs: it neither
    // hides them nor, on its release, takes the selection anew (which would
    // take the button away before its click).
    const own = (event: Event) => skipped(event.target, ".research-quote-float, .research-menu");
    const down = (event: PointerEvent | MouseEvent) => {
      if (own(event)) return;
      if (event.button === 0) primary.current = true;
      hide();
    };
    const up = (event: MouseEvent) => {
      if (event.button !== 0 || own(event)) return;
      primary.current = false;
      evaluate();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        hide();
        setMenu(null);
      }
    };
    document.addEventListener("selectionchange", evaluate);
    document.addEventListener("mousedown", down, true);
    document.addEventListener("mouseup", up, true);
    document.addEventListener("keydown", key);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    return () => {
      clearTimeout(timer.current);
      document.removeEventListener("selectionchange", evaluate);
      document.removeEventListener("mousedown", down, true);
      document.removeEventListener("mouseup", up, true);
      document.removeEventListener("keydown", key);
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
    };
  }, []);

  const quote = (chosen: Chosen | null) => {
    setFloating(null);
    setMenu(null);
    if (chosen !== null && chosen.text.trim() !== "") onQuote(chosen.text, chosen.locator);
  };

  const copy = async (chosen: Chosen | null) => {
    setMenu(null);
    if (chosen === null) return;
    restore(chosen.range);
    setCopyError("");
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch {
      copied = false;
    }
    if (copied) return;
    try {
      await navigator.clipboard.writeText(chosen.text);
    } catch (error) {
      setCopyError(`复制失败：${error instanceof Error ? error.message : String(error)}`);
    }
  };

  const closeMenu = (chosen: Chosen | null) => {
    setMenu(null);
    if (chosen !== null) restore(chosen.range);
  };

  return (
    <div ref={region} className="research-selection" tabIndex={0}
      onMouseDown={(event) => {
        if (!skipped(event.target, "input, button, a, select, textarea")) region.current?.focus({ preventScroll: true });
      }}
      onKeyDown={(event) => {
        if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "a" &&
          !skipped(event.target, "input, textarea")) {
          event.preventDefault();
          window.getSelection()?.selectAllChildren(region.current!);
        }
      }}
      onCopy={(event) => {
        const chosen = regionSelection(region.current!);
        if (chosen === null) return;
        event.preventDefault();
        event.clipboardData.setData("text/plain", chosen.text);
      }}
      onContextMenu={(event) => {
        if (skipped(event.target, "input, textarea")) return;
        event.preventDefault();
        setFloating(null);
        setMenu({ x: event.clientX, y: event.clientY, chosen: regionSelection(region.current!) });
      }}>
      {children}
      {copyError !== "" ? <p role="alert" className="research-alert">{copyError}</p> : null}
      {floating !== null ? (
        <button type="button" className="research-quote-float" style={{ left: floating.x, top: floating.y }}
          onMouseDown={(event) => event.preventDefault()} onClick={() => quote(floating.chosen)}>{QUOTE_LABEL}</button>
      ) : null}
      {menu !== null ? (
        <>
          <div className="research-menu-backdrop" onMouseDown={(event) => {
            event.preventDefault();
            setMenu(null);
          }} />
          <div role="menu" className="research-menu" style={{ left: menu.x, top: menu.y }}
            onKeyDown={(event) => event.key === "Escape" && closeMenu(menu.chosen)}>
            <button type="button" role="menuitem" disabled={menu.chosen === null} onClick={() => void copy(menu.chosen)}>
              复制<kbd>Ctrl+C</kbd>
            </button>
            <button type="button" role="menuitem" onClick={() => {
              setMenu(null);
              window.getSelection()?.selectAllChildren(region.current!);
            }}>全选<kbd>Ctrl+A</kbd></button>
            <hr role="separator" />
            <button type="button" role="menuitem" disabled={menu.chosen === null || menu.chosen.text.trim() === ""}
              onClick={() => quote(menu.chosen)}>{QUOTE_LABEL}</button>
          </div>
        </>
      ) : null}
    </div>
  );
}
