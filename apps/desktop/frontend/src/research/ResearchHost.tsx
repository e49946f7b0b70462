// The research room host of one research tab: the view registration with
// the studio, the studio status and the build switch (a new build replaces
// the page only after a view checkpoint), the sandboxed frame of one channel
// with its loading overlay and error, the protocol bridge, the publication
// lifecycle (archive state, deleted publications) and the basic reader.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { reportActivity } from "../account/heartbeat";
import { quoteSelection, insertPublication } from "../attachments";
import { call, errorText, profileLocalStorage, profileSessionStorage, scopedKey } from "../common/commands";
import { FRAME_POINTER_EVENT, LoadingIndicator } from "../common/elements";
import { operationNotices } from "../common/notices";
import { newUuid } from "../common/uuid";
import { bindings, isShortcutAction, SHORTCUTS_CHANGED_EVENT, WORKSPACE_SHORTCUT_EVENT } from "../shortcuts/shortcuts";
import { claimPaneOf, registerCheckpoint, windowHoldsFocus, workspace, type Pane, type ResearchReference } from "../workspace";
import { BasicReader, type ReaderActions } from "./BasicReader";
import { ResearchBridge, type BridgeActions } from "./bridge";
import { subscribe, subscribeFirst } from "./events";
import {
  CHECKPOINT_INVALID, CHECKPOINT_STORE_FAILED, CHECKPOINT_TIMEOUT, currentAppearance, DELETED_PUBLICATION_EVENT, exactKey, isObject,
  isPublicationTarget, KIND_LABELS, OLD_VIEW_KEY_PREFIX, plainReference, VIEW_NOTICE, VIEW_RESTORE_FAILED, viewKey, viewStateText,
  type Lifecycle, type Publication, type Reference, type QuoteReference,
} from "./protocol";

export const OPENING_TEXT = "正在打开研究室";
export const RELOAD = "重新加载";
export const STUDIO_UNREACHABLE = "研究页面暂时无法打开，请稍后重试。";
export const LIFECYCLE_LOADING = "正在读取成果";
export const ROOM_FRAME_NAME = "我的研究室内容";
export const ARCHIVE_NOTICE = "publication-archive";
export const FILE_OPEN_NOTICE = "file-open";
export const REGISTER_RETRY_MS = 1000;
export const SWITCH_RETRY_MS = 500;

export interface StudioStatus {
  url?: string | null;
  build?: string | null;
  error?: string | null;
}

export interface PublicationStatus {
  archived_at?: unknown;
  deleted_at?: unknown;
  summary?: string;
  title?: string;
}

const readStatus = (value: unknown): StudioStatus => (isObject(value) ? (value as StudioStatus) : {});
const otherPane = (pane: Pane): Pane => (pane === 0 ? 1 : 0);

// The view id registered with the studio; the frame waits for it.
function useRegistration(): boolean {
  const [registered, setRegistered] = useState(false);
  useEffect(() => {
    const id = newUuid();
    let mounted = true;
    let done = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      call("studio_view", { id, mounted: true }).then(
        () => {
          done = true;
          if (!mounted) call("studio_view", { id, mounted: false }).catch(() => {});
          else setRegistered(true);
        },
        () => {
          if (mounted) timer = setTimeout(attempt, REGISTER_RETRY_MS);
        },
      );
    };
    attempt();
    return () => {
      mounted = false;
      clearTimeout(timer);
      if (done) call("studio_view", { id, mounted: false }).catch(() => {});
    };
  }, []);
  return registered;
}

// The studio status: the event "studio-changed" first, then the command;
// an event that arrives first wins over the command's answer.
function useStudioStatus(): { status: StudioStatus | null; failure: string } {
  const [state, setState] = useState<{ status: StudioStatus | null; failure: string }>({ status: null, failure: "" });
  useEffect(() => {
    let current = true;
    let eventCame = false;
    let stop: () => void = () => {};
    void (async () => {
      const end = await subscribeFirst("studio-changed", (payload) => {
        eventCame = true;
        if (current) setState({ status: readStatus(payload), failure: "" });
      });
      if (!current) {
        end();
        return;
      }
      stop = end;
      try {
        const status = await call<unknown>("studio_status");
        if (current && !eventCame) setState({ status: readStatus(status), failure: "" });
      } catch (error) {
        if (current && !eventCame) setState({ status: null, failure: errorText(error) });
      }
    })();
    return () => {
      current = false;
      stop();
    };
  }, []);
  return state;
}

