// The page "常规": default programs, editor behaviour, follow-up mode and
// notifications, all fields of the general settings record.

import { useEffect, useState } from "react";
import { call, errorText } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { operationNotices } from "../common/notices";
import { Section, SettingRow, SettingSelect, Switch, type SelectOption } from "../common/settingRows";
import { useGeneralSettings, type GeneralSettings } from "../common/generalSettings";

export const PROGRAM_GONE = "已不可用，请重新选择";
export const PREVIEW_NOTICE = "notification-preview";

interface Program {
  value: string;
  label: string;
}

const DEFAULT_PROGRAMS: Program[] = [{ value: "default", label: "系统默认应用" }];
const DEFAULT_SHELLS: Program[] = [{ value: "powershell", label: "PowerShell" }];

function programList(value: unknown, fallback: Program[]): Program[] {
  if (!Array.isArray(value)) return fallback;
  const list = value.filter((entry): entry is Program =>
    typeof entry === "object" && entry !== null && typeof entry.value === "string" && typeof entry.label === "string");
  return list.length > 0 ? list : fallback;
}

// The program choices, with a stored value missing from them shown as an
// extra disabled choice.
export function programOptions(list: Program[], stored: string): SelectOption[] {
  const options: SelectOption[] = list.map((entry) => ({ value: entry.value, label: entry.label }));
  if (!list.some((entry) => entry.value === stored)) options.push({ value: stored, label: PROGRAM_GONE, disabled: true });
  return options;
}

const SEND_SHORTCUTS: SelectOption[] = [
  { value: "enter", label: "按 Enter 键" },
  { value: "multiline", label: "多行提示使用 Ctrl + Enter" },
  { value: "control_enter", label: "总是使用 Ctrl + Enter" },
];
const FOLLOWUP_MODES: SelectOption[] = [{ value: "queue", label: "加入队列" }, { value: "steer", label: "调整方向" }];
const TURN_NOTIFICATIONS: SelectOption[] = [
  { value: "never", label: "从不" }, { value: "away", label: "未查看该对话时" }, { value: "always", label: "始终" },
];
const SOUNDS: SelectOption[] = [
  { value: "breakout", label: "突破" }, { value: "range", label: "震荡" }, { value: "missed", label: "踏空" }, { value: "none", label: "无" },
];

export function GeneralPage() {
  const general = useGeneralSettings();
  const [programs, setPrograms] = useState<Program[]>(DEFAULT_PROGRAMS);
  const [shells, setShells] = useState<Program[]>(DEFAULT_SHELLS);
  const [programError, setProgramError] = useState("");
  const [notificationError, setNotificationError] = useState("");

  useEffect(() => {
    if (!hasDesktop) return;
    let live = true;
    Promise.all([call("desktop_programs", { shells: false }), call("desktop_programs", { shells: true })]).then(
      ([files, terminals]) => {
        if (!live) return;
        setPrograms(programList(files, DEFAULT_PROGRAMS));
        setShells(programList(terminals, DEFAULT_SHELLS));
      },
      (error) => live && setProgramError(errorText(error)),
    );
    call<{ error?: unknown }>("notification_status").then(
      (status) => live && setNotificationError(typeof status?.error === "string" ? status.error : ""),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const locked = general.saving || !general.ready;
  const value = general.value;
  const change = (changes: Partial<GeneralSettings>) => void general.update(changes);
  const chooseSound = async (sound: GeneralSettings["notification_sound"]) => {
    operationNotices.dismiss(PREVIEW_NOTICE);
    if (!(await general.update({ notification_sound: sound })) || sound === "none" || !hasDesktop) return;
    call("notification_preview", { sound }).catch((error) => operationNotices.error(PREVIEW_NOTICE, error));
  };

  return (
    <main className="settings-page" aria-label="常规设置">
      <h2 className="settings-title">常规</h2>
      {!general.ready && general.error !== "" ? <p className="settings-error" role="alert">{general.error}</p> : null}
      <Section title="常规">
        <SettingRow label="默认打开方式" description="打开本地文件和文件夹时使用的应用。"
          control={<SettingSelect label="默认打开方式" value={value.open_with} disabled={locked}
            options={programOptions(programs, value.open_with)} onChange={(open_with) => change({ open_with })} />} />
        <SettingRow label="集成终端 Shell" description="仅用于新建的手动终端，不影响 Agent 执行命令或已打开的终端。"
          control={<SettingSelect label="集成终端 Shell" value={value.terminal_shell} disabled={locked}
            options={programOptions(shells, value.terminal_shell)} onChange={(terminal_shell) => change({ terminal_shell })} />} />
        {programError !== "" ? <p className="settings-error" role="alert">{programError}</p> : null}
      </Section>
      <Section title="编辑器">
        <SettingRow label="显示预测消息" description="根据对话预测你接下来要发送的消息，开启时可能消耗少量模型额度。"
          control={<Switch label="显示预测消息" value={value.predicted_messages} disabled={locked}
            onChange={(predicted_messages) => change({ predicted_messages })} />} />
        <SettingRow label="纯文本编辑器" description="编写消息时，将代码、Markdown 和链接保留为纯文本。"
          control={<Switch label="纯文本编辑器" value={value.plain_text} disabled={locked} onChange={(plain_text) => change({ plain_text })} />} />
        <SettingRow label="显示上下文窗口使用情况"
          control={<Switch label="显示上下文窗口使用情况" value={value.show_context} disabled={locked}
            onChange={(show_context) => change({ show_context })} />} />
        <SettingRow label="发送快捷键" description="选择按 Enter 时发送消息还是插入新行。"
          control={<SettingSelect label="发送快捷键" value={value.send_shortcut} disabled={locked} options={SEND_SHORTCUTS}
            onChange={(send_shortcut) => change({ send_shortcut: send_shortcut as GeneralSettings["send_shortcut"] })} />} />
        <SettingRow label="跟进处理方式" description="运行时将后续消息加入队列，或调整当前运行的方向。"
          control={<SettingSelect label="跟进处理方式" value={value.followup_mode} disabled={locked} options={FOLLOWUP_MODES}
            onChange={(followup_mode) => change({ followup_mode: followup_mode as GeneralSettings["followup_mode"] })} />} />
      </Section>
      <Section title="通知">
        <SettingRow label="轮次结束通知" description="一轮回复完成或最终失败时提醒你。"
          control={<SettingSelect label="轮次结束通知" value={value.turn_notifications} disabled={locked} options={TURN_NOTIFICATIONS}
            onChange={(turn) => change({ turn_notifications: turn as GeneralSettings["turn_notifications"] })} />} />
        <SettingRow label="问题通知" description="在未查看该对话时，提醒你回答新问题。"
          control={<Switch label="问题通知" value={value.question_notifications} disabled={locked}
            onChange={(question_notifications) => change({ question_notifications })} />} />
        <SettingRow label="通知提示音" description="用于轮次结束和问题通知。"
          control={<SettingSelect label="通知提示音" value={value.notification_sound} disabled={locked} options={SOUNDS}
            onChange={(sound) => void chooseSound(sound as GeneralSettings["notification_sound"])} />} />
        {notificationError !== "" ? <p className="settings-error" role="alert">{notificationError}</p> : null}
      </Section>
    </main>
  );
}
