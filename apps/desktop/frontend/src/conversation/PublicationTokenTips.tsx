// The publication tokens of the composer's editor: hovering one shows a
// tooltip with its title and summary (a missing summary read once per
// token) until the pointer leaves it or the token leaves the editor, and a
// click, or Enter or Space on the selected token, opens it (the
// deleted-content dialog for a deleted one).

import { useEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { NodeSelection } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import type { PublicationReference } from "../editor/tokens";
import { openPublication, publicationSummary, READING_SUMMARY, SUMMARY_FAILED } from "../links/publications";

interface Tip {
  left: number;
  top: number;
  title: string;
  summary: string;
}

const TOKEN = ".composer-token-publication";

interface TokenNode {
  reference: PublicationReference;
  title: string;
  summary: string | null;
}

function tokenAt(view: EditorView, element: Element): TokenNode | null {
  let position: number;
  try {
    position = view.posAtDOM(element, 0);
  } catch {
    return null;
  }
  for (const at of [position, position - 1]) {
    const node = at >= 0 ? view.state.doc.nodeAt(at) : null;
    if (node?.type.name === "publication" && node.attrs.reference) {
      return { reference: node.attrs.reference, title: node.attrs.title, summary: node.attrs.summary ?? null };
    }
  }
  return null;
}

export function PublicationTokenTips({ view }: { view: RefObject<EditorView | null> }) {
  const [tip, setTip] = useState<Tip | null>(null);
  const shownRef = useRef<Element | null>(null);
  useEffect(() => {
    const dom = view.current?.dom;
    if (!dom) return;
    const shownNow = () => shownRef.current;
    const show = (element: Element) => {
      const current = view.current;
      const token = current ? tokenAt(current, element) : null;
      if (token === null) return;
      shownRef.current = element;
      const box = element.getBoundingClientRect();
      const place = { left: Math.max(8, box.left), top: Math.max(8, box.top - 8) };
      const known = token.summary && token.summary.trim() !== "" ? token.summary : null;
      setTip({ ...place, title: token.title, summary: known ?? READING_SUMMARY });
      if (known !== null) return;
      publicationSummary(token.reference).then(
        (summary) => shownNow() === element && setTip((before) => (before ? { ...before, summary } : before)),
        () => shownNow() === element && setTip((before) => (before ? { ...before, summary: SUMMARY_FAILED } : before)),
      );
    };
    const over = (event: Event) => {
      const element = event.target instanceof Element ? event.target.closest(TOKEN) : null;
      if (element && element !== shownNow()) show(element);
      if (!element && shownNow()) {
        shownRef.current = null;
        setTip(null);
      }
    };
    const leave = () => {
      shownRef.current = null;
      setTip(null);
    };
    const click = (event: MouseEvent) => {
      const element = event.target instanceof Element ? event.target.closest(TOKEN) : null;
      const current = view.current;
      const token = element && current ? tokenAt(current, element) : null;
      if (token) void openPublication(token.reference, token.title);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      const current = view.current;
      const selection = current?.state.selection;
      if (!(selection instanceof NodeSelection) || selection.node.type.name !== "publication") return;
      event.preventDefault();
      event.stopPropagation();
      void openPublication(selection.node.attrs.reference, selection.node.attrs.title);
    };
    // A token taken out of the editor (the message sent, the text cut or
    // undone) takes its tooltip along: the pointer that rests where it was
    // may get no event until it moves.
    const gone = new MutationObserver(() => {
      if (shownNow() !== null && !dom.contains(shownNow())) leave();
    });
    gone.observe(dom, { childList: true, subtree: true });
    dom.addEventListener("pointerover", over);
    dom.addEventListener("pointerleave", leave);
    dom.addEventListener("click", click);
    dom.addEventListener("keydown", key, true);
    return () => {
      gone.disconnect();
      dom.removeEventListener("pointerover", over);
      dom.removeEventListener("pointerleave", leave);
      dom.removeEventListener("click", click);
      dom.removeEventListener("keydown", key, true);
    };
  });
  if (tip === null) return null;
  return createPortal(
    <div className="tooltip composer-publication-tip" role="tooltip" style={{ left: tip.left, top: tip.top, transform: "translateY(-100%)" }}>
      <strong>{tip.title}</strong>
      <span>{tip.summary}</span>
    </div>,
    document.body,
  );
}
