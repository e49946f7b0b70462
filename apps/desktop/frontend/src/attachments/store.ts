// The staged inputs of every draft, page-wide: the cards of each draft with
// their operations chained one after another (list, stage, clipboard,
// remove), pasting, the per-draft summary and lock that the tab layout asks
// about, the references being staged, and the attachment ids of a send.

import type { AttachmentsWait } from "../editor/composerRules";

export type AttachmentKind = "image" | "file" | "text" | "directory" | "selection";

export interface SourceReference {
  id: string;
  kind: string;
  location: string;
  identity?: string;
  name: string;
  origin_run_id?: string | null;
}

export interface InputSelection {
  schemaVersion: 1;
  kind: "text" | "chart" | "object";
  title: string;
  source: string;
  locator: string;
  quote: string;
  chart?: unknown;
}

export interface Attachment {
  id: string;
  name: string;
  kind: AttachmentKind;
  mime?: string;
  size: number;
  unavailable: string | null;
  reference?: { source: SourceReference; path: string | null } | null;
  selection?: InputSelection | null;
}

export interface Card {
  localId: string;
  name: string;
  kind: AttachmentKind;
  phase: "processing" | "ready" | "error";
  error: string;
  attachment: Attachment | null;
  // The local data waiting to be staged (a retry stages it again).
  data: Blob | null;
  // A text card's text was put into the editor once.
  restored?: boolean;
}

export interface DraftInputs {
  cards: Card[];
  loading: boolean;
  // The error line of the attachments.
  error: string;
  // The list failed: no sending until the conversation is opened again.
  listFailed: boolean;
  opened: boolean;
}

export const SIZE_LIMIT = 20 * 1024 * 1024;
export const TEXT_CARD_FROM = 4800;
export const TEXT_NAME_LIMIT = 80;
export const SELECTION_TITLE_LIMIT = 100;
export const TOO_LARGE = "单个附件不能超过 20 MiB";
export const UNREADABLE = "无法读取剪贴板内容";
export const LIST_FAILED = "附件未能恢复，请重新打开会话后重试：";
export const PASTED_IMAGE = "粘贴的图片.png";
export const PASTED_TEXT = "粘贴的文本";
export const CLIPBOARD_CARD = "剪贴板文件";
export const LOCKED_DRAFT = "这份输入正在发送，请稍后再添加引用。";
export const PROFILE_CHANGED = "账号已切换，请重新添加引用。";

export interface InputDeps {
  call: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  errorText: (error: unknown) => string;
  scope: () => string;
  // True when someone is signed in; for the guest it asks for the sign-in.
  signIn: () => boolean;
  newId: () => string;
}

const codePointLength = (text: string) => {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
};

const cut = (text: string, limit: number) => ([...text].length > limit ? [...text].slice(0, limit).join("") : text);

export function textCardName(text: string): string {
  const line = text.split(/\r\n|\r|\n/).map((entry) => entry.trim()).find((entry) => entry !== "");
  return line === undefined ? PASTED_TEXT : cut(line, TEXT_NAME_LIMIT);
}

export const pastedTextBecomesCard = (text: string) => codePointLength(text) > TEXT_CARD_FROM;

async function base64Of(data: Blob): Promise<string> {
  const bytes = new Uint8Array(await data.arrayBuffer());
  let binary = "";
  const step = 0x8000;
  for (let at = 0; at < bytes.length; at += step) binary += String.fromCharCode(...bytes.subarray(at, at + step));
  return btoa(binary);
}

const EMPTY: DraftInputs = { cards: [], loading: false, error: "", listFailed: false, opened: false };

export function cardOfAttachment(attachment: Attachment): Card {
  return {
    localId: attachment.id, name: attachment.name, kind: attachment.kind, attachment, data: null,
    phase: attachment.unavailable ? "error" : "ready", error: attachment.unavailable ?? "",
  };
}

export interface DraftSummary {
  cards: number;
  title: string;
  busy: boolean;
}

export class InputStore {
  #deps: InputDeps;
  #drafts = new Map<string, DraftInputs>();
  #chains = new Map<string, Promise<unknown>>();
  // The drafts whose clipboard lookup runs, each with whether its failure is
  // shown (a paste with neither files nor text asked for it).
  #clipboard = new Map<string, { shown: boolean }>();
  #staging = new Map<string, number>();
  #locked = new Set<string>();
  #subscribers = new Set<() => void>();
  #version = 0;

