// The small elements every screen shares: the spinner and loading indicator,
// the tooltip, the badge, the busy label, the placeholders, the refresh
// button and the choice list. Their texts come from the screens.

import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { Icon } from "./icons";
import { useDismiss, useLayer } from "./layers";
import "./elements.css";

export function Spinner({ size = 16 }: { size?: number }) {
  return (
    <svg className="spinner" viewBox="0 0 24 24" width={size} height={size} aria-hidden="true" focusable="false">
      <circle className="spinner-arc" cx="12" cy="12" r="9" pathLength={100} fill="none" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

export function LoadingIndicator({ label, showLabel = true, inherit = false }: { label: string; showLabel?: boolean; inherit?: boolean }) {
  return (
    <span className={inherit ? "loading-indicator loading-inherit" : "loading-indicator"} role="status" aria-label={label} aria-busy="true">
      <Spinner />
      {showLabel ? <span aria-hidden="true">{label}</span> : null}
    </span>
  );
}

// --- Tooltip --------------------------------------------------------------

export const TOOLTIP_DELAY_MS = 350;
export const FRAME_POINTER_EVENT = "kestrova:frame-pointer-activity";
const TOOLTIP_GAP = 8;
const TOOLTIP_EDGE = 12;

interface TooltipProps {
  content: ReactNode;
  children: ReactNode;
  disabled?: boolean;
  side?: "top" | "bottom";
}

// One tooltip context for the window: opening a tooltip closes the one shown.
let shownTooltip: (() => void) | null = null;
// While held (a separator is being dragged), no tooltip opens.
let tooltipsHeld = false;

// Holds the tooltips back (closing the one shown) or lets them open again.
export function holdTooltips(held: boolean) {
  tooltipsHeld = held;
  if (held) shownTooltip?.();
}

function keyboardFocused(element: Element): boolean {
  try {
    return element.matches(":focus-visible");
  } catch {
    return false;
  }
}

export function Tooltip({ content, children, disabled = false, side = "top" }: TooltipProps) {
  const trigger = useRef<HTMLSpanElement>(null);
  const bubble = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<CSSProperties>({ visibility: "hidden" });
  const id = useId();
  const empty = content === null || content === undefined || content === false || content === "";

  const cancel = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
  };
  const close = useCallback(() => {
    cancel();
    setOpen(false);
  }, []);
  const show = () => {
    if (shownTooltip !== close) shownTooltip?.();
    shownTooltip = close;
    setOpen(true);
  };
  // A trigger whose menu is open shows no tooltip.
  const expanded = () => (trigger.current?.querySelector('[aria-expanded="true"]') ?? null) !== null;
  const openLater = () => {
    if (disabled || empty || expanded() || tooltipsHeld) return;
    cancel();
    timer.current = setTimeout(() => {
      timer.current = undefined;
      if (!expanded() && !tooltipsHeld) show();
    }, TOOLTIP_DELAY_MS);
  };

  // The shown tooltip is the innermost layer: Escape closes it and nothing else.
  useLayer(open, close);
  useEffect(() => {
    if (disabled) close();
  }, [disabled, close]);
  useEffect(() => () => {
    cancel();
    if (shownTooltip === close) shownTooltip = null;
  }, [close]);
  useEffect(() => {
    if (!open && shownTooltip === close) shownTooltip = null;
  }, [open, close]);
  useEffect(() => {
    if (!open) return;
    const onHidden = () => document.visibilityState === "hidden" && close();
    const onFrame = () => {
      const focused = trigger.current?.contains(document.activeElement) && keyboardFocused(document.activeElement!);
      if (!focused) close();
    };
    window.addEventListener("blur", close);
    document.addEventListener("visibilitychange", onHidden);
    document.addEventListener(FRAME_POINTER_EVENT, onFrame);
    const observer =
      typeof IntersectionObserver === "function"
        ? new IntersectionObserver((entries) => entries.some((entry) => !entry.isIntersecting) && close())
        : null;
    if (trigger.current) observer?.observe(trigger.current);
    return () => {
      window.removeEventListener("blur", close);
      document.removeEventListener("visibilitychange", onHidden);
      document.removeEventListener(FRAME_POINTER_EVENT, onFrame);
      observer?.disconnect();
    };
  }, [open, close]);

  useLayoutEffect(() => {
    if (!open || !trigger.current || !bubble.current) return;
    const anchor = trigger.current.getBoundingClientRect();
    const box = bubble.current.getBoundingClientRect();
    const width = Math.min(box.width, innerWidth - 2 * TOOLTIP_EDGE);
    const left = Math.min(Math.max(anchor.left + anchor.width / 2 - width / 2, TOOLTIP_EDGE), innerWidth - TOOLTIP_EDGE - width);
    let top = side === "top" ? anchor.top - TOOLTIP_GAP - box.height : anchor.bottom + TOOLTIP_GAP;
    if (side === "top" && top < TOOLTIP_EDGE) top = anchor.bottom + TOOLTIP_GAP;
    setPlace({ left, top });
  }, [open, side, content]);

  const shown = open && !disabled && !empty;
  return (
    <span
      ref={trigger}
      className="tooltip-trigger"
      aria-describedby={shown ? id : undefined}
      onPointerEnter={openLater}
      onPointerLeave={close}
      onPointerDown={close}
      onFocus={(event) => {
        if (keyboardFocused(event.target)) {
          if (!disabled && !empty && !expanded()) {
            cancel();
            show();
          }
        }
      }}
      onBlur={close}
    >
      {children}
      {shown
        ? createPortal(
            <div
              ref={bubble}
              id={id}
              role="tooltip"
              className="tooltip"
              style={place}
            >
              {content}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}

// --- Badge, busy label, placeholders ----------------------------------------

export type BadgeTone = "neutral" | "brand" | "info" | "success" | "warning" | "danger";

export function Badge({ tone = "neutral", tooltip, children }: { tone?: BadgeTone; tooltip?: ReactNode; children: ReactNode }) {
  const badge = (
    <span className={`badge badge-${tone}`} tabIndex={tooltip ? 0 : undefined}>
      {children}
    </span>
  );
  return tooltip ? <Tooltip content={tooltip}>{badge}</Tooltip> : badge;
}

export function BusyLabel({ busy, children }: { busy: boolean; children: ReactNode }) {
  return (
    <span className={busy ? "busy-label busy" : "busy-label"} aria-busy={busy || undefined}>
      <span className="busy-label-text">{children}</span>
      {busy ? (
        <span className="busy-label-spinner">
          <Spinner />
        </span>
      ) : null}
    </span>
  );
}

type PlaceholderShape = { kind: "text"; width?: string } | { kind: "rect" | "circle"; width: string; height: string };

export function Placeholder(shape: PlaceholderShape) {
  const style: CSSProperties =
    shape.kind === "text" ? { width: shape.width ?? "100%" } : { width: shape.width, height: shape.height };
  return <span className={`placeholder placeholder-${shape.kind}`} style={style} aria-hidden="true" />;
}

export function PlaceholderGroup({ label, loading = true, children }: { label: string; loading?: boolean; children: ReactNode }) {
  return (
    <div className="placeholder-group" role="status" aria-label={label} aria-busy={loading}>
      {children}
    </div>
  );
}

export function TextSlot({ label, width = "7em" }: { label: string; width?: string }) {
  return (
    <PlaceholderGroup label={label}>
      <span className="placeholder-slot">
        <Placeholder kind="rect" width={width} height="0.75em" />
      </span>
    </PlaceholderGroup>
  );
}

export function DocumentPlaceholder({ label = "正在读取文档" }: { label?: string }) {
  const paragraph = ["100%", "96%", "100%", "62%"];
  return (
    <PlaceholderGroup label={label}>
      <Placeholder kind="rect" width="55%" height="1.8em" />
      {[0, 1, 2].map((index) => (
        <p key={index} className="placeholder-paragraph">
          {paragraph.map((width, line) => (
            <Placeholder key={line} kind="text" width={width} />
          ))}
        </p>
      ))}
    </PlaceholderGroup>
  );
}

export function TablePlaceholder({ label = "正在读取表格" }: { label?: string }) {
  return (
    <PlaceholderGroup label={label}>
      <div className="placeholder-table">
        {Array.from({ length: 18 }, (_, index) => (
          <Placeholder key={index} kind="text" width="80%" />
        ))}
      </div>
    </PlaceholderGroup>
  );
}

// --- Refresh button and choice list ----------------------------------------

export function RefreshIcon() {
  return <Icon name="refresh" />;
}

export function RefreshButton({ label = "刷新", busy = false, onClick }: { label?: string; busy?: boolean; onClick: () => void }) {
  return (
    <Tooltip content={label}>
      <button type="button" className="icon-button" aria-label={label} disabled={busy} onClick={onClick}>
        {busy ? <Spinner /> : <RefreshIcon />}
      </button>
    </Tooltip>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: string;
  caption?: string;
  separatorAfter?: boolean;
}

export const CHOICE_PLACEHOLDER = "请选择";
const CHOICE_GAP = 5;
// While the pointer rests on a scroll button the list moves this far every tick.
export const CHOICE_SCROLL_STEP_PX = 24;
export const CHOICE_SCROLL_TICK_MS = 40;

export function ChoiceList<T extends string>({ label, value, options, onChange, placeholder = CHOICE_PLACEHOLDER }: {
  label: string;
  value: T | null;
  options: Choice<T>[];
  onChange: (value: T) => void;
  placeholder?: string;
}) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const viewport = useRef<HTMLDivElement>(null);
  const scrolling = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const [place, setPlace] = useState<CSSProperties>({ visibility: "hidden" });
  const [can, setCan] = useState({ up: false, down: false });
  const chosen = options.find((option) => option.value === value);
  // Which way the list can still move; a scroll button shows only then.
  const measure = useCallback(() => {
    const box = viewport.current;
    if (!box) return;
    const up = box.scrollTop > 0;
    const down = box.scrollTop + box.clientHeight < box.scrollHeight - 1;
    setCan((now) => (now.up === up && now.down === down ? now : { up, down }));
  }, []);
  const stopScrolling = useCallback(() => {
    clearInterval(scrolling.current);
    scrolling.current = undefined;
  }, []);
  const startScrolling = (direction: -1 | 1) => {
    stopScrolling();
    const step = () => {
      const box = viewport.current;
      if (!box) return stopScrolling();
      const end = Math.max(0, box.scrollHeight - box.clientHeight);
      box.scrollTop = Math.min(end, Math.max(0, box.scrollTop + direction * CHOICE_SCROLL_STEP_PX));
      measure();
    };
    step();
    scrolling.current = setInterval(step, CHOICE_SCROLL_TICK_MS);
  };
  useEffect(() => {
    if (!open) stopScrolling();
    return stopScrolling;
  }, [open, stopScrolling]);
  useEffect(() => {
    if (!can.up && !can.down) stopScrolling();
  }, [can, stopScrolling]);
  useLayoutEffect(() => {
    if (!open || !trigger.current || !menu.current) return;
    const anchor = trigger.current.getBoundingClientRect();
    const box = menu.current.getBoundingClientRect();
    const right = Math.max(TOOLTIP_EDGE, innerWidth - anchor.right);
    const below = anchor.bottom + CHOICE_GAP;
    const room = innerHeight - TOOLTIP_EDGE;
    let top = below;
    if (below + box.height > room) {
      // Above the trigger when it fits there, else wherever most of it fits.
      const above = anchor.top - CHOICE_GAP - box.height;
      top = above >= TOOLTIP_EDGE ? above : Math.max(TOOLTIP_EDGE, Math.min(below, room - box.height));
    }
    setPlace({ right, top, maxHeight: room - top });
    const current = menu.current.querySelector<HTMLElement>('[aria-checked="true"]') ?? menu.current.querySelector<HTMLElement>('[role="menuitemradio"]');
    current?.focus();
    measure();
  }, [open, measure]);
  useLayoutEffect(() => {
    if (open) measure();
  }, [open, place, options, measure]);
  useDismiss(open, [menu, trigger], (restoreFocus) => {
    setOpen(false);
    if (restoreFocus) trigger.current?.focus();
  });
  const pick = (next: T) => {
    setOpen(false);
    trigger.current?.focus();
    if (next !== value) onChange(next);
  };
  const scrollButton = (direction: -1 | 1) => (
    <div className={direction < 0 ? "choice-scroll choice-scroll-up" : "choice-scroll choice-scroll-down"} aria-hidden="true"
      onPointerEnter={() => startScrolling(direction)} onPointerDown={(event) => {
        event.preventDefault();
        startScrolling(direction);
      }}
      onPointerLeave={stopScrolling}>
      <Icon name={direction < 0 ? "chevron-up" : "chevron-down"} size={14} />
    </div>
  );
  return (
    <>
      <button ref={trigger} type="button" className="choice-trigger" aria-label={label} aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen((now) => !now)}>
        <span>{chosen ? chosen.label : placeholder}</span>
        <Icon name="chevron-down" size={14} />
      </button>
      {open
        ? createPortal(
            <div ref={menu} className="choice-menu" role="menu" aria-label={label} style={place}
              onKeyDown={(event) => {
                if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                  event.preventDefault();
                  const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];
                  const at = items.indexOf(document.activeElement as HTMLElement);
                  const next = items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length];
                  next?.focus();
                }
              }}>
              {can.up ? scrollButton(-1) : null}
              <div ref={viewport} className="choice-viewport" onScroll={measure}>
                {options.map((option) => (
                  <div key={option.value} className={option.separatorAfter ? "choice-item separated" : "choice-item"}>
                    <button type="button" role="menuitemradio" aria-checked={option.value === value} tabIndex={-1}
                      onClick={() => pick(option.value)}>
                      <span className="choice-check">{option.value === value ? <Icon name="check" size={14} /> : null}</span>
                      <span className="choice-text">
                        <span>{option.label}</span>
                        {option.caption ? <span className="choice-caption">{option.caption}</span> : null}
                      </span>
                    </button>
                  </div>
                ))}
              </div>
              {can.down ? scrollButton(1) : null}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
