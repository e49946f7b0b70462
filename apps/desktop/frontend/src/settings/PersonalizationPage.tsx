// The page "个性化": the agent's local memory (switch and deletion) and how
// web search is used.

import { useCallback, useEffect, useState } from "react";
import { call, errorText, profileLocalStorage } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { operationNotices } from "../common/notices";
import { Dialog } from "../common/Dialog";
import { Section, SettingRow, SettingSelect, Switch } from "../common/settingRows";

export interface MemoryRecord {
  enabled: boolean;
  reset_pending: boolean;
}

export type SearchMode = "disabled" | "cached" | "fresh";
export const SEARCH_MODES: { value: SearchMode; label: string; caption: string }[] = [
  { value: "disabled", label: "关闭", caption: "不使用网页搜索" },
  { value: "cached", label: "优先缓存", caption: "复用近期结果，需要最新信息时重新搜索" },
  { value: "fresh", label: "每次搜索", caption: "每次都向搜索服务获取结果" },
];
export const PREVIEW_SEARCH_KEY = "kestrova.preview.search-mode.v1";

const readMemory = (value: unknown): MemoryRecord => {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return { enabled: record.enabled === true, reset_pending: record.reset_pending === true };
};
const readMode = (value: unknown): SearchMode | null =>
  SEARCH_MODES.some((mode) => mode.value === value) ? (value as SearchMode) : null;

export function PersonalizationPage() {
  const [memory, setMemory] = useState<MemoryRecord | null>(hasDesktop ? null : { enabled: true, reset_pending: false });
  const [memoryLoading, setMemoryLoading] = useState(hasDesktop);
  const [memoryError, setMemoryError] = useState("");
  const [memoryBusy, setMemoryBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState("");
  const [mode, setMode] = useState<SearchMode | null>(hasDesktop ? null : (readMode(profileLocalStorage.getItem(PREVIEW_SEARCH_KEY)) ?? "cached"));
  const [modeError, setModeError] = useState("");
  const [modeBusy, setModeBusy] = useState(false);

  const loadMemory = useCallback(async (quiet = false) => {
    if (!hasDesktop) return;
    setMemoryLoading(true);
    try {
      setMemory(readMemory(await call("memory_get")));
      setMemoryError("");
    } catch (error) {
      if (!quiet) setMemoryError(errorText(error));
    } finally {
      setMemoryLoading(false);
    }
  }, []);
  const loadMode = useCallback(async () => {
    if (!hasDesktop) return;
    try {
      setMode(readMode(await call("search_settings_get")) ?? "cached");
      setModeError("");
    } catch (error) {
      setModeError(errorText(error));
    }
  }, []);
  useEffect(() => {
    void loadMemory();
    void loadMode();
  }, [loadMemory, loadMode]);

  const toggleMemory = async () => {
    if (memoryBusy || memory === null) return;
    operationNotices.dismiss("memory-reset");
    operationNotices.dismiss("memory-setting");
    if (!hasDesktop) {
      setMemory({ ...memory, enabled: !memory.enabled });
      return;
    }
    setMemoryBusy(true);
    try {
      setMemory(readMemory(await call("memory_set", { enabled: !memory.enabled })));
    } catch (error) {
      operationNotices.error("memory-setting", error);
      await loadMemory(true);
    } finally {
      setMemoryBusy(false);
    }
  };
  const deleteMemory = async () => {
    setDeleting(true);
    setDeleteError("");
    try {
      const answer = hasDesktop ? readMemory(await call("memory_reset")) : { enabled: memory?.enabled ?? true, reset_pending: false };
      setMemory(answer);
      setConfirming(false);
      operationNotices.success("memory-reset", "本地记忆已删除。");
    } catch (error) {
      setDeleteError(errorText(error));
      void loadMemory(true);
    } finally {
      setDeleting(false);
    }
  };
  const chooseMode = async (next: SearchMode) => {
    if (modeBusy) return;
    operationNotices.dismiss("search-save");
    if (!hasDesktop) {
      profileLocalStorage.setItem(PREVIEW_SEARCH_KEY, next);
      setMode(next);
      return;
    }
    setModeBusy(true);
    try {
      setMode(readMode(await call("search_settings_set", { mode: next })) ?? next);
    } catch (error) {
      operationNotices.error("search-save", error);
    } finally {
      setModeBusy(false);
    }
  };

  return (
    <main className="settings-page" aria-label="个性化设置">
      <h2 className="settings-title">个性化</h2>
      <Section title="记忆" caption="记忆通过对话所用模型整理，所有记忆均保存在本地。">
        <SettingRow label="启用本地记忆" description="从此电脑上的聊天中整理记忆，用于后续聊天。"
          control={memory === null ? <span className="settings-placeholder">正在读取记忆设置</span> : (
            <Switch label="启用本地记忆" value={memory.enabled} disabled={memoryLoading || memoryBusy || memory.reset_pending}
              onChange={() => void toggleMemory()} />
          )} />
        <SettingRow label="删除本地记忆" description="删除此电脑上 Kestrova 保存的记忆。"
          control={<button type="button" className="button button-danger" disabled={memory === null || memoryBusy}
            onClick={() => { setDeleteError(""); setConfirming(true); }}>删除</button>} />
        {memory?.reset_pending ? <p className="settings-note" role="status">上次删除尚未完成，请重试删除。完成前暂停使用和整理记忆。</p> : null}
        {memoryError !== "" && !confirming ? <p className="settings-error" role="alert">{memoryError}</p> : null}
        {memory === null && !memoryLoading ? <button type="button" className="button" onClick={() => void loadMemory()}>重试</button> : null}
      </Section>
      <Section title="搜索">
        <SettingRow label="网页搜索" description="选择 Kestrova 进行网页搜索的方式。"
          control={mode === null ? <span className="settings-placeholder">正在读取搜索设置</span> : (
            <SettingSelect label="网页搜索" value={mode} disabled={modeBusy}
              options={SEARCH_MODES.map((entry) => ({ value: entry.value, label: `${entry.label}（${entry.caption}）` }))}
              onChange={(next) => void chooseMode(next as SearchMode)} />
          )} />
        {modeError !== "" ? <p className="settings-error" role="alert">{modeError}</p> : null}
        {mode === null && modeError !== "" ? <button type="button" className="button" onClick={() => void loadMode()}>重试</button> : null}
      </Section>
      {confirming ? (
        <Dialog title="删除本地记忆？" blocked={deleting} onClose={() => setConfirming(false)} role="alertdialog" focusFirst>
          <p>此操作无法撤销，聊天记录和研究文件会保留。记忆开启时，后续聊天仍可生成新的记忆。</p>
          {deleteError !== "" ? <p className="settings-error" role="alert">{deleteError}</p> : null}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={deleting} onClick={() => setConfirming(false)}>取消</button>
            <button type="button" className="button button-danger" disabled={deleting} onClick={() => void deleteMemory()}>
              {deleting ? "正在删除…" : "删除记忆"}
            </button>
          </div>
        </Dialog>
      ) : null}
    </main>
  );
}
