// The composer's decisions that need no editor: when Enter sends, whether the
// composer can send and why not, its error and length lines, and what the
// send button is.

import type { SendShortcut } from "../common/generalSettings";
import { codePoints } from "./document";

export type { SendShortcut };

export interface EnterContext {
  shortcut: SendShortcut;
  shift: boolean;
  // Ctrl, or Cmd on a Mac keyboard.
  control: boolean;
  composing: boolean;
  inListItem: boolean;
  inCodeBlock: boolean;
  textHasLineFeed: boolean;
}

// "compose": the input method takes the key; "send"; "edit": the editor
// inserts the line (a send that the composer cannot make edits as well).
export function enterAction(context: EnterContext): "compose" | "send" | "edit" {
  if (context.composing) return "compose";
  if (context.shift) return "edit";
  if (context.control) return "send";
  if (context.inListItem || context.inCodeBlock || context.shortcut === "control_enter") return "edit";
  if (context.shortcut === "multiline") return context.textHasLineFeed ? "edit" : "send";
  return "send";
}

export const TEXT_LIMIT = 16000;
export const LENGTH_LINE_FROM = 14400;

const grouped = (value: number) => value.toLocaleString("en-US");

export function lengthLine(text: string): string {
  const count = codePoints(text);
  if (count < LENGTH_LINE_FROM) return "";
  return `${grouped(count)} / ${grouped(TEXT_LIMIT)} 字符${count > TEXT_LIMIT ? "，请缩短文本后发送" : ""}`;
}

export const overLimit = (text: string) => codePoints(text) > TEXT_LIMIT;

export const GOAL_WAIT_RUN = "请等待当前执行结束后设置目标。";
export const GOAL_WAIT_GOAL = "请先完成或清除当前目标。";
export const IMAGE_UNSUPPORTED = "所选模型尚未启用图片输入，请更换模型或移除图片。";
export const FILES_NEED_ENVIRONMENT = "文件输入需要就绪的研究执行环境；也可将文本恢复到编辑区发送。";

export interface ErrorLineInput {
  attachmentsError: string;
  unavailableReference: string;
  goalMode: boolean;
  goalLocked: boolean;
  activeRun: boolean;
  currentGoal: boolean;
  hasImageCard: boolean;
  modelHasImage: boolean;
  hasFileCard: boolean;
  executionEnabled: boolean;
}

export function errorLine(input: ErrorLineInput): string {
  if (input.attachmentsError !== "") return input.attachmentsError;
  if (input.unavailableReference !== "") return input.unavailableReference;
  if (input.goalMode && !input.goalLocked) {
    if (input.activeRun) return GOAL_WAIT_RUN;
    if (input.currentGoal) return GOAL_WAIT_GOAL;
  }
  if (input.hasImageCard && !input.modelHasImage) return IMAGE_UNSUPPORTED;
  if (input.hasFileCard && !input.executionEnabled) return FILES_NEED_ENVIRONMENT;
  return "";
}

export interface CanSendInput {
  guest: boolean;
  modelSelected: boolean;
  activeRunStatus: string | null;
  settingsLoaded: boolean;
  pending: boolean;
  blocked: boolean;
  text: string;
  environmentUsable: boolean;
  ownSendRunning: boolean;
  attachmentsBusy: boolean;
  errorLine: string;
  goalMode: boolean;
  cards: number;
}

export function canSend(input: CanSendInput): boolean {
  const hasContent = input.text.trim() !== "" || (!input.goalMode && input.cards > 0);
  if (!hasContent) return false;
  if (input.guest) return true;
  if (!input.modelSelected) return false;
  if (input.activeRunStatus !== null && (!input.settingsLoaded || input.activeRunStatus === "cancelling")) return false;
  return !(input.pending || input.blocked || overLimit(input.text) || !input.environmentUsable || input.ownSendRunning
    || input.attachmentsBusy || input.errorLine !== "");
}

// Why a composer with content cannot send, and where it says so: its own
// wait line ("notice") for the states no other part of it shows, or the part
// that shows it already. Enter in an editable composer that cannot send edits
// (the send rule above), so the reason must be in view.
export const SETTINGS_READING = "正在读取设置，读取后即可发送跟进消息。";
export const settingsUnread = (error: string) => `无法读取设置：${error}，正在重试。`;
export const RUN_STOPPING = "正在停止当前执行，停止后即可发送。";
export const MODELS_READING = "正在读取模型配置，读取后即可发送。";
export const NO_MODEL = "尚未选择模型，请在模型菜单中选择或添加模型配置后发送。";
export const ENVIRONMENT_UNKNOWN = "研究环境尚未就绪，暂时无法发送。";
export const ATTACHMENTS_READING = "正在读取附件…";
export const ATTACHMENTS_STAGING = "正在添加附件…";
export const ATTACHMENTS_NOT_RESTORED = "附件未能恢复，请重新打开会话后重试。";
export const CARD_NOT_READY = "附件尚未就绪，暂时无法发送。";
export const CANNOT_SEND = "暂时无法发送。";
// The environment notice's titles (shown above the composer).
export const ENVIRONMENT_CHECKING = "正在检查执行环境…";
export const ENVIRONMENT_UNAVAILABLE = "执行环境暂不可用";

