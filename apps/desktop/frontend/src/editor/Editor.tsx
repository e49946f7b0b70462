// The composer's text box: a rich-text editor view over the composer's
// document, kept in step with the draft text, storing its document after
// every change.

import { useEffect, useRef } from "react";
import { Slice, type Node as PMNode } from "prosemirror-model";
import { Selection } from "prosemirror-state";
import { EditorView } from "prosemirror-view";
import { profileLocalStorage } from "../common/commands";
import { documentText, normaliseDocument, referenceTokens } from "./document";
import type { ReferenceToken } from "./tokens";
import { referenceText, skillText, publicationText } from "./tokens";
import {
  DOCUMENT_NOT_SAVED, editorState, emptyDocument, insertReadText, openingDocument, PREDICTIONS_ACCEPTED_KEY, predictionKey, storeDocument,
  type EditorHooks,
} from "./editor";
import type { SendShortcut } from "./composerRules";

export interface EditorProps {
  draftKey: string;
  text: string;
  plain: boolean;
  readOnly: boolean;
  label: string;
  placeholder: string;
  shortcut: SendShortcut;
  canSend: boolean;
  prediction: string | null;
  // The text of the draft `key` after a change: the view's own key, also
  // when its last change is read as it goes for another key's.
  onText: (text: string, key: string) => void;
  // The document's reference tokens, whenever the document is built or changes.
  onReferences?: (references: ReferenceToken[]) => void;
  onSend: () => void;
  // An Enter that would send while the composer cannot.
  onRefused?: () => void;
  onAcceptPrediction: () => void;
  onStorageError: (text: string) => void;
  onFocus?: () => void;
  onComposing?: (composing: boolean) => void;
  editorRef?: (view: EditorView | null) => void;
  // The attachments take files and long text first (true when taken).
  pasteAttachments?: (event: ClipboardEvent) => boolean;
  // Ctrl+V: the attachments look for files copied in the file manager.
  clipboardFiles?: () => void;
  // The completion popup takes its keys before the editor (true when taken).
  popupKey?: (event: KeyboardEvent) => boolean;
  // After every change of the editor's state (document or selection).
  onViewUpdate?: (view: EditorView) => void;
}

const leafText = (node: PMNode) => {
  if (node.type.name === "reference") return referenceText(node.attrs as never);
  if (node.type.name === "skill") return skillText(node.attrs as never);
  if (node.type.name === "publication") return publicationText(node.attrs as never);
  if (node.type.name === "hard_break") return "\n";
  return "";
};

// Reads into the document the changes of the view's DOM that it has not read
// yet. The view reads typed text once the browser has changed its DOM, but
// what it takes on losing the focus (a key's or a composition's last change)
// it reads only 20 ms later, and not at all once destroyed: a click that
// blurs the composer and switches the conversation within those 20 ms would
// lose that text from the composer and from the stored draft alike.
function readPendingInput(view: EditorView) {
  try {
    (view as unknown as { domObserver?: { forceFlush?: (always: boolean) => void } }).domObserver?.forceFlush?.(true);
  } catch {
    // A DOM that can no longer be read (taken out of the page) leaves the document as it was.
  }
}

