// The region "待发送附件与引用" of a composer: selection chips with their
// dialog, image cards with the preview dialog, file, folder, text and
// reference cards, and processing and error cards with "重试".

import { useEffect, useState } from "react";
import { Dialog } from "../common/Dialog";
import { call, errorText } from "../common/commands";
import { operationNotices } from "../common/notices";
import { chipLabel, kilobytes, locatorLabel, referenceLocation, sourceLabel } from "./labels";
import type { Card, InputSelection, InputStore } from "./store";
import { Icon } from "../common/icons";

function Thumbnail({ card, onOpen }: { card: Card; onOpen: () => void }) {
  const [image, setImage] = useState<string | null>(null);
  const id = card.attachment?.id ?? null;
  useEffect(() => {
    if (id === null || card.phase !== "ready") return;
    let live = true;
    call<string>("input_preview", { id, fullSize: false }).then((address) => live && setImage(typeof address === "string" ? address : null), () => {});
    return () => {
      live = false;
    };
  }, [id, card.phase]);
  const unavailable = card.attachment?.unavailable != null && card.attachment.unavailable !== "";
  return (
    <button type="button" className="attachment-thumbnail" aria-label={`预览图片：${card.name}`} disabled={card.phase !== "ready"} onClick={onOpen}>
      {image !== null ? <img src={image} alt="" /> : <span>{unavailable ? "图片不可用" : "图片"}</span>}
    </button>
  );
}

const ZOOM_MIN = 50;
const ZOOM_MAX = 300;
const ZOOM_STEP = 25;