// The attachments' part in the send: "listing" while the draft's list is
// read, "staging" while a reference is being staged before its card shows,
// "card" while a card is processing or failed (the card says so), "failed"
// when the list could not be read.
export type AttachmentsWait = "none" | "listing" | "staging" | "card" | "failed";

export interface SendBlockInput extends CanSendInput {
  modelsLoaded: boolean;
  // The model list's failure or the configuration's error, shown in the
  // screen's operation line while no model is selected.
  modelProblem: string;
  settingsError: string;
  // The research state's environment status; null without a research state.
  environmentStatus: string | null;
  attachmentsWait: AttachmentsWait;
}

export type SendBlockPlace = "notice" | "operation-line" | "error-line" | "length-line" | "environment-notice" | "card" | "read-only";

export interface SendBlock {
  place: SendBlockPlace;
  // The reason; empty only for a read-only composer, which takes no Enter.
  text: string;
}

// Null when the composer can send or has nothing to send.
export function sendBlock(input: SendBlockInput): SendBlock | null {
  if (canSend(input)) return null;
  const hasContent = input.text.trim() !== "" || (!input.goalMode && input.cards > 0);
  if (!hasContent) return null;
  const notice = (text: string): SendBlock => ({ place: "notice", text });
  if (input.pending || input.blocked || input.ownSendRunning) return { place: "read-only", text: "" };
  if (!input.modelSelected) {
    if (!input.modelsLoaded) return notice(MODELS_READING);
    return input.modelProblem !== "" ? { place: "operation-line", text: input.modelProblem } : notice(NO_MODEL);
  }
  if (input.activeRunStatus === "cancelling") return notice(RUN_STOPPING);
  if (input.activeRunStatus !== null && !input.settingsLoaded) {
    return notice(input.settingsError !== "" ? settingsUnread(input.settingsError) : SETTINGS_READING);
  }
  if (input.errorLine !== "") return { place: "error-line", text: input.errorLine };
  if (overLimit(input.text)) return { place: "length-line", text: lengthLine(input.text) };
  if (!input.environmentUsable) {
    if (input.environmentStatus === null) return notice(ENVIRONMENT_UNKNOWN);
    return { place: "environment-notice", text: input.environmentStatus === "checking" ? ENVIRONMENT_CHECKING : ENVIRONMENT_UNAVAILABLE };
  }
  if (input.attachmentsBusy) {
    switch (input.attachmentsWait) {
      case "listing": return notice(ATTACHMENTS_READING);
      case "staging": return notice(ATTACHMENTS_STAGING);
      case "failed": return notice(ATTACHMENTS_NOT_RESTORED);
      case "card": return { place: "card", text: CARD_NOT_READY };
      case "none": break;
    }
  }
  // Every state that refuses is named above; one added to the rule without
  // its reason still says that it cannot send.
  return notice(CANNOT_SEND);
}

export const STOP_LABEL = "停止执行";
export const STOPPING_TOOLTIP = "正在停止…";
export const CONFIRMING_TOOLTIP = "正在确认发送…";
export const CONFIRMING_LABEL = "正在确认发送";
export const SEND_LABEL = "发送问题";
export const FOLLOWUP_TOOLTIP = "发送跟进消息";

export interface SendButton {
  mode: "busy" | "stop" | "send";
  label: string;
  tooltip: string;
  disabled: boolean;
}

export function sendButton(input: { pending: boolean; activeRunStatus: string | null; empty: boolean; retryScheduled: boolean; canSend: boolean }): SendButton {
  if (input.activeRunStatus === "cancelling") return { mode: "busy", label: STOP_LABEL, tooltip: STOPPING_TOOLTIP, disabled: true };
  if (input.pending) return { mode: "busy", label: CONFIRMING_LABEL, tooltip: CONFIRMING_TOOLTIP, disabled: true };
  if (input.activeRunStatus !== null && (input.empty || input.retryScheduled)) {
    return { mode: "stop", label: STOP_LABEL, tooltip: STOP_LABEL, disabled: false };
  }
  return {
    mode: "send",
    label: SEND_LABEL,
    tooltip: input.activeRunStatus !== null ? FOLLOWUP_TOOLTIP : SEND_LABEL,
    disabled: !input.canSend,
  };
}

// The longest a person's double click lasts, from its first click to its last.
export const DOUBLE_CLICK_MS = 500;

// Clicks on the send or stop button, remembered across composers: a click
// that sends can turn the button into 停止执行 at once (a new conversation's
// composer even hands over to its thread's), and the second click of the same
// double click must not stop what the first sent. On 停止执行 only the first
// click of a sequence acts: the later ones would ask to stop it again.
export class SendButtonClicks {
  private sentAt: number | null = null;

  // Whether a click on `button` acts. `detail` is the click's count in its
  // click sequence (0 from the keyboard), `at` its time in milliseconds.
  acts(button: SendButton, detail: number, at: number): boolean {
    if (button.disabled) return false;
    if (button.mode === "send") {
      this.sentAt = at;
      return true;
    }
    if (button.mode !== "stop") return true;
    if (detail >= 2) return false;
    // Within a double click's time after the click that sent.
    return this.sentAt === null || at < this.sentAt || at - this.sentAt >= DOUBLE_CLICK_MS;
  }
}

export const PLACEHOLDER = "提出问题，或继续追问…";
export const GOAL_PLACEHOLDER = "描述你的目标，定义可衡量的成果，以获得最佳效果";
export const EDITOR_LABEL = "研究问题";
