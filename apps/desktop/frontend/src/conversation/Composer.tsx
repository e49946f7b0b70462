// The composer at the bottom of a conversation screen: the unconfirmed-send
// notice, the account-balance notice, the editor with its error, length and
// wait lines (the wait line says why a composer with text cannot send where
// nothing else does), and the toolbar with the context ring, the model
// picker and the send or stop button.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { EditorView } from "prosemirror-view";
import { composerFocused, holdMessage, offerComposerText } from "../common/heldMessage";
import { call, currentScope, errorText, profileLocalStorage, profileSessionStorage, requireSignIn } from "../common/commands";
import { channel, hasDesktop } from "../common/desktop";
import { Spinner, Tooltip } from "../common/elements";
import { AttachmentCards, inputs, registerPublicationInserter } from "../attachments";
import { AddButton, CompletionPopup } from "../completion/CompletionPopup";
import "../completion/completion.css";
import "../questions/threadAddons";
import { CompletionController } from "../completion/controller";
import { PublicationTokenTips } from "./PublicationTokenTips";
import type { CommandId } from "../completion/detect";
import { currentGoalOf, FollowupList, GoalBar } from "../followups/Followups";
import { QuestionPanel } from "../questions/QuestionPanel";
import { questionsOf } from "../questions/questions";
import { Editor } from "../editor/Editor";
import { copyThreadMarkdown } from "../thread/markdown";
import { useGeneralSettings } from "../common/generalSettings";
import { insertPublicationToken, insertReadText, removeStoredDocument } from "../editor/editor";
import {
  canSend as decideCanSend, EDITOR_LABEL, errorLine as decideErrorLine, GOAL_PLACEHOLDER, GOAL_WAIT_GOAL, GOAL_WAIT_RUN, lengthLine,
  PLACEHOLDER, sendBlock, sendButton, SendButtonClicks, type CanSendInput,
} from "../editor/composerRules";
import {
  contextRing, draftSelection, entryOf, readParameters, SELECTION_NOT_SAVED, storeChoice, storeDraftSelection, readSelectionStore,
  HOSTED_PRESET, type ContextUsage, type ModelEntry,
} from "./modelSelection";
import { ModelPicker } from "./ModelPicker";
import { focusHandOverVersion, handFocusTo, replayPaste, subscribeFocusHandOver, takeHandedFocus, takeHeldPastes } from "./composerFocus";
import { PredictionController } from "./prediction";
import { useInitialReady } from "../market/MarketProvider";
import { ABANDON_LABEL, CLEAR_INVALID_CONFIRM, CLEAR_INVALID_LABEL, EDITED_RESEND, UNCONFIRMED_NOTICE } from "./submission";
import { REFERENCE_WITHOUT_PATH, type ReferenceToken } from "../editor/tokens";
import {
  QUOTA_ERRORS, type BootstrapState, type Conversation, type Run,
} from "../common/conversation";
import { useAccount } from "../account/AccountProvider";
import { openAccountPage } from "../account/subPages";
import { useWallet } from "../wallet";
import { useDraft, useModels, useResearchChanged, useSelectionStore, useWorkspace } from "./workspace";
import type { ModelSelection } from "./sendRecords";
import { Icon } from "../common/icons";

export const LAST_EDITED_KEY = "kestrova.composer.last-edited.v1";
export const BALANCE_TITLE = "账户模型额度不足";
export const BALANCE_TEXT = "补充额度后可继续使用 Kestrova 模型，也可切换其他模型。";
export const WALLET_POLL_MS = 30000;

export interface ComposerProps {
  draftKey: string;
  threadId: string;
  workspaceId: string;
  topicId: string | null;
  research: BootstrapState | null;
  conversation: Conversation | null;
  conversationLoaded: boolean;
  activeRun: Run | null;
  blocked: boolean;
  visible: boolean;
  onStop: () => void;
  // Errors of the model list and selection go to the screen's operation line.
  onModelError: (text: string) => void;
  // Whether the model list came without a model to select (the screen then
  // shows the configuration's error).
  onModelMissing?: (missing: boolean) => void;
}

// Window focus and document visibility, followed.
export function useWindowAttention() {
  const read = () => `${document.visibilityState === "visible" ? 1 : 0}${document.hasFocus() ? 1 : 0}`;
  const [value, setValue] = useState(read);
  useEffect(() => {
    const update = () => setValue(read());
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
    };
  }, []);
  return { visible: value[0] === "1", focused: value[1] === "1" };
}