export function Editor(props: EditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  // The text the editor last wrote or was built from.
  const ownText = useRef(props.text);
  const builtPlain = useRef(props.plain);
  // A composition as the page saw it start and end: a key event of the
  // browser may say it is not composing (a composition that no input method
  // started), and the editor then ends its own; Enter still waits for the
  // composition's end.
  const composing = useRef(false);

  const hooks: EditorHooks = {
    shortcut: () => latest.current.shortcut,
    plain: () => latest.current.plain,
    canSend: () => latest.current.canSend,
    send: () => latest.current.onSend(),
    refused: () => latest.current.onRefused?.(),
    readOnly: () => latest.current.readOnly,
    composing: () => composing.current,
    popupKey: (event) => latest.current.popupKey?.(event) ?? false,
    clipboardFiles: () => latest.current.clipboardFiles?.(),
    prediction: () => latest.current.prediction,
    acceptPrediction: () => {
      const text = latest.current.prediction;
      const current = view.current;
      if (text === null || current === null) return;
      const tr = current.state.tr.insertText(text);
      current.dispatch(tr.scrollIntoView());
      try {
        localStorage.setItem(PREDICTIONS_ACCEPTED_KEY, "true");
      } catch {
        // The hint shows again next time.
      }
      latest.current.onAcceptPrediction();
    },
  };

  const attributes = () => {
    const { label, placeholder, prediction } = latest.current;
    const attrs: Record<string, string> = { role: "textbox", "aria-label": label, "aria-multiline": "true", class: "composer-editor" };
    if (prediction !== null) {
      attrs["aria-description"] = `预测消息：${prediction}。按 Tab 键或右方向键填入。`;
      attrs["aria-autocomplete"] = "inline";
    } else {
      attrs["data-placeholder"] = placeholder;
    }
    if (view.current === null || emptyDocument(view.current.state.doc)) attrs["data-empty"] = "true";
    return attrs;
  };

  useEffect(() => {
    const { draftKey, text, plain } = latest.current;
    const doc = openingDocument(profileLocalStorage, draftKey, text, plain);
    ownText.current = text;
    builtPlain.current = plain;
    const created = new EditorView(host.current!, {
      state: editorState(doc, hooks, plain),
      editable: () => !latest.current.readOnly,
      attributes,
      dispatchTransaction(tr) {
        const current = view.current!;
        const next = current.state.apply(tr);
        current.updateState(next);
        latest.current.onViewUpdate?.(current);
        if (!tr.docChanged) return;
        const written = documentText(next.doc);
        ownText.current = written;
        if (!storeDocument(profileLocalStorage, draftKey, next.doc, written)) latest.current.onStorageError(DOCUMENT_NOT_SAVED);
        latest.current.onText(written, draftKey);
        latest.current.onReferences?.(referenceTokens(next.doc));
      },
      handlePaste(current, event, slice) {
        if (latest.current.readOnly) return true;
        const sliceDoc = slice.content;
        let tokens = false;
        sliceDoc.descendants((node) => void (["reference", "skill", "publication"].includes(node.type.name) && (tokens = true)));
        if (tokens) {
          if (!latest.current.plain) return false;
          // Plain mode: rewritten through the text form, tokens kept.
          const doc = normaliseDocument(current.state.schema.nodes.doc.create(null,
            slice.openStart > 0 ? sliceDoc : current.state.schema.nodes.paragraph.create(null, sliceDoc)), true);
          current.dispatch(current.state.tr.replaceSelection(new Slice(doc.content, 1, 1)).scrollIntoView());
          return true;
        }
        if (latest.current.readOnly) return true;
        if (latest.current.pasteAttachments?.(event)) return true;
        const text = event.clipboardData?.getData("text/plain") ?? "";
        if (text === "") return false;
        insertReadText(current, text, latest.current.plain);
        return true;
      },
      clipboardTextSerializer: (slice) => slice.content.textBetween(0, slice.content.size, "\n", leafText),
      handleDOMEvents: {
        // A click into an empty composer puts the cursor at its start.
        mousedown: (current, event) => {
          if (latest.current.readOnly || event.shiftKey || event.button !== 0 || !emptyDocument(current.state.doc)) return false;
          event.preventDefault();
          current.focus();
          current.dispatch(current.state.tr.setSelection(Selection.atStart(current.state.doc)));
          return true;
        },
        focus: () => {
          latest.current.onFocus?.();
          return false;
        },
        compositionstart: () => {
          composing.current = true;
          latest.current.onComposing?.(true);
          return false;
        },
        compositionend: () => {
          composing.current = false;
          latest.current.onComposing?.(false);
          return false;
        },
      },
    });
    view.current = created;
    latest.current.editorRef?.(created);
    latest.current.onReferences?.(referenceTokens(doc));
    return () => {
      readPendingInput(created);
      latest.current.editorRef?.(null);
      created.destroy();
      view.current = null;
    };
    // The view lives as long as its draft key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.draftKey]);

  // A text changed from outside (an accepted send, a restore), or a change of
  // mode, rebuilds the document, unless a composition is in progress.
  useEffect(() => {
    const current = view.current;
    if (current === null || current.composing) return;
    if (props.text === ownText.current && props.plain === builtPlain.current) return;
    const doc = props.text === ownText.current
      ? normaliseDocument(current.state.doc, props.plain)
      : openingDocument(profileLocalStorage, props.draftKey, props.text, props.plain);
    ownText.current = props.text;
    builtPlain.current = props.plain;
    current.updateState(editorState(doc, hooks, props.plain));
    latest.current.onReferences?.(referenceTokens(doc));
    latest.current.onViewUpdate?.(current);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.text, props.plain, props.draftKey]);

  // Read-only, attributes and the prediction follow the props.
  useEffect(() => {
    const current = view.current;
    if (current === null) return;
    const shown = predictionKey.getState(current.state)?.text ?? null;
    if (shown !== props.prediction) current.dispatch(current.state.tr.setMeta(predictionKey, { text: props.prediction }).setMeta("addToHistory", false));
    current.setProps({ attributes });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.prediction, props.readOnly, props.label, props.placeholder]);

  return <div className="composer-editor-host" ref={host} />;
}