// The publication lifecycle of a target: its status re-read on every
// "research-changed" (the newest answer counts) and the archive toggle.
function useLifecycle(target: Reference | null) {
  const [status, setStatus] = useState<{ value?: PublicationStatus; error?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const serial = useRef(0);
  const busyRef = useRef(false);
  const key = target ? exactKey(target) : "";
  const read = useCallback(() => {
    if (!target) return;
    const own = ++serial.current;
    call<PublicationStatus>("studio_publication_status", { reference: plainReference(target) }).then(
      (value) => own === serial.current && setStatus({ value: isObject(value) ? value : {} }),
      (error) => own === serial.current && setStatus({ error: errorText(error) }),
    );
  }, [key]);
  useEffect(() => {
    if (!target) return;
    setStatus(null);
    read();
    return subscribe("research-changed", read);
  }, [key, read]);
  const archived = status?.value ? status.value.archived_at !== null && status.value.archived_at !== undefined : false;
  const archive = useCallback(async () => {
    if (!target || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await call("studio_publication_archive", { reference: plainReference(target), archived: !archived });
      read();
    } catch (error) {
      operationNotices.error(ARCHIVE_NOTICE, error);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [key, archived, read]);
  return { status, lifecycle: status?.value ? { archived, busy } : null, busyRef, archive };
}

// The saved view of a tab: the current key, else the older one of the build.
function savedView(tabId: string, build: string): unknown {
  let text: string | null = null;
  try {
    text = profileSessionStorage.getItem(viewKey(tabId)) ?? profileSessionStorage.getItem(`${OLD_VIEW_KEY_PREFIX}${tabId}:${build}`);
    if (text === null) return undefined;
    const value = JSON.parse(text);
    if (viewStateText(value) === null) throw new Error("状态无效");
    return value;
  } catch (error) {
    operationNotices.error(VIEW_NOTICE, VIEW_RESTORE_FAILED + errorText(error));
    return undefined;
  }
}

const deletedHeading = (kind: string) => `该${KIND_LABELS[kind as keyof typeof KIND_LABELS] ?? "研究"}已被删除`;

export function raiseDeleted(status: unknown, file: string | null) {
  window.dispatchEvent(new CustomEvent(DELETED_PUBLICATION_EVENT, { detail: { status, file } }));
}

// A publication status that reports it deleted raises the dialog: true then.
async function deletedNow(reference: Reference, file: string | null): Promise<boolean> {
  if (!isPublicationTarget(reference)) return false;
  const status = await call<unknown>("studio_publication_status", { reference: plainReference(reference) });
  if (isObject(status) && status.deleted_at !== null && status.deleted_at !== undefined) {
    raiseDeleted({ ...status, reference: plainReference(reference) }, file);
    return true;
  }
  return false;
}

export interface ResearchHostProps {
  tabId: string;
  pane: Pane;
  target: ResearchReference | null;
}

export function ResearchHost({ tabId, pane, target: given }: ResearchHostProps) {
  const target = given && given.kind && given.id && given.version && given.title ? given : null;
  const reference = target ? plainReference(target) : null;
  const publicationTarget = isPublicationTarget(reference) ? reference : null;
  const lifecycle = useLifecycle(publicationTarget);
  if (publicationTarget) {
    const status = lifecycle.status;
    if (status === null) return <div className="research-host-status"><LoadingIndicator label={LIFECYCLE_LOADING} /></div>;
    if (status.error !== undefined) return <div className="research-host-status"><p role="alert">{status.error}</p></div>;
    const value = status.value ?? {};
    if (value.deleted_at !== null && value.deleted_at !== undefined) {
      return (
        <div className="research-deleted">
          <h2>{deletedHeading(publicationTarget.kind)}</h2>
          <p>{value.summary || value.title || ""}</p>
        </div>
      );
    }
  }
  return <ResearchFrame tabId={tabId} pane={pane} target={target} lifecycle={lifecycle.lifecycle}
    lifecycleBusy={() => lifecycle.busyRef.current} archive={lifecycle.archive} />;
}

function ResearchFrame({ tabId, pane, target, lifecycle, lifecycleBusy, archive }: ResearchHostProps & {
  lifecycle: Lifecycle | null; lifecycleBusy: () => boolean; archive: () => Promise<void>;
}) {
  const registered = useRegistration();
  const { status, failure } = useStudioStatus();
  const [shown, setShown] = useState<StudioStatus | null>(null);
  const [retry, setRetry] = useState(0);
  const [frameError, setFrameError] = useState<{ channel: string; text: string } | null>(null);
  const [shownChannel, setShownChannel] = useState("");
  const [fallbackChannel, setFallbackChannel] = useState("");
  const frame = useRef<HTMLIFrameElement>(null);
  const bridge = useRef<ResearchBridge | null>(null);
  const loads = useRef(0);
  const reference = target ? plainReference(target) : null;
  const targetKey = reference ? exactKey(reference) : "";
  const publicationTarget = isPublicationTarget(reference);

  const channel = useMemo(() => newUuid(), [shown?.build, retry]);
  const address = registered && shown?.url && shown?.build
    ? `${shown.url}/${shown.build}/${channel}?parent=${encodeURIComponent(location.origin)}` : null;
  const currentError = frameError !== null && frameError.channel === channel ? frameError.text : "";
  const error = currentError || failure || (address === null && shown?.error ? STUDIO_UNREACHABLE : "");

  // The first status (or one after a status without a build) is shown at
  // once; a new build only after the page's view was kept.
  useEffect(() => {
    if (status === null) return;
    if (shown === null || !shown.build) {
      setShown(status);
      return;
    }
    if (!status.build || status.build === shown.build) {
      if (status.url !== shown.url || status.error !== shown.error) setShown(status);
      return;
    }
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async () => {
      const page = bridge.current;
      // A page in error, in the basic reader, that never answered "ready" or
      // cannot keep its view has no view to keep: waiting would keep it for good.
      if (page === null || page.isDisposed || currentError !== "" || !page.keepsView) {
        if (current) setShown(status);
        return;
      }
      try {
        await keepView(page);
        if (current) setShown(status);
      } catch {
        if (current) timer = setTimeout(() => void attempt(), SWITCH_RETRY_MS);
      }
    };
    void attempt();
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [status, shown, currentError]);

  // Saves the page's view under the tab's key.
  const keepView = useCallback(async (page: ResearchBridge) => {
    let text: string;
    try {
      text = await page.checkpoint();
    } catch (error) {
      const message = errorText(error);
      if (message === CHECKPOINT_TIMEOUT || message === CHECKPOINT_INVALID) operationNotices.error(VIEW_NOTICE, message, pane);
      throw error;
    }
    try {
      // Written directly, so that a full storage reports its failure.
      sessionStorage.setItem(scopedKey(viewKey(tabId)), text);
    } catch (error) {
      const message = CHECKPOINT_STORE_FAILED + errorText(error);
      operationNotices.error(VIEW_NOTICE, message, pane);
      throw new Error(message);
    }
  }, [tabId, pane]);

  useEffect(() => registerCheckpoint(tabId, async () => {
    const page = bridge.current;
    if (page === null || page.isDisposed) return;
    await keepView(page);
  }), [tabId, keepView]);

  const actions = useRef<BridgeActions>(null as never);
  actions.current = {
    open: (opened, title) => workspace.openResearchArtifact({ ...opened, title }, 0),
    quote: (quote) => quoteInto(quote, otherPane(pane)),
    previewFile: async (publication, path) => openPublicationFile(publication, path),
    download: async (publication, path) => {
      await call("studio_publication_export", { reference: plainReference(publication.item.reference), path });
    },
    archive,
    // The bridge takes a key only while the frame holds the keyboard focus:
    // it acts on the frame's own pane, whichever pane had the focus before.
    shortcut: (action) => {
      if (!isShortcutAction(action)) return;
      claimPaneOf(frame.current);
      window.dispatchEvent(new CustomEvent(WORKSPACE_SHORTCUT_EVENT, { detail: action }));
    },
    pointerActivity: () => {
      document.dispatchEvent(new Event(FRAME_POINTER_EVENT));
      reportActivity();
    },
    // Focus inside the page focuses its pane.
    focused: () => void claimPaneOf(frame.current),
    activity: () => reportActivity(),
    deleted: raiseDeleted,
  };
  const lifecycleRef = useRef(lifecycle);
  lifecycleRef.current = lifecycle;
  const [busyCount, setBusyCount] = useState(0);
  const viewState = useMemo(() => (address === null ? undefined : savedView(tabId, shown?.build ?? "")), [channel, address !== null]);

  // One bridge per channel, frame address and target.
  useEffect(() => {
    if (address === null) return;
    loads.current = 0;
    const own = channel;
    const page = new ResearchBridge({
      channel,
      frameWindow: () => frame.current?.contentWindow ?? null,
      frameFocused: () => document.activeElement === frame.current,
      windowFocused: windowHoldsFocus,
      target: reference,
      viewState,
      call: (command, args) => call(command, args),
      onResearchChanged: (handler) => subscribe("research-changed", handler),
      storage: profileLocalStorage,
      appearance: () => currentAppearance(),
      observeAppearance: (push) => {
        const observer = new MutationObserver(push);
        observer.observe(document.documentElement, { attributes: true, attributeFilter: ["style", "data-theme", "data-motion"] });
        const motion = typeof matchMedia === "function" ? matchMedia("(prefers-reduced-motion: reduce)") : null;
        motion?.addEventListener?.("change", push);
        return () => {
          observer.disconnect();
          motion?.removeEventListener?.("change", push);
        };
      },
      shortcuts: () => ({ ...bindings() }),
      observeShortcuts: (push) => {
        const onStorage = (event: StorageEvent) => event.storageArea === localStorage && push();
        window.addEventListener(SHORTCUTS_CHANGED_EVENT, push);
        window.addEventListener("storage", onStorage);
        return () => {
          window.removeEventListener(SHORTCUTS_CHANGED_EVENT, push);
          window.removeEventListener("storage", onStorage);
        };
      },
      lifecycle: () => lifecycleRef.current ?? undefined,
      lifecycleBusy: () => lifecycleBusy(),
      setError: (text) => setFrameError({ channel: own, text }),
      painted: () => {
        setShownChannel(own);
        setFrameError((current) => (current?.channel === own ? null : current));
      },
      fallback: () => setFallbackChannel(own),
      busyChanged: setBusyCount,
      actions: {
        open: (...args) => actions.current.open(...args),
        quote: (...args) => actions.current.quote(...args),
        previewFile: (...args) => actions.current.previewFile(...args),
        download: (...args) => actions.current.download(...args),
        archive: () => actions.current.archive(),
        shortcut: (action) => actions.current.shortcut(action),
        pointerActivity: () => actions.current.pointerActivity(),
        focused: () => actions.current.focused(),
        activity: () => actions.current.activity(),
        deleted: (value, file) => actions.current.deleted(value, file),
      },
      errorText,
    });
    bridge.current = page;
    page.sendLifecycle();
    return () => {
      page.dispose();
      if (bridge.current === page) bridge.current = null;
    };
  }, [channel, address, targetKey, viewState]);

  // The lifecycle goes to the page whenever it changes.
  useEffect(() => {
    bridge.current?.sendLifecycle();
  }, [lifecycle?.archived, lifecycle?.busy]);

  const readerActions: ReaderActions = {
    quote: (publication) => quoteInto(objectQuote(publication), otherPane(pane)),
    openRelated: async (entry) => {
      if (await deletedNow(entry.reference, null)) return;
      const record = await call<unknown>("studio_publication", { reference: plainReference(entry.reference) });
      const title = isObject(record) && isObject(record.item) && typeof record.item.title === "string" ? record.item.title : entry.title;
      workspace.openResearchArtifact({ ...entry.reference, title }, 0);
    },
    openFile: (publication, path) => void openPublicationFile(publication, path).catch((error) => operationNotices.error(FILE_OPEN_NOTICE, error, pane)),
    archive: () => void archive(),
  };

  if (reference && publicationTarget && (fallbackChannel === channel || error !== "")) {
    return <BasicReader target={reference} lifecycle={lifecycle} actions={readerActions} />;
  }
  const ready = shownChannel === channel;
  return (
    <section className="research-host" data-busy={busyCount > 0 || undefined}>
      {error !== "" ? (
        <div className="research-host-error">
          <p role="alert">{error}</p>
          <button type="button" className="button" onClick={() => {
            setFrameError(null);
            setShownChannel("");
            setRetry(retry + 1);
          }}>{RELOAD}</button>
        </div>
      ) : null}
      {!ready && error === "" ? <div className="research-host-loading"><LoadingIndicator label={OPENING_TEXT} /></div> : null}
      {address !== null ? (
        <iframe key={channel} ref={frame} className="research-frame" src={address} title={target?.title || ROOM_FRAME_NAME}
          sandbox="allow-scripts allow-forms" data-ready={ready || undefined} aria-hidden={ready ? undefined : true}
          inert={!ready} data-channel={channel}
          onLoad={() => {
            loads.current += 1;
            if (loads.current > 1) bridge.current?.navigated();
          }} />
      ) : null}
    </section>
  );
}

// The whole publication as a quote of kind "object".
export function objectQuote(publication: Publication): QuoteReference {
  const item = publication.item;
  return {
    schemaVersion: 1, kind: "object", source: { ...plainReference(item.reference), title: item.title }, locator: "title",
    quote: item.title, createdAt: new Date().toISOString(),
  };
}

// A quote into the composer of the other pane: a publication token for the
// whole publication, a quoted selection for a passage or a chart.
export async function quoteInto(quote: QuoteReference, pane: Pane): Promise<void> {
  const source = quote.source;
  if (quote.kind === "object") {
    const version = Number(source.version);
    insertPublication({ kind: "publication", reference: { kind: source.kind, id: source.id, version }, title: source.title }, pane);
    return;
  }
  // The staged selection record is strict: the page's `createdAt` is not one of its keys.
  await quoteSelection({
    schemaVersion: 1, kind: quote.kind, title: source.title, source: exactKey(source), locator: quote.locator, quote: quote.quote,
    ...(quote.chart !== undefined ? { chart: quote.chart } : {}),
  }, pane);
}

// Opens a file of a publication unless the publication was deleted.
async function openPublicationFile(publication: Publication, path: string) {
  const reference = plainReference(publication.item.reference);
  if (await deletedNow(reference, path)) return;
  await workspace.openPublicationFile({ publication: { ...reference, title: publication.item.title }, path });
}

