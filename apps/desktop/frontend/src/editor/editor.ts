// The composer's editor: its state with undo, input rules and the key order
// (input method, completion popup, tokens, paste, Enter and the send rule,
// the remaining keys), the prediction's ghost text, and the stored document.

import { baseKeymap, chainCommands, createParagraphNear, exitCode, liftEmptyBlock, newlineInCode, splitBlock } from "prosemirror-commands";
import { history, redo, undo } from "prosemirror-history";
import { InputRule, inputRules, textblockTypeInputRule, wrappingInputRule } from "prosemirror-inputrules";
import { keymap } from "prosemirror-keymap";
import { Fragment, Node as PMNode, Slice } from "prosemirror-model";
import { liftListItem, splitListItem } from "prosemirror-schema-list";
import { EditorState, Plugin, PluginKey, Selection, TextSelection, type Command } from "prosemirror-state";
import { Decoration, DecorationSet, type EditorView } from "prosemirror-view";
import { composerSchema, documentFromJson, documentText, normaliseDocument, readText } from "./document";
import { enterAction, type SendShortcut } from "./composerRules";

const nodes = composerSchema.nodes;
const TOKEN_TYPES = new Set([nodes.reference, nodes.skill, nodes.publication]);

export const DOCUMENT_KEY_PREFIX = "kestrova.composer.document.v1:";
export const DOCUMENT_NOT_SAVED = "草稿引用未能保存，请释放本机存储空间后重试。";
export const PREDICTIONS_ACCEPTED_KEY = "kestrova.predictions.accepted.v1";
export const PREDICTION_HINT = "按 Tab 键接受";

export interface EditorHooks {
  // Settings and the composer's state, read at the moment of the key.
  shortcut: () => SendShortcut;
  plain: () => boolean;
  canSend: () => boolean;
  send: () => void;
  // An Enter that would send while the composer cannot (it edits instead).
  refused?: () => void;
  // The completion popup (when open) takes its keys first.
  popupKey?: (event: KeyboardEvent) => boolean;
  // Ctrl+V: the attachments look for files on the system clipboard.
  clipboardFiles?: () => void;
  // Pasted content the attachments take (files, long text); true when taken.
  pasteAttachments?: (event: ClipboardEvent) => boolean;
  readOnly: () => boolean;
  // A composition is in progress as the page saw it start (compositionstart
  // without its compositionend yet).
  composing?: () => boolean;
  prediction: () => string | null;
  acceptPrediction: () => void;
}

// ---- input rules (rich mode) -------------------------------------------------------