function ContextRing({ usage, entry }: { usage: ContextUsage | null; entry: ModelEntry | null }) {
  if (usage === null || entry === null || usage.model !== entry.model || !usage.context_window || usage.context_window <= 0) return null;
  const ring = contextRing(usage);
  const radius = 7;
  const circumference = 2 * Math.PI * radius;
  return (
    <Tooltip content={<span className="context-lines">{ring.lines.map((line) => <span key={line}>{line}</span>)}</span>}>
      <button type="button" className="icon-button context-ring" aria-label={ring.label} data-percent={ring.percent}>
        <svg viewBox="0 0 18 18" width={18} height={18} aria-hidden="true" focusable="false">
          <circle cx="9" cy="9" r={radius} fill="none" stroke="currentColor" strokeOpacity="0.25" strokeWidth="2" />
          <circle cx="9" cy="9" r={radius} fill="none" stroke="currentColor" strokeWidth="2"
            strokeDasharray={`${(ring.percent / 100) * circumference} ${circumference}`} transform="rotate(-90 9 9)" />
        </svg>
      </button>
    </Tooltip>
  );
}

// The balance notice's wallet: the account's shared wallet store (read when
// it starts, on focus and on its window event), refreshed every 30 s while
// the notice may show.
function useWalletAvailable(active: boolean): number | null {
  const accountId = useAccount().session?.account.id ?? null;
  const wallet = useWallet(active ? accountId : null);
  const refresh = useRef(wallet.refresh);
  refresh.current = wallet.refresh;
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void refresh.current(), WALLET_POLL_MS);
    return () => clearInterval(timer);
  }, [active]);
  return wallet.value?.available_micro_cny ?? null;
}

// One for all composers: the click that sends and the next click of the same
// double click can land on two of them (a new conversation's and its thread's).
const sendButtonClicks = new SendButtonClicks();

