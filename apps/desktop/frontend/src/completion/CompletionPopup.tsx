// The completion popup above the composer form: heading, the rows of the
// current query (listbox "输入候选项", tied to the text box), the message
// line and the add button.

import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { Spinner, Tooltip } from "../common/elements";
import type { CompletionController } from "./controller";
import { browseHeading, LOOKING_FOR_PATHS, NO_MATCH, type Row } from "./detect";
import { LOOKING_FOR_PUBLICATIONS, READING_SKILLS } from "./sources";
import { iconDrawing } from "../editor/tokens";
import { Icon, PUBLICATION_ICONS, type IconName } from "../common/icons";

export const LISTBOX_ID_PREFIX = "composer-completion-";
export const ADD_LABEL = "添加上下文";

function Label({ row }: { row: Row }) {
  if (!row.matches || row.matches.length === 0) return <span className="completion-label">{row.label}</span>;
  const bold = new Set(row.matches);
  return (
    <span className="completion-label">
      {[...row.label].map((char, index) => (bold.has(index) ? <b key={index}>{char}</b> : <span key={index}>{char}</span>))}
    </span>
  );
}

const ICONS: Record<Row["icon"], IconName> = {
  command: "command", file: "file", directory: "folder", "pick-file": "paperclip", "pick-directory": "folder-open",
  ...PUBLICATION_ICONS, skill: "sparkle",
};

// A skill's own icon, drawn as the token draws it.
function RowIcon({ row }: { row: Row }) {
  const drawing = row.icon === "skill" ? iconDrawing(row.image ?? null) : null;
  if (row.icon === "skill") {
    const style = drawing === "monochrome" ? { maskImage: `url("${row.image}")` } : drawing === "image" ? { backgroundImage: `url("${row.image}")` } : undefined;
    return <span aria-hidden="true" className={`composer-skill-icon composer-skill-icon-${drawing ?? "generic"}`} style={style} />;
  }
  return <Icon name={ICONS[row.icon]} />;
}

export function CompletionPopup({ controller, form, editor, listId }: {
  controller: CompletionController;
  form: RefObject<HTMLElement | null>;
  editor: () => HTMLElement | null;
  listId: string;
}) {
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const [maxHeight, setMaxHeight] = useState(360);
  const list = useRef<HTMLUListElement>(null);
  const { completion, rows, active, browse } = state;
  const open = completion !== null;

  // Follows resizing and scrolling.
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const top = form.current?.getBoundingClientRect().top ?? 378;
      setMaxHeight(Math.max(0, Math.min(360, top - 18)));
    };
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, form]);

  // The text box names the list while it is open.
  useEffect(() => {
    const box = editor();
    if (box === null) return;
    if (!open) {
      box.setAttribute("aria-expanded", "false");
      box.removeAttribute("aria-controls");
      box.removeAttribute("aria-activedescendant");
      return;
    }
    box.setAttribute("aria-expanded", "true");
    box.setAttribute("aria-controls", listId);
    if (rows[active]) box.setAttribute("aria-activedescendant", `${listId}-${active}`);
    else box.removeAttribute("aria-activedescendant");
  });

  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active, rows]);

  if (!open) return null;
  const command = completion.trigger === "/";
  const title = browse !== null
    ? browseHeading(browse.rootName, browse.path.replace(/\\/g, "/").slice(browse.root.replace(/\\/g, "/").replace(/\/+$/, "").length))
    : command ? "命令" : "添加";
  const research = !command && browse === null;
  const { publications, skills } = state;
  let message = "";
  let failed = false;
  if (command) message = rows.length === 0 ? NO_MATCH : "";
  else if (research && publications.error !== "") [message, failed] = [publications.error, true];
  else if (research && publications.loading) message = LOOKING_FOR_PUBLICATIONS;
  else if (research && skills.error !== "") [message, failed] = [skills.error, true];
  else if (state.error !== "") [message, failed] = [state.error, true];
  else if (research && skills.loading) message = READING_SKILLS;
  else if ((state.loading || state.stale) && rows.length === 0) message = LOOKING_FOR_PATHS;
  else if (!state.loading && !state.stale && rows.length === 0) message = NO_MATCH;
  const spinning = state.loading || (research && (publications.loading || skills.loading));
  const keep = (event: { preventDefault(): void }) => event.preventDefault();

  return (
    <div className="completion-popup" style={{ maxHeight }} data-trigger={completion.trigger} onMouseDown={keep}>
      <div className="completion-heading">
        {browse !== null ? <button type="button" className="text-button" onClick={() => controller.back()}>上一级</button> : null}
        <span className="completion-title">{title}</span>
        {spinning ? <Spinner size={14} /> : null}
        {!command ? (
          <Tooltip content="刷新候选列表">
            <button type="button" className="icon-button" aria-label="刷新候选列表" onClick={() => controller.refresh()}>⟳</button>
          </Tooltip>
        ) : null}
      </div>
      <ul className="completion-list" role="listbox" id={listId} aria-label="输入候选项" ref={list} data-stale={state.stale ? "true" : undefined}>
        {rows.map((row, index) => (
          <li key={row.id} id={`${listId}-${index}`} role="option" aria-selected={index === active} aria-disabled={row.disabled || undefined}
            data-index={index} className="completion-row" data-active={index === active ? "true" : undefined}
            onMouseMove={() => controller.setActive(index)} onClick={() => controller.choose(row)}>
            <span className="completion-icon" aria-hidden="true"><RowIcon row={row} /></span>
            <span className="completion-text">
              <Label row={row} />
              {row.detail !== "" ? <span className="completion-detail">{row.detail}</span> : null}
            </span>
            {row.browsable ? (
              <button type="button" className="icon-button completion-browse" aria-label={`浏览 ${row.label}`} tabIndex={-1}
                onClick={(event) => {
                  event.stopPropagation();
                  controller.browse(row);
                }}>›</button>
            ) : null}
          </li>
        ))}
      </ul>
      {browse !== null && state.next !== null ? (
        <button type="button" className="text-button completion-more" onClick={() => controller.loadMore()}>加载更多</button>
      ) : null}
      {message !== "" ? (
        <p className="completion-message" role="status">
          <span>{message}</span>
          {failed ? <button type="button" className="text-button" onClick={() => controller.refresh()}>重试</button> : null}
        </p>
      ) : null}
    </div>
  );
}

export function AddButton({ disabled, onClick }: { disabled: boolean; onClick: () => void }) {
  return (
    <Tooltip content={<span>添加文件等内容 <kbd>@</kbd></span>}>
      <button type="button" className="icon-button composer-add" aria-label={ADD_LABEL} disabled={disabled}
        onMouseDown={(event) => event.preventDefault()} onClick={onClick}>+</button>
    </Tooltip>
  );
}