  constructor(deps: InputDeps) {
    this.#deps = deps;
  }

  subscribe = (listener: () => void) => {
    this.#subscribers.add(listener);
    return () => void this.#subscribers.delete(listener);
  };

  version = () => this.#version;

  #changed() {
    this.#version += 1;
    this.#subscribers.forEach((listener) => listener());
  }

  draft(key: string): DraftInputs {
    return this.#drafts.get(key) ?? EMPTY;
  }

  #update(key: string, change: (draft: DraftInputs) => DraftInputs) {
    this.#drafts.set(key, change(this.draft(key)));
    this.#changed();
  }

  #card(key: string, localId: string, change: Partial<Card> | null) {
    this.#update(key, (draft) => ({
      ...draft,
      cards: change === null ? draft.cards.filter((card) => card.localId !== localId)
        : draft.cards.map((card) => (card.localId === localId ? { ...card, ...change } : card)),
    }));
  }

  // Operations of one draft run one after another, in the order started.
  #chain<T>(key: string, work: () => Promise<T>): Promise<T> {
    const before = this.#chains.get(key) ?? Promise.resolve();
    const next = before.catch(() => {}).then(work);
    this.#chains.set(key, next.catch(() => {}));
    return next;
  }

  // ---- opening ----

  open(key: string): Promise<void> {
    this.#update(key, (draft) => ({ ...draft, error: "", listFailed: false, loading: true, opened: true }));
    return this.#chain(key, async () => {
      try {
        const listed = await this.#deps.call<Attachment[]>("input_list", { draft: key });
        const attachments = Array.isArray(listed) ? listed : [];
        const ids = new Set(attachments.map((attachment) => attachment.id));
        this.#update(key, (draft) => ({
          ...draft,
          loading: false,
          cards: [...attachments.map(cardOfAttachment),
            ...draft.cards.filter((card) => !ids.has(card.localId) && !(card.attachment && ids.has(card.attachment.id)))],
        }));
      } catch (error) {
        this.#update(key, (draft) => ({ ...draft, loading: false, listFailed: true, error: LIST_FAILED + this.#deps.errorText(error) }));
      }
    });
  }

  setError(key: string, text: string) {
    this.#update(key, (draft) => ({ ...draft, error: text }));
  }

  // ---- staging ----

  addLocal(key: string, name: string, kind: AttachmentKind, data: Blob): Promise<void> {
    const localId = `local:${this.#deps.newId()}`;
    this.#update(key, (draft) => ({
      ...draft, cards: [...draft.cards, { localId, name, kind, phase: "processing", error: "", attachment: null, data }],
    }));
    return this.#stage(key, localId);
  }

  retry(key: string, localId: string): Promise<void> {
    const card = this.draft(key).cards.find((entry) => entry.localId === localId);
    if (card === undefined || card.data === null || card.phase !== "error") return Promise.resolve();
    this.#card(key, localId, { phase: "processing", error: "" });
    return this.#stage(key, localId);
  }

  #stage(key: string, localId: string): Promise<void> {
    return this.#chain(key, async () => {
      const card = this.draft(key).cards.find((entry) => entry.localId === localId);
      if (card === undefined || card.data === null) return;
      if (card.data.size > SIZE_LIMIT) {
        this.#card(key, localId, { phase: "error", error: TOO_LARGE });
        return;
      }
      let encoded: string;
      try {
        encoded = await base64Of(card.data);
      } catch {
        this.#card(key, localId, { phase: "error", error: UNREADABLE });
        return;
      }
      try {
        const attachment = await this.#deps.call<Attachment>("input_stage", { draft: key, name: card.name, kind: card.kind, encoded });
        this.#placeStaged(key, localId, attachment);
      } catch (error) {
        this.#card(key, localId, { phase: "error", error: this.#deps.errorText(error) });
      }
    });
  }

  // The answer replaces the card, unless another card shows it already.
  #placeStaged(key: string, localId: string, attachment: Attachment) {
    const shown = this.draft(key).cards.some((card) => card.localId !== localId && card.attachment?.id === attachment.id);
    if (shown) this.#card(key, localId, null);
    else this.#card(key, localId, { ...cardOfAttachment(attachment), localId, data: null });
  }

  // Files copied in the system file manager (Ctrl+V, or a paste with neither
  // files nor text); one request per draft at a time. A failure becomes the
  // card "剪贴板文件" only when a paste asked: the key alone comes before a
  // paste of text too, which goes into the editor as text. When a paste with
  // neither files nor text asked and no file came, the clipboard's image
  // (copied as an image, which this web view's paste does not carry) is
  // staged as "粘贴的图片.png"; its failure is that image's error card.
  // The guest has nothing to stage files into: its key alone asks nothing,
  // its paste asks for the sign-in.
  clipboardFiles(key: string, fromPaste = true): Promise<void> {
    if (this.#guest()) {
      if (fromPaste) this.#deps.signIn();
      return Promise.resolve();
    }
    const running = this.#clipboard.get(key);
    if (running) {
      running.shown ||= fromPaste;
      return Promise.resolve();
    }
    const lookup = { shown: fromPaste };
    this.#clipboard.set(key, lookup);
    return this.#chain(key, async () => {
      try {
        let staged = await this.#clipboardRead(key, "input_clipboard_files", CLIPBOARD_CARD, "file", lookup);
        if (staged?.length === 0 && lookup.shown) staged = await this.#clipboardRead(key, "input_clipboard_image", PASTED_IMAGE, "image", lookup);
        for (const attachment of staged ?? []) {
          if (this.draft(key).cards.some((card) => card.attachment?.id === attachment.id)) continue;
          this.#update(key, (draft) => ({ ...draft, cards: [...draft.cards, cardOfAttachment(attachment)] }));
        }
      } finally {
        this.#clipboard.delete(key);
      }
    });
  }

  // One clipboard read: its attachments, or none after a failure, which a
  // paste's lookup shows as an error card `name`.
  async #clipboardRead(key: string, command: string, name: string, kind: AttachmentKind, lookup: { shown: boolean }): Promise<Attachment[] | null> {
    try {
      const staged = await this.#deps.call<Attachment[]>(command, { draft: key });
      return Array.isArray(staged) ? staged : [];
    } catch (error) {
      if (!lookup.shown) return null;
      const localId = `local:${this.#deps.newId()}`;
      this.#update(key, (draft) => ({
        ...draft,
        cards: [...draft.cards, { localId, name, kind, phase: "error", error: this.#deps.errorText(error), attachment: null, data: null }],
      }));
      return null;
    }
  }

  #guest = () => this.#deps.scope() === "guest";

  // A paste, before the editor's own: true when it is taken whole. The
  // guest's text, however long, is the editor's; its files ask for the
  // sign-in (the text of the same paste still goes into the editor).
  paste(key: string, data: DataTransfer | null): boolean {
    if (data === null) return false;
    const files = [...(data.files ?? [])];
    const text = data.getData("text/plain");
    if (files.length > 0 && this.#guest()) {
      this.#deps.signIn();
      return text === "";
    }
    if (text !== "" && this.#guest()) return false;
    if (files.length > 0) {
      for (const file of files) {
        const kind = file.type.startsWith("image/") ? "image" : "file";
        void this.addLocal(key, file.name || PASTED_IMAGE, kind, file);
      }
      return text === "";
    }
    if (text !== "" && pastedTextBecomesCard(text)) {
      void this.addLocal(key, textCardName(text), "text", new Blob([new TextEncoder().encode(text)], { type: "text/plain" }));
      return true;
    }
    if (text === "" && data.getData("text/html") === "") {
      void this.clipboardFiles(key);
      return true;
    }
    return false;
  }

  // ---- removing ----

  remove(key: string, localId: string): Promise<void> {
    return this.#chain(key, async () => {
      const card = this.draft(key).cards.find((entry) => entry.localId === localId);
      if (card === undefined || card.phase === "processing") return;
      if (card.attachment !== null) {
        try {
          await this.#deps.call("input_remove", { draft: key, id: card.attachment.id });
        } catch (error) {
          this.setError(key, this.#deps.errorText(error));
          return;
        }
      }
      this.#card(key, localId, null);
    });
  }

  // "在文本框中显示 ›": the text once, then the card goes.
  async restoreText(key: string, localId: string, insert: (text: string) => void): Promise<void> {
    const card = this.draft(key).cards.find((entry) => entry.localId === localId);
    if (card?.attachment == null || card.kind !== "text" || card.restored) return;
    this.#card(key, localId, { restored: true });
    try {
      const text = await this.#deps.call<string>("input_text", { id: card.attachment.id });
      insert(typeof text === "string" ? text : "");
    } catch (error) {
      this.#card(key, localId, { restored: false });
      this.setError(key, this.#deps.errorText(error));
      return;
    }
    await this.remove(key, localId);
  }

  // After an accepted send.
  clear(key: string) {
    this.#update(key, (draft) => ({ ...draft, cards: [], error: "" }));
  }

  discard(key: string) {
    this.#drafts.delete(key);
    this.#changed();
  }

  // ---- what other parts ask ----

  summary(key: string): DraftSummary | null {
    const draft = this.#drafts.get(key);
    if (draft === undefined || !draft.opened) return null;
    const first = draft.cards[0];
    return {
      cards: draft.cards.length,
      title: first ? first.attachment?.selection?.title ?? first.name : "",
      busy: draft.loading || draft.cards.some((card) => card.phase === "processing") || this.staging(key) > 0,
    };
  }

  busy(key: string): boolean {
    const draft = this.draft(key);
    return draft.loading || draft.cards.some((card) => card.phase === "processing");
  }

  // Sending waits while a card is processing or failed, or the list failed.
  blocksSend(key: string): boolean {
    const draft = this.draft(key);
    return this.busy(key) || draft.listFailed || draft.cards.some((card) => card.phase === "error") || this.staging(key) > 0;
  }

  // What of the attachments a send waits for (the composer says why).
  sendWait(key: string): AttachmentsWait {
    const draft = this.draft(key);
    if (draft.loading) return "listing";
    if (draft.cards.some((card) => card.phase !== "ready")) return "card";
    if (draft.listFailed) return "failed";
    if (this.staging(key) > 0) return "staging";
    return "none";
  }

  staging(key: string): number {
    return this.#staging.get(key) ?? 0;
  }

  lock(key: string, locked: boolean) {
    if (locked === this.#locked.has(key)) return;
    if (locked) this.#locked.add(key);
    else this.#locked.delete(key);
    this.#changed();
  }

  locked(key: string): boolean {
    return this.#locked.has(key);
  }

  // The staged ids that a send names; `referencePaths` are the paths of the
  // reference tokens in its text.
  sendIds(key: string, referencePaths: string[]): string[] {
    const paths = new Set(referencePaths);
    return this.draft(key).cards.flatMap((card) => {
      const attachment = card.attachment;
      if (attachment === null || card.phase !== "ready") return [];
      const reference = attachment.reference;
      if (reference && reference.path !== null && paths.has(reference.path)) return [];
      return [attachment.id];
    });
  }

  // ---- quoting ----

  // Stages a quoted selection for the draft, whether its composer is open
  // or not.
  async quote(key: string, selection: InputSelection): Promise<void> {
    if (this.#locked.has(key)) throw new Error(LOCKED_DRAFT);
    const scope = this.#deps.scope();
    this.#staging.set(key, this.staging(key) + 1);
    this.#changed();
    try {
      await this.#chain(key, async () => {
        const json = JSON.stringify(selection);
        const encoded = await base64Of(new Blob([new TextEncoder().encode(json)]));
        let attachment: Attachment;
        try {
          attachment = await this.#deps.call<Attachment>("input_stage", {
            draft: key, name: cut(selection.title, SELECTION_TITLE_LIMIT), kind: "selection", encoded,
          });
        } catch (error) {
          throw new Error(this.#deps.scope() !== scope ? PROFILE_CHANGED : this.#deps.errorText(error));
        }
        if (this.#deps.scope() !== scope) throw new Error(PROFILE_CHANGED);
        if (!this.draft(key).cards.some((card) => card.attachment?.id === attachment.id)) {
          this.#update(key, (draft) => ({ ...draft, cards: [...draft.cards, cardOfAttachment(attachment)] }));
        }
      });
    } finally {
      const left = this.staging(key) - 1;
      if (left > 0) this.#staging.set(key, left);
      else this.#staging.delete(key);
      this.#changed();
    }
  }
}