export function Composer(props: ComposerProps) {
  const { draftKey, threadId, activeRun, conversation, research } = props;
  const { host, submissions } = useWorkspace();
  const draft = useDraft(host.drafts, draftKey);
  const submissionState = useSyncExternalStore(submissions.subscribe, submissions.getState);
  const view = useMemo(() => submissions.draftView(draftKey), [submissions, submissionState, draftKey]);
  const general = useGeneralSettings();
  const settings = general.ready ? general.value : null;
  const { models, error: modelsError, loaded: modelsLoaded } = useModels();
  const store = useSelectionStore();
  const attention = useWindowAttention();
  const guest = currentScope() === "guest";
  const [ownSend, setOwnSend] = useState(false);
  const [storageError, setStorageError] = useState("");
  const [confirmClear, setConfirmClear] = useState(false);
  const [composing, setComposing] = useState(false);
  const [references, setReferences] = useState<ReferenceToken[]>([]);
  const referencesWithoutPath = references.some((reference) => reference.path === "");
  const editorView = useRef<EditorView | null>(null);
  const formRef = useRef<HTMLDivElement>(null);
  useSyncExternalStore(inputs.subscribe, inputs.version);
  const staged = inputs.draft(draftKey);
  useEffect(() => {
    // An ordinary browser has no staged inputs to list.
    if (hasDesktop) void inputs.open(draftKey);
  }, [draftKey]);

  // ---- model selection ----
  const { selection, own } = draftSelection(store, draftKey, models);
  const entry = entryOf(models, selection);
  const selectionKey = JSON.stringify(selection);
  useEffect(() => {
    if (own || selection === null || !draftKey.startsWith("new:")) return;
    if (!storeDraftSelection(profileLocalStorage, draftKey, selection)) props.onModelError(SELECTION_NOT_SAVED);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draftKey, selectionKey, own]);
  const refreshed = useRef(new Set<string>());
  // The selections whose refresh has answered: until then a stored selection
  // that names no listed model is still loading.
  const [resolved, setResolved] = useState<ReadonlySet<string>>(() => new Set());
  const asked = `${draftKey}\n${selectionKey}`;
  const refreshing = selection !== null && entry === null && models.length > 0 && !guest;
  useEffect(() => {
    if (!refreshing) return;
    if (refreshed.current.has(asked)) return;
    refreshed.current.add(asked);
    const before = JSON.stringify(readSelectionStore(profileLocalStorage).drafts[draftKey] ?? null);
    call<ModelSelection | null>("refresh_model_selection", { selection }).then((answer) => {
      if (answer === null || typeof answer !== "object") return;
      const now = JSON.stringify(readSelectionStore(profileLocalStorage).drafts[draftKey] ?? null);
      if (now !== before) return;
      if (!storeDraftSelection(profileLocalStorage, draftKey, answer)) props.onModelError(SELECTION_NOT_SAVED);
    }, (error) => props.onModelError(errorText(error)))
      .finally(() => setResolved((done) => new Set(done).add(asked)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asked, refreshing]);
  // The model button names no model before it knows the draft's own.
  const selectionLoading = !modelsLoaded || (refreshing && !resolved.has(asked));
  useEffect(() => props.onModelError(modelsError), [modelsError]); // eslint-disable-line react-hooks/exhaustive-deps
  // A list still loading is no missing model.
  const modelMissing = modelsLoaded && selection === null;
  useEffect(() => props.onModelMissing?.(modelMissing), [modelMissing]); // eslint-disable-line react-hooks/exhaustive-deps
  const choose = (next: ModelSelection) => {
    if (!storeChoice(profileLocalStorage, draftKey, next)) props.onModelError(SELECTION_NOT_SAVED);
  };

  // ---- context usage ----
  const [usage, setUsage] = useState<ContextUsage | null>(null);
  const usageRequest = useRef(0);
  const readUsage = () => {
    if (threadId === "" || settings?.show_context === false) {
      setUsage(null);
      return;
    }
    const own = ++usageRequest.current;
    call<ContextUsage | null>("context_usage", { thread: threadId }).then(
      (answer) => own === usageRequest.current && setUsage(answer && typeof answer === "object" ? answer : null),
      () => own === usageRequest.current && setUsage(null),
    );
  };
  useEffect(readUsage, [threadId, settings?.show_context]); // eslint-disable-line react-hooks/exhaustive-deps
  useResearchChanged(readUsage);

  // ---- state of the send ----
  const text = draft.text;
  const unavailableReference = referencesWithoutPath ? REFERENCE_WITHOUT_PATH : "";
  const goal = currentGoalOf(conversation?.goals);
  const currentGoal = goal !== null;
  const goalLocked = view.pending || view.unconfirmed !== null;
  const goalUnavailable = activeRun !== null ? GOAL_WAIT_RUN : currentGoal ? GOAL_WAIT_GOAL : "";
  const cards = staged.cards;
  const errorLineText = storageError || decideErrorLine({
    attachmentsError: staged.error, unavailableReference, goalMode: draft.goal, goalLocked, activeRun: activeRun !== null,
    currentGoal, hasImageCard: cards.some((card) => card.kind === "image"), modelHasImage: entry?.image === true,
    hasFileCard: cards.some((card) => card.kind === "file" || card.kind === "directory"),
    executionEnabled: research?.execution_enabled !== false,
  });
  const environment = research?.environment?.status;
  const pending = view.pending;
  const readOnly = ownSend || pending || (threadId !== "" && !props.conversationLoaded) || props.blocked;
  const sendInput: CanSendInput = {
    guest, modelSelected: selection !== null, activeRunStatus: activeRun?.status ?? null, settingsLoaded: settings !== null,
    pending, blocked: props.blocked, text, environmentUsable: environment === "ready" || environment === "disabled",
    ownSendRunning: ownSend, attachmentsBusy: inputs.blocksSend(draftKey), errorLine: errorLineText, goalMode: draft.goal,
    cards: cards.length,
  };
  const canSendNow = decideCanSend(sendInput);
  // Why it cannot, where nothing else in view says so.
  const block = sendBlock({
    ...sendInput, modelsLoaded, modelProblem: modelsError || research?.configuration_error || "",
    settingsError: general.error, environmentStatus: environment ?? null, attachmentsWait: inputs.sendWait(draftKey),
  });
  const waitLine = block !== null && block.place === "notice" ? block.text : "";
  // A follow-up refused for want of the settings asks for them at once.
  const refused = () => {
    if (settings === null) void general.retry();
  };
  // The draft is locked while its composer sends: no reference is staged into it then.
  useEffect(() => {
    inputs.lock(draftKey, ownSend || view.sending);
  }, [draftKey, ownSend, view.sending]);
  useEffect(() => () => inputs.lock(draftKey, false), [draftKey]);
  // A publication from a research view goes in at the cursor, unless the composer sends.
  const sendingNow = useRef(false);
  sendingNow.current = ownSend || view.sending;
  useEffect(() => registerPublicationInserter(draftKey, (token) => {
    const current = editorView.current;
    if (current === null || sendingNow.current) return false;
    insertPublicationToken(current, token);
    return true;
  }), [draftKey]);
  const lastRun = conversation?.runs.at(-1) ?? null;
  const retryScheduled = activeRun !== null && lastRun?.id === activeRun.id && lastRun.recovery != null;
  const button = sendButton({ pending, activeRunStatus: activeRun?.status ?? null, empty: text.trim() === "", retryScheduled, canSend: canSendNow });

  const send = async () => {
    // The guest's text waits for the sign-in it asks for.
    if (currentScope() === "guest") holdMessage(text);
    if (!requireSignIn()) return;
    if (!canSendNow || ownSend) {
      refused();
      return;
    }
    // The staged inputs it names: those of an unconfirmed send unchanged,
    // whose text must not have changed either.
    const recorded = submissions.recordedRequest(draftKey);
    if (recorded !== null && recorded.prompt !== text) {
      submissions.refuse(draftKey, EDITED_RESEND);
      return;
    }
    const attachments = recorded !== null
      ? [...recorded.attachments]
      : inputs.sendIds(draftKey, references.map((reference) => reference.path));
    // The focus goes on in the composer of the draft the message went to.
    const focused = formRef.current?.contains(document.activeElement) === true;
    let target = draftKey;
    setOwnSend(true);
    // Held until the send is answered: a paste meanwhile waits for the
    // composer the message went to.
    if (focused) handFocusTo(draftKey);
    try {
      const goalSend = draft.goal;
      const accepted = await submissions.send({
        draftKey, prompt: text, attachments, goal: draft.goal, threadId, workspaceId: props.workspaceId,
        topicId: threadId === "" ? props.topicId : null, selection,
        followup: activeRun !== null ? { run_id: activeRun.id, mode: settings?.followup_mode ?? "queue" } : null,
      });
      if (accepted !== null) {
        removeStoredDocument(profileLocalStorage, draftKey);
        inputs.clear(draftKey);
        if (goalSend) host.drafts.setGoal(draftKey, false);
        target = accepted.thread_id;
      }
    } finally {
      setOwnSend(false);
      if (focused) handFocusTo(target);
    }
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  // ---- prediction ----
  const [, setPredictionTick] = useState(0);
  const prediction = useMemo(() => new PredictionController({
    call: (command, args) => call(command, args),
    changed: () => setPredictionTick((tick) => tick + 1),
  }), []);
  useEffect(() => () => prediction.dispose(), [prediction]);
  // Nothing is predicted before the first market data are ready (the
  // preparation screen covers the window meanwhile).
  const marketReady = useInitialReady() === true;
  const predictionHolds = marketReady && settings !== null && settings.predicted_messages && attention.visible && attention.focused && props.visible
    && threadId !== "" && lastRun !== null && entry !== null && lastRun.profile?.model === entry.model && !props.blocked
    && activeRun === null && !draft.goal && !currentGoal && (conversation?.followups.length ?? 0) === 0 && !openQuestions(conversation)
    && !readOnly && text === "" && lastRun.status === "succeeded" && lastRun.finished_at !== null;
  useEffect(() => {
    prediction.update(threadId, predictionHolds ? lastRun!.id : null);
  });
  const predicted = predictionHolds && !composing ? prediction.text() : null;

  // ---- balance notice ----
  const quotaFailed = lastRun?.status === "failed" && QUOTA_ERRORS.includes(lastRun.error ?? "") && entry?.preset === HOSTED_PRESET;
  const available = useWalletAvailable(quotaFailed);
  const accountId = useAccount().session?.account.id ?? null;
  const [pickerRequest, setPickerRequest] = useState(0);

  // The focus handed to this composer, taken once it is shown and editable.
  const handOver = useSyncExternalStore(subscribeFocusHandOver, focusHandOverVersion);
  // Pastes made on the way come with it, into this text box.
  useEffect(() => {
    if (readOnly || !props.visible) return;
    const current = editorView.current;
    if (current === null) return;
    const pastes = takeHeldPastes(draftKey);
    takeHandedFocus(draftKey, current.dom, () => current.focus());
    for (const paste of pastes) replayPaste(current.dom, paste);
  }, [handOver, readOnly, props.visible, draftKey]);

  const latest = useRef({ readOnly });
  latest.current = { readOnly };
  const recordFocus = () => {
    composerFocused(draftKey);
    if (!readOnly) profileSessionStorage.setItem(LAST_EDITED_KEY, draftKey);
  };
  // The guest's text waits for whatever sign-in opens while it is shown.
  useEffect(() => {
    if (!guest || !props.visible) return;
    return offerComposerText(draftKey, () => host.drafts.text(draftKey));
  }, [guest, props.visible, draftKey, host]);

  // ---- goal mode ----
  const setGoalMode = (on: boolean) => {
    if (on && (goalLocked || goalUnavailable !== "")) return;
    host.drafts.setGoal(draftKey, on);
    if (!on) editorView.current?.focus();
  };

  // ---- completion ----
  const commandsRef = useRef({ activeRun: false, hasThread: false, goalLocked: false, goalUnavailable: "" });
  commandsRef.current = { activeRun: activeRun !== null, hasThread: threadId !== "", goalLocked, goalUnavailable };
  const runCommand = useRef<(id: CommandId) => void>(() => {});
  runCommand.current = (id) => {
    if (id === "goal") setGoalMode(true);
    else if (id === "model") setPickerRequest((count) => count + 1);
    else if (id === "new") host.startNewConversation(props.workspaceId);
    else if (props.threadId !== "") void copyThreadMarkdown(props.threadId);
  };
  const completion = useMemo(() => new CompletionController({
    call: (command, args) => call(command, args),
    errorText,
    channel: (onmessage) => channel(onmessage),
    storage: profileLocalStorage,
    draft: () => draftKey,
    commands: () => ({ goalDraft: true, commandsOffered: true, ...commandsRef.current }),
    runCommand: (id) => runCommand.current(id),
    attachmentsError: (message) => inputs.setError(draftKey, message),
    frame: (run) => requestAnimationFrame(() => run()),
  }), [draftKey]);
  useEffect(() => () => completion.dispose(), [completion]);
  useEffect(() => {
    if (readOnly && completion.open) completion.close(false);
  }, [readOnly, completion]);

  // A text card's text ("在文本框中显示 ›") at the editor's selection, read as
  // a paste of it would be. The focus goes to the editor: the card's button
  // that had it is about to go, and a key with the focus on the page instead
  // would still edit the text box's content behind the editor's back (an
  // Enter there adds a paragraph instead of sending).
  const insertText = (value: string) => {
    const current = editorView.current;
    if (current === null) return;
    insertReadText(current, value, settings?.plain_text === true);
    const focused = document.activeElement;
    if (focused === null || focused === document.body || formRef.current?.contains(focused) === true) current.focus();
  };

  // ---- questions, follow-ups, goal ----
  const questionIds = useMemo(() => new Set(questionsOf(conversation?.tools).map((question) => question.id)), [conversation]);
  const archived = conversation?.thread.archived === true;

  return (
    <div className="composer" data-draft-key={draftKey}>
      {conversation !== null ? (
        <FollowupList followups={conversation.followups ?? []} questionIds={questionIds} activeRun={activeRun} blocked={props.blocked} />
      ) : null}
      {goal !== null ? <GoalBar goal={goal} blocked={props.blocked} /> : null}
      {view.unconfirmed !== null && !view.sending ? (
        <div className="composer-notice" role="status">
          <span>{UNCONFIRMED_NOTICE}</span>
          <button type="button" className="text-button" onClick={() => void submissions.abandon(draftKey)}>{ABANDON_LABEL}</button>
        </div>
      ) : null}
      {view.invalid !== "" ? (
        <div className="composer-notice composer-notice-error" role="alert">
          <span>{view.invalid}</span>
          {confirmClear ? (
            <span className="composer-confirm">
              <span>{CLEAR_INVALID_CONFIRM}</span>
              <button type="button" className="text-button" onClick={() => {
                setConfirmClear(false);
                void submissions.clearInvalid(draftKey);
              }}>确认清除</button>
              <button type="button" className="text-button" onClick={() => setConfirmClear(false)}>取消</button>
            </span>
          ) : (
            <button type="button" className="text-button" onClick={() => setConfirmClear(true)}>{CLEAR_INVALID_LABEL}</button>
          )}
        </div>
      ) : null}
      {quotaFailed && !(available !== null && available > 0) ? (
        <div className="composer-notice" role="status" aria-label={BALANCE_TITLE}>
          <strong>{BALANCE_TITLE}</strong>
          <span>{BALANCE_TEXT}</span>
          <button type="button" className="text-button" onClick={() => {
            if (!requireSignIn()) return;
            if (accountId !== null) openAccountPage(accountId, "credits", "conversation");
          }}>补充额度</button>
          <button type="button" className="text-button" onClick={() => setPickerRequest((count) => count + 1)}>切换模型</button>
        </div>
      ) : null}
      {threadId !== "" && conversation !== null ? (
        <QuestionPanel thread={threadId} tools={conversation.tools} archived={archived} conversationRevision={conversation.revision}
          draftText={() => host.drafts.text(draftKey)} setDraftText={(next) => host.drafts.setText(draftKey, next)}
          focusComposer={() => editorView.current?.focus()} />
      ) : null}
      <div className="composer-form" onFocus={recordFocus} data-goal={draft.goal ? "true" : undefined} ref={formRef}>
        <PublicationTokenTips view={editorView} />
        <CompletionPopup controller={completion} form={formRef} editor={() => editorView.current?.dom ?? null}
          listId={`composer-completion-${draftKey.replace(/[^A-Za-z0-9_-]/g, "_")}`} />
        <AttachmentCards store={inputs} draftKey={draftKey} readOnly={readOnly} onInsertText={insertText} />
        <Editor draftKey={draftKey} text={text} plain={settings?.plain_text === true} readOnly={readOnly}
          label={EDITOR_LABEL} placeholder={predicted !== null ? "" : draft.goal ? GOAL_PLACEHOLDER : PLACEHOLDER}
          shortcut={settings?.send_shortcut ?? "enter"} canSend={canSendNow} prediction={predicted}
          onText={(next, key) => {
            if (key === draftKey) setStorageError("");
            host.drafts.setText(key, next);
          }}
          onSend={() => void sendRef.current()} onRefused={refused} onAcceptPrediction={() => prediction.taken()}
          onStorageError={setStorageError} onComposing={setComposing}
          onReferences={setReferences}
          editorRef={(current) => {
            editorView.current = current;
            completion.attach(current);
          }}
          popupKey={(event) => completion.key(event)}
          onViewUpdate={(current) => completion.update(current, latest.current.readOnly)}
          pasteAttachments={(event) => inputs.paste(draftKey, event.clipboardData)}
          clipboardFiles={() => void inputs.clipboardFiles(draftKey, false)} />
        {errorLineText !== "" ? <p className="composer-error" role="alert">{errorLineText}</p> : null}
        {lengthLine(text) !== "" ? <p className="composer-length">{lengthLine(text)}</p> : null}
        {waitLine !== "" ? <p className="composer-wait" role="status">{waitLine}</p> : null}
        <div className="composer-toolbar">
          <AddButton disabled={readOnly || inputs.busy(draftKey)} onClick={() => completion.togglePlus()} />
          {draft.goal ? (
            <Tooltip content="退出目标模式">
              <button type="button" className="text-button composer-goal" aria-pressed="true" aria-label="取消目标设置"
                disabled={readOnly || goalLocked} onClick={() => setGoalMode(false)}>目标</button>
            </Tooltip>
          ) : null}
          <span className="composer-spacer" />
          {threadId !== "" && settings?.show_context !== false ? <ContextRing usage={usage} entry={entry} /> : null}
          <ModelPicker models={models} selection={selection} entry={entry} loading={selectionLoading} disabled={pending || activeRun !== null}
            parameters={readParameters(profileLocalStorage)} onChoose={choose} onManage={() => host.openSettings("models")}
            openRequest={pickerRequest} focusComposer={() => editorView.current?.focus()} />
          <Tooltip content={button.tooltip}>
            {/* A busy button stays hoverable for its tooltip: disabled for assistive technology only. */}
            <button type="button" className={`composer-send composer-send-${button.mode}`} aria-label={button.label}
              disabled={button.disabled && button.mode !== "busy"} aria-disabled={button.disabled ? true : undefined}
              aria-busy={button.mode === "busy" ? true : undefined}
              onClick={(event) => {
                if (!sendButtonClicks.acts(button, event.detail, event.timeStamp)) return;
                if (button.mode === "stop") props.onStop();
                else void send();
              }}>
              {button.mode === "busy" ? <Spinner /> : <Icon name={button.mode === "stop" ? "stop" : "arrow-up"} filled={button.mode === "stop"} />}
            </button>
          </Tooltip>
        </div>
      </div>
    </div>
  );
}

function openQuestions(conversation: Conversation | null): boolean {
  for (const tool of (conversation?.tools ?? []) as { name?: string; result?: { questions?: { status?: string }[] } | null }[]) {
    if (tool.name !== "request_user_input" && tool.name !== "request_user_input_async") continue;
    if ((tool.result?.questions ?? []).some((question) => question.status === "open")) return true;
  }
  return false;
}
