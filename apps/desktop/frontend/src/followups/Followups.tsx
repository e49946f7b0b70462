// The pending messages of a thread ("待处理消息") with their actions and
// inline editor, and the goal bar ("当前目标") with its timer.

import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../common/commands";
import { operationNotices } from "../common/notices";
import type { Followup, Goal, Run } from "../common/conversation";
import { Icon } from "../common/icons";
import { useDismiss } from "../common/layers";

export const EDIT_LIMIT = 16000;

export function followupStateText(followup: Pick<Followup, "status" | "mode">): string {
  if (followup.status === "sending") return "正在引导…";
  if (followup.status === "uncertain") return "接收未确认";
  if (followup.status === "paused") return "已暂停";
  if (followup.mode === "steer") return "等待引导";
  return "排队中";
}

export function followupPreview(followup: Followup): string {
  const prompt = followup.request?.prompt ?? "";
  const count = followup.request?.attachments?.length ?? 0;
  return (prompt.trim() === "" ? "所附资料" : prompt) + (count > 0 ? ` · ${count} 个附件` : "");
}

const codePoints = (text: string) => [...text].length;

function FollowupEntry({ followup, activeRun, blocked }: { followup: Followup; activeRun: Run | null; blocked: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<Followup | null>(null);
  const [text, setText] = useState("");
  const [menu, setMenu] = useState(false);
  const menuArea = useRef<HTMLSpanElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  useDismiss(menu, [menuArea], (restoreFocus) => {
    setMenu(false);
    if (restoreFocus) menuButton.current?.focus();
  });
  const locked = busy || followup.status === "sending";
  const cancelling = activeRun?.status === "cancelling";
  const uncertain = followup.status === "uncertain";

  const change = async (action: string, target: Pick<Followup, "id" | "revision">, prompt: string | null = null): Promise<Followup | null> => {
    setBusy(true);
    setError("");
    try {
      return await call<Followup>("followup_change", { id: target.id, revision: target.revision, action, prompt });
    } catch (failure) {
      setError(errorText(failure));
      return null;
    } finally {
      setBusy(false);
    }
  };
  const edit = async () => {
    setMenu(false);
    const paused = await change("pause", followup);
    if (paused === null) return;
    setEditing(paused);
    setText(paused.request?.prompt ?? followup.request?.prompt ?? "");
  };
  const save = async () => {
    if (editing === null) return;
    const saved = await change("edit", editing, text);
    if (saved !== null) setEditing(null);
  };
  const target = editing ?? followup;
  const attachments = target.request?.attachments?.length ?? 0;
  const saveDisabled = busy || codePoints(text) > EDIT_LIMIT || (text.trim() === "" && attachments === 0);

  return (
    <li className="followup" data-status={followup.status} data-mode={followup.mode}>
      <div className="followup-row">
        <span className="followup-icon" aria-hidden="true"><Icon name={followup.mode === "steer" ? "arrow-right" : "clock"} size={14} /></span>
        <span className="followup-preview" title={followup.request?.prompt ?? ""}>{followupPreview(followup)}</span>
        <span className="followup-state">{followupStateText(followup)}</span>
        {followup.status === "paused" && editing === null ? (
          <button type="button" className="text-button" aria-label="继续排队" title="继续排队" disabled={locked || blocked || cancelling}
            onClick={() => void change("queue", target)}>继续</button>
        ) : null}
        {activeRun !== null && !cancelling && editing === null && !uncertain ? (
          <button type="button" className="text-button" aria-label="引导这条消息" title="引导这条消息" disabled={locked || blocked}
            onClick={() => void change("steer", target)}>引导</button>
        ) : null}
        <button type="button" className="icon-button" aria-label="删除待处理消息" title="删除待处理消息" disabled={locked}
          onClick={() => void change("delete", target)}><Icon name="close" size={14} /></button>
        <span ref={menuArea} className="followup-menu">
          <button ref={menuButton} type="button" className="icon-button" aria-label="待处理消息" aria-haspopup="menu" aria-expanded={menu}
            onClick={() => setMenu((value) => !value)}><Icon name="more-horizontal" size={14} /></button>
          {menu ? (
            <span role="menu" className="menu">
              <button type="button" role="menuitem" disabled={locked || uncertain || editing !== null} onClick={() => void edit()}>编辑消息</button>
              <button type="button" role="menuitem" disabled={locked || uncertain || followup.status !== "pending"} onClick={() => {
                setMenu(false);
                void change("pause", target);
              }}>暂停排队</button>
            </span>
          ) : null}
        </span>
      </div>
      {editing !== null ? (
        <div className="followup-editor">
          <textarea aria-label="编辑待处理消息" rows={Math.min(6, Math.max(1, text.split("\n").length))} value={text}
            onChange={(event) => setText(event.target.value)} />
          <p className="followup-note">保存后保持暂停，附件不变</p>
          <button type="button" className="text-button" onClick={() => setEditing(null)}>取消编辑</button>
          <button type="button" className="button button-primary" disabled={saveDisabled} onClick={() => void save()}>保存消息</button>
        </div>
      ) : null}
      {error !== "" ? <p className="followup-error" role="alert">{error}</p>
        : followup.error ? <p className="followup-error" role="status">{followup.error}</p> : null}
    </li>
  );
}

export function FollowupList({ followups, questionIds, activeRun, blocked }: {
  followups: Followup[]; questionIds: ReadonlySet<string>; activeRun: Run | null; blocked: boolean;
}) {
  const listed = followups.filter((followup) => !questionIds.has(followup.id));
  if (listed.length === 0) return null;
  return (
    <section className="followups" aria-label="待处理消息">
      <ul>{listed.map((followup) => <FollowupEntry key={followup.id} followup={followup} activeRun={activeRun} blocked={blocked} />)}</ul>
    </section>
  );
}

// ---- goals ----

export const currentGoalOf = (goals: Goal[] | undefined) => (goals ?? []).find((goal) => ["active", "paused", "blocked"].includes(goal.status)) ?? null;

export function goalSeconds(goal: Pick<Goal, "elapsed_ms" | "running_since">, now: number): number {
  const running = goal.running_since !== null && goal.running_since !== undefined ? Math.max(0, now - goal.running_since) : 0;
  return Math.floor((goal.elapsed_ms + running) / 1000);
}

export const GOAL_NOTICE = "goal-control";

export function GoalBar({ goal, blocked }: { goal: Goal; blocked: boolean }) {
  const [pending, setPending] = useState(false);
  const [hidden, setHidden] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const identity = `${goal.id}:${goal.revision}`;
  const seen = useRef(identity);
  if (seen.current !== identity) {
    seen.current = identity;
    if (pending) setPending(false);
    if (hidden) setHidden(false);
  }
  useEffect(() => {
    if (goal.running_since === null || goal.running_since === undefined) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [goal.running_since]);
  if (hidden) return null;
  const act = (action: "pause" | "resume" | "clear") => {
    setPending(true);
    if (action === "clear") setHidden(true);
    call("goal_change", { id: goal.id, revision: goal.revision, action }).catch((failure) => {
      operationNotices.error(GOAL_NOTICE, `目标操作失败：${errorText(failure)}`);
      setPending(false);
      setHidden(false);
    });
  };
  const label = goal.status === "active" ? "进行中的目标" : goal.status === "blocked" ? "目标受阻" : "已暂停的目标";
  return (
    <section className="goal-bar" aria-label="当前目标" data-status={goal.status}>
      <div className="goal-row">
        <span className="goal-label">{label}</span>
        <span className="goal-objective" title={goal.objective} tabIndex={0}>{goal.objective}</span>
        <span className="goal-time">{goalSeconds(goal, now)}s</span>
        <button type="button" className="text-button" aria-label="清除目标" title="清除目标" disabled={pending} onClick={() => act("clear")}>清除目标</button>
        {goal.status === "active" ? (
          <button type="button" className="text-button" disabled={pending || blocked} onClick={() => act("pause")}>暂停目标</button>
        ) : (
          <button type="button" className="text-button" disabled={pending || blocked} onClick={() => act("resume")}>继续目标</button>
        )}
      </div>
      {goal.status !== "active" && goal.reason ? <p className="goal-reason">{goal.reason}</p> : null}
    </section>
  );
}