function inlineCodeRule() {
  return new InputRule(/(^|[^`])`([^`\n]+)`$/, (state, match, start, end) => {
    const $start = state.doc.resolve(start);
    if ($start.parent.type === nodes.code_block) return null;
    const codeStart = start + match[1].length;
    // No token inside the span.
    let token = false;
    state.doc.nodesBetween(codeStart, end, (node) => void (TOKEN_TYPES.has(node.type) && (token = true)));
    if (token) return null;
    const tr = state.tr;
    tr.replaceWith(codeStart, end, composerSchema.text(match[2], [composerSchema.marks.code.create()]));
    tr.removeStoredMark(composerSchema.marks.code);
    return tr;
  });
}

function orderedListRule() {
  return wrappingInputRule(/^(\d+)\.\s$/, nodes.ordered_list, (match) => ({ order: Number(match[1]) }),
    (match, node) => node.childCount + Number(node.attrs.order) === Number(match[1]));
}

export function composerInputRules() {
  return inputRules({
    rules: [
      textblockTypeInputRule(/^```([A-Za-z0-9_+-]*)\s$/, nodes.code_block, (match) => ({ params: match[1] ?? "" })),
      inlineCodeRule(),
      wrappingInputRule(/^\s*([-+*])\s$/, nodes.bullet_list),
      orderedListRule(),
    ],
  });
}

// ---- keys ------------------------------------------------------------------------------

function inside(state: EditorState, type: (typeof nodes)[keyof typeof nodes]): boolean {
  const { $from } = state.selection;
  for (let depth = $from.depth; depth > 0; depth -= 1) if ($from.node(depth).type === type) return true;
  return false;
}

// Backspace after, or Delete before, a token removes the whole token.
const deleteToken = (forward: boolean): Command => (state, dispatch) => {
  const { selection } = state;
  if (!selection.empty) return false;
  const $pos = selection.$from;
  const node = forward ? $pos.nodeAfter : $pos.nodeBefore;
  if (!node || !TOKEN_TYPES.has(node.type)) return false;
  if (dispatch) {
    const from = forward ? $pos.pos : $pos.pos - node.nodeSize;
    dispatch(state.tr.delete(from, from + node.nodeSize).scrollIntoView());
  }
  return true;
};

// At the end of a code block whose last line is "```": that line goes and a
// paragraph follows the block.
const closeFence: Command = (state, dispatch) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parent.type !== nodes.code_block || $from.parentOffset !== $from.parent.content.size) return false;
  const text = $from.parent.textContent;
  const lines = text.split("\n");
  if (lines.length < 2 || lines.at(-1) !== "```") return false;
  if (dispatch) {
    const blockEnd = $from.after();
    const tr = state.tr.delete($from.pos - 4, $from.pos);
    const after = tr.mapping.map(blockEnd);
    tr.insert(after, nodes.paragraph.create());
    tr.setSelection(TextSelection.create(tr.doc, after + 1));
    dispatch(tr.scrollIntoView());
  }
  return true;
};

// At the end of a paragraph line "```lang": that line becomes a code block.
const openFence: Command = (state, dispatch) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parent.type !== nodes.paragraph || $from.parentOffset !== $from.parent.content.size) return false;
  let lineStart = 0;
  $from.parent.forEach((child, offset) => {
    if (child.type === nodes.hard_break) lineStart = offset + 1;
  });
  const line = $from.parent.textBetween(lineStart, $from.parent.content.size, "\n", "\ufffc");
  const match = /^```([A-Za-z0-9_+-]*)$/.exec(line);
  if (!match) return false;
  if (dispatch) {
    const start = $from.start() + lineStart;
    let tr = state.tr.delete(start, $from.pos);
    if (lineStart > 0) {
      // Drop the hard break before the line and put the block after the paragraph.
      tr = tr.delete(start - 1, start);
      const after = tr.mapping.map($from.after());
      tr.insert(after, nodes.code_block.create({ params: match[1] }));
      tr.setSelection(TextSelection.create(tr.doc, after + 1));
    } else {
      tr.setBlockType(start, start, nodes.code_block, { params: match[1] });
    }
    dispatch(tr.scrollIntoView());
  }
  return true;
};

const insertHardBreak: Command = (state, dispatch) => {
  if (dispatch) dispatch(state.tr.replaceSelectionWith(nodes.hard_break.create()).scrollIntoView());
  return true;
};

// Enter that edits instead of sending.
const editEnter = (plain: boolean): Command => {
  if (plain) return insertHardBreak;
  return chainCommands(newlineInCode, splitListItem(nodes.list_item), createParagraphNear, liftEmptyBlock, splitBlock);
};

const shiftEnter: Command = chainCommands(newlineInCode, splitListItem(nodes.list_item), exitCode, insertHardBreak);

const toStart = (extend: boolean): Command => (state, dispatch) => {
  const target = Selection.atStart(state.doc);
  if (dispatch) dispatch(state.tr.setSelection(extend ? TextSelection.create(state.doc, state.selection.anchor, target.from) : target).scrollIntoView());
  return true;
};
const toEnd = (extend: boolean): Command => (state, dispatch) => {
  const target = Selection.atEnd(state.doc);
  if (dispatch) dispatch(state.tr.setSelection(extend ? TextSelection.create(state.doc, state.selection.anchor, target.to) : target).scrollIntoView());
  return true;
};

// Backspace at the start of a list item's first paragraph lifts it out.
const liftAtItemStart: Command = (state, dispatch) => {
  const { $from, empty } = state.selection;
  if (!empty || $from.parentOffset !== 0 || $from.depth < 2) return false;
  const item = $from.node($from.depth - 1);
  if (item.type !== nodes.list_item || $from.index($from.depth - 1) !== 0) return false;
  return liftListItem(nodes.list_item)(state, dispatch);
};

export const predictionKey = new PluginKey<{ text: string | null }>("composer-prediction");

function predictionPlugin() {
  return new Plugin<{ text: string | null }>({
    key: predictionKey,
    state: {
      init: () => ({ text: null }),
      apply: (tr, value) => {
        const meta = tr.getMeta(predictionKey) as { text: string | null } | undefined;
        return meta ?? value;
      },
    },
    props: {
      decorations(state) {
        const text = predictionKey.getState(state)?.text ?? null;
        if (text === null || !emptyDocument(state.doc)) return null;
        return DecorationSet.create(state.doc, [Decoration.widget(1, () => {
          const ghost = document.createElement("span");
          ghost.className = "composer-ghost";
          ghost.setAttribute("aria-hidden", "true");
          ghost.setAttribute("data-prediction", "");
          ghost.textContent = text;
          if (localStorageValue(PREDICTIONS_ACCEPTED_KEY) !== "true") {
            const hint = document.createElement("kbd");
            hint.className = "composer-ghost-hint";
            hint.textContent = PREDICTION_HINT;
            ghost.append(hint);
          }
          return ghost;
        }, { side: 1, key: `prediction:${text}` })]);
      },
    },
  });
}

const localStorageValue = (key: string) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};

export const emptyDocument = (doc: PMNode) => doc.childCount === 1 && doc.firstChild!.type === nodes.paragraph && doc.firstChild!.childCount === 0;

// Input rules only in rich mode; a change of mode rebuilds the state.
export function composerPlugins(hooks: EditorHooks, plain: boolean): Plugin[] {
  const send: Command = () => {
    hooks.send();
    return true;
  };
  const enter = (event: KeyboardEvent): Command => (state, dispatch, view) => {
    const control = event.ctrlKey || event.metaKey;
    if (!hooks.plain() && !control && !event.shiftKey) {
      if (closeFence(state, dispatch)) return true;
      if (openFence(state, dispatch)) return true;
    }
    if (event.shiftKey) return hooks.plain() ? insertHardBreak(state, dispatch) : shiftEnter(state, dispatch, view);
    const action = enterAction({
      shortcut: hooks.shortcut(), shift: false, control, composing: false,
      inListItem: inside(state, nodes.list_item), inCodeBlock: inside(state, nodes.code_block),
      textHasLineFeed: documentText(state.doc).includes("\n"),
    });
    if (action === "send") {
      if (hooks.canSend()) return send(state, dispatch, view);
      hooks.refused?.();
    }
    if (control) return true;
    return editEnter(hooks.plain())(state, dispatch, view);
  };
  return [
    new Plugin({
      props: {
        // 1. The input method has the keys while it composes: no key map sees
        // them (and nothing prevents their default).
        handleDOMEvents: {
          keydown: (view, event) => view.composing || event.isComposing || event.keyCode === 229 || hooks.composing?.() === true,
        },
        handleKeyDown(view: EditorView, event: KeyboardEvent) {
          // 2. The completion popup.
          if (hooks.popupKey?.(event)) return true;
          const plainKey = !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
          const prediction = hooks.prediction();
          if (prediction !== null && plainKey && (event.key === "Tab" || event.key === "ArrowRight") && emptyDocument(view.state.doc)) {
            hooks.acceptPrediction();
            return true;
          }
          // 3. Tokens go whole.
          if (event.key === "Backspace" && plainKey && deleteToken(false)(view.state, view.dispatch)) return true;
          if (event.key === "Delete" && plainKey && deleteToken(true)(view.state, view.dispatch)) return true;
          // 4. Ctrl+V looks for clipboard files too; the paste itself goes on.
          if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "v") hooks.clipboardFiles?.();
          // 5. Enter.
          if (event.key === "Enter") return enter(event)(view.state, view.dispatch, view);
          return false;
        },
      },
    }),
    predictionPlugin(),
    history(),
    ...(plain ? [] : [composerInputRules()]),
    keymap({
      "Mod-Home": toStart(false), "Shift-Mod-Home": toStart(true), "Mod-End": toEnd(false), "Shift-Mod-End": toEnd(true),
      "Mod-z": undo, "Shift-Mod-z": redo, "Mod-y": redo,
      Backspace: liftAtItemStart,
    }),
    keymap(baseKeymap),
  ];
}

// ---- the stored document ----------------------------------------------------------

export interface StoredDocumentStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The document a composer opens with: the stored one when its text is the
// draft text (brought into the current mode), else the draft text read.
export function openingDocument(storage: StoredDocumentStorage, draftKey: string, text: string, plain: boolean): PMNode {
  try {
    const stored = JSON.parse(storage.getItem(DOCUMENT_KEY_PREFIX + draftKey) ?? "null");
    if (stored && typeof stored === "object" && stored.text === text) {
      const doc = documentFromJson(stored.document);
      if (doc !== null) return normaliseDocument(doc, plain);
    }
  } catch {
    // An unreadable stored document is read from the text.
  }
  return readText(text, plain);
}

// False when the storage refused the write.
export function storeDocument(storage: StoredDocumentStorage, draftKey: string, doc: PMNode, text: string): boolean {
  try {
    storage.setItem(DOCUMENT_KEY_PREFIX + draftKey, JSON.stringify({ text, document: doc.toJSON() }));
    return true;
  } catch {
    return false;
  }
}

export function removeStoredDocument(storage: StoredDocumentStorage, draftKey: string) {
  try {
    storage.removeItem(DOCUMENT_KEY_PREFIX + draftKey);
  } catch {
    // Nothing to remove.
  }
}

export function editorState(doc: PMNode, hooks: EditorHooks, plain: boolean): EditorState {
  return EditorState.create({ doc, plugins: composerPlugins(hooks, plain) });
}

// Inserts a publication token and a space at the cursor, after a space when
// the text before the cursor does not end in white space; a cursor inside
// code (a code block or a code mark) puts it at the end of the document in a
// new paragraph instead.
export function insertPublicationToken(view: EditorView, token: { reference: unknown; title: string }) {
  const { state } = view;
  const node = nodes.publication.create({ kind: "publication", reference: token.reference, title: token.title, summary: null });
  const $from = state.selection.$from;
  const inCode = $from.parent.type.spec.code === true || state.storedMarks?.some((mark) => mark.type.spec.code) ||
    $from.marks().some((mark) => mark.type.spec.code);
  let tr = state.tr;
  if (inCode) {
    const end = tr.doc.content.size;
    tr = tr.insert(end, nodes.paragraph.create(null, [node, composerSchema.text(" ")]));
    tr = tr.setSelection(TextSelection.create(tr.doc, tr.doc.content.size - 1));
  } else {
    const before = $from.parent.textBetween(0, $from.parentOffset, undefined, "\ufffc");
    const pieces = [node, composerSchema.text(" ")];
    if (before !== "" && !/\s$/.test(before)) pieces.unshift(composerSchema.text(" "));
    tr = tr.replaceWith(state.selection.from, state.selection.to, Fragment.from(pieces));
  }
  view.dispatch(tr.scrollIntoView());
}

// Replaces the selection by `text` read as a document in the composer's mode,
// as a paste of it would: its lines become hard breaks and paragraphs, never
// line feeds inside a run of text, which the view would fold into spaces the
// next time it reads its own content back. A single paragraph goes in inline.
export function insertReadText(view: EditorView, text: string, plain: boolean) {
  const doc = readText(text, plain);
  const single = doc.childCount === 1 && doc.firstChild!.type === nodes.paragraph;
  const open = single ? 1 : 0;
  view.dispatch(view.state.tr.replaceSelection(new Slice(doc.content, open, open)).scrollIntoView());
}