export function ImagePreview({ card, onClose }: { card: Card; onClose: () => void }) {
  const [zoom, setZoom] = useState(100);
  const [image, setImage] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [aspect, setAspect] = useState(1.6);
  const id = card.attachment?.id ?? "";
  useEffect(() => {
    let live = true;
    call<string>("input_preview", { id, fullSize: true }).then(
      (address) => live && setImage(typeof address === "string" ? address : null),
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [id]);
  const height = Math.min(0.72 * window.innerHeight, (Math.min(1100, 0.94 * window.innerWidth) - 34) / aspect + 88);
  return (
    <Dialog title={card.name} closeLabel="关闭预览" onClose={onClose} width={1100} className="attachment-preview">
        <div role="group" aria-label="预览工具" className="attachment-zoom">
          <button type="button" className="text-button" disabled={zoom <= ZOOM_MIN} onClick={() => setZoom((value) => Math.max(ZOOM_MIN, value - ZOOM_STEP))}>缩小</button>
          <button type="button" className="text-button" aria-label="适应窗口" onClick={() => setZoom(100)}>{zoom}%</button>
          <button type="button" className="text-button" disabled={zoom >= ZOOM_MAX} onClick={() => setZoom((value) => Math.min(ZOOM_MAX, value + ZOOM_STEP))}>放大</button>
          <button type="button" className="text-button" onClick={() => {
            call("input_save_file", { id }).catch((failure) => operationNotices.error("save-image", errorText(failure)));
          }}>图片另存为</button>
        </div>
        <div className="attachment-canvas" style={{ height }}>
          {image !== null ? (
            <img src={image} alt={card.name} style={{ transform: `scale(${zoom / 100})` }}
              onLoad={(event) => {
                const element = event.currentTarget;
                if (element.naturalWidth > 0 && element.naturalHeight > 0) setAspect(element.naturalWidth / element.naturalHeight);
              }} />
          ) : <p role={error !== "" ? "alert" : "status"}>{error !== "" ? error : "正在加载图片…"}</p>}
        </div>
    </Dialog>
  );
}

function SelectionDialog({ label, cards, onRemove, onClose }: { label: string; cards: Card[]; onRemove: (card: Card) => void; onClose: () => void }) {
  return (
    <Dialog title={label} description="引用保留添加时的内容与出处。" closeLabel="关闭" onClose={onClose} width={560} className="attachment-selections">
        <ul>
          {cards.map((card) => {
            const selection = card.attachment!.selection!;
            return (
              <li key={card.localId}>
                <div className="attachment-selection-title">
                  <strong>{selection.title}</strong>
                  <button type="button" className="text-button" aria-label={`移除引用 ${selection.title}`} onClick={() => onRemove(card)}>移除</button>
                </div>
                <p className="attachment-selection-source">{sourceLabel(selection)} · {locatorLabel(selection)}</p>
                <blockquote>{selection.quote}</blockquote>
                {selection.chart !== undefined && selection.chart !== null ? (
                  <details><summary>图表快照</summary><pre>{JSON.stringify(selection.chart, null, 2)}</pre></details>
                ) : null}
                {card.attachment!.unavailable ? <p role="alert">{card.attachment!.unavailable}</p> : null}
              </li>
            );
          })}
        </ul>
    </Dialog>
  );
}

function chipTooltip(cards: Card[]): string {
  const first = cards[0].attachment!.selection!;
  const more = cards.length > 1 ? ` · 共 ${cards.length} 项` : "";
  return `${first.quote}\n${first.title} · ${locatorLabel(first)}${more}`;
}

export function AttachmentCards({ store, draftKey, readOnly, onInsertText }: {
  store: InputStore;
  draftKey: string;
  readOnly: boolean;
  onInsertText: (text: string) => void;
}) {
  const { cards } = store.draft(draftKey);
  const [preview, setPreview] = useState<Card | null>(null);
  const [chip, setChip] = useState<InputSelection["kind"] | null>(null);
  if (cards.length === 0) return null;
  const selections = cards.filter((card) => card.attachment?.selection);
  const others = cards.filter((card) => !card.attachment?.selection);
  const groups = (["text", "chart", "object"] as const)
    .map((kind) => ({ kind, cards: selections.filter((card) => card.attachment!.selection!.kind === kind) }))
    .filter((group) => group.cards.length > 0);
  const remove = (card: Card) => void store.remove(draftKey, card.localId);
  const openChip = groups.find((group) => group.kind === chip);
  return (
    <div className="attachment-cards" role="region" aria-label="待发送附件与引用">
      {groups.map((group) => {
        const label = chipLabel(group.kind, group.cards.length);
        return (
          <span key={group.kind} className="attachment-chip" title={chipTooltip(group.cards)}>
            <button type="button" className="text-button" onClick={() => setChip(group.kind)}>{label}</button>
            <button type="button" className="icon-button" aria-label={`移除${label}`} disabled={readOnly}
              onClick={() => group.cards.forEach(remove)}>×</button>
          </span>
        );
      })}
      {others.map((card) => {
        const attachment = card.attachment;
        const location = attachment ? referenceLocation(attachment) : null;
        const under = card.kind === "directory" ? "目录 · 按需读取" : location !== null ? `资料引用 · ${location}`
          : attachment ? kilobytes(attachment.size) : "";
        return (
          <div key={card.localId} className="attachment-card" data-phase={card.phase} data-kind={card.kind}>
            {card.kind === "image" ? (
              <Thumbnail card={card} onOpen={() => setPreview(card)} />
            ) : (
              <button type="button" className="icon-button" aria-label={`打开文件：${card.name}`}
                disabled={card.phase !== "ready" || location !== null}
                onClick={() => attachment && call("input_open", { id: attachment.id }).catch((failure) => operationNotices.error("open-attachment", errorText(failure)))}>
                <Icon name={card.kind === "directory" ? "folder" : "file"} size={14} />
              </button>
            )}
            <span className="attachment-text">
              <span className="attachment-name" title={card.name}>{card.name}</span>
              {card.phase === "processing" ? <span className="attachment-under">正在准备…</span> : null}
              {card.phase === "ready" && under !== "" ? <span className="attachment-under">{under}</span> : null}
              {card.phase === "error" ? <span className="attachment-error" role="alert">{card.error}</span> : null}
            </span>
            {card.phase === "error" && card.data !== null ? (
              <button type="button" className="text-button" onClick={() => void store.retry(draftKey, card.localId)}>重试</button>
            ) : null}
            {card.phase === "ready" && card.kind === "text" && !readOnly ? (
              <button type="button" className="text-button" onClick={() => void store.restoreText(draftKey, card.localId, onInsertText)}>在文本框中显示 ›</button>
            ) : null}
            <button type="button" className="icon-button" aria-label={`移除 ${card.name}`} disabled={card.phase === "processing" || readOnly}
              onClick={() => remove(card)}>×</button>
          </div>
        );
      })}
      {preview !== null ? <ImagePreview card={preview} onClose={() => setPreview(null)} /> : null}
      {openChip !== undefined ? (
        <SelectionDialog label={chipLabel(openChip.kind, openChip.cards.length)} cards={openChip.cards} onRemove={remove} onClose={() => setChip(null)} />
      ) : null}
    </div>
  );
}
