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
  // A trigger whose menu is open shows no tooltip.
  const expanded = () => (trigger.current?.querySelector('[aria-expanded="true"]') ?? null) !== null;
  const openLater = () => {
    if (disabled || empty || expanded()) return;
    cancel();
    timer.current = setTimeout(() => {
      timer.current = undefined;
      if (!expanded()) setOpen(true);
    }, TOOLTIP_DELAY_MS);
  };

  useEffect(() => {
    if (disabled) close();
  }, [disabled, close]);
  useEffect(() => () => cancel(), []);
  useEffect(() => {
    if (!open) return;
    const onHidden = () => document.visibilityState === "hidden" && close();
    const onFrame = () => {
      const focused = trigger.current?.contains(document.activeElement) && keyboardFocused(document.activeElement!);
      if (!focused) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("blur", close);
    document.addEventListener("visibilitychange", onHidden);
    document.addEventListener(FRAME_POINTER_EVENT, onFrame);
    window.addEventListener("keydown", onKey);
    const observer =
      typeof IntersectionObserver === "function"
        ? new IntersectionObserver((entries) => entries.some((entry) => !entry.isIntersecting) && close())
        : null;
    if (trigger.current) observer?.observe(trigger.current);
    return () => {
      window.removeEventListener("blur", close);
      document.removeEventListener("visibilitychange", onHidden);
      document.removeEventListener(FRAME_POINTER_EVENT, onFrame);
      window.removeEventListener("keydown", onKey);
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
            setOpen(true);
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
              onKeyDown={(event) => {
                if (event.key === "Escape") {
                  event.stopPropagation();
                  close();
                }
              }}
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
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none"
      stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
      <path d="M3 12a9 9 0 0 1 15.5-6.2L21 8" />
      <path d="M21 3v5h-5" />
      <path d="M21 12a9 9 0 0 1-15.5 6.2L3 16" />
      <path d="M8 16H3v5" />
    </svg>
  );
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
  const [place, setPlace] = useState<CSSProperties>({ visibility: "hidden" });
  const chosen = options.find((option) => option.value === value);
  useLayoutEffect(() => {
    if (!open || !trigger.current || !menu.current) return;
    const anchor = trigger.current.getBoundingClientRect();
    const box = menu.current.getBoundingClientRect();
    const right = Math.max(TOOLTIP_EDGE, innerWidth - anchor.right);
    const below = anchor.bottom + 5;
    const top = below + box.height > innerHeight - TOOLTIP_EDGE ? Math.max(TOOLTIP_EDGE, anchor.top - 5 - box.height) : below;
    setPlace({ right, top, maxHeight: innerHeight - 2 * TOOLTIP_EDGE });
    menu.current.querySelector<HTMLElement>('[aria-checked="true"], [role="menuitemradio"]')?.focus();
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const away = (event: PointerEvent) => {
      if (!menu.current?.contains(event.target as Node) && !trigger.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    return () => document.removeEventListener("pointerdown", away);
  }, [open]);
  const pick = (next: T) => {
    setOpen(false);
    trigger.current?.focus();
    if (next !== value) onChange(next);
  };
  return (
    <>
      <button ref={trigger} type="button" className="choice-trigger" aria-label={label} aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen((now) => !now)}>
        <span>{chosen ? chosen.label : placeholder}</span>
        <svg className="icon" viewBox="0 0 24 24" width={14} height={14} aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
          <path d="m6 9 6 6 6-6" />
        </svg>
      </button>
      {open
        ? createPortal(
            <div ref={menu} className="choice-menu" role="menu" aria-label={label} style={place}
              onKeyDown={(event) => {
                if (event.key === "Escape") {
                  event.stopPropagation();
                  setOpen(false);
                  trigger.current?.focus();
                } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                  event.preventDefault();
                  const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];
                  const at = items.indexOf(document.activeElement as HTMLElement);
                  const next = items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length];
                  next?.focus();
                }
              }}>
              {options.map((option) => (
                <div key={option.value} className={option.separatorAfter ? "choice-item separated" : "choice-item"}>
                  <button type="button" role="menuitemradio" aria-checked={option.value === value} tabIndex={-1}
                    onClick={() => pick(option.value)}>
                    <span className="choice-check" aria-hidden="true">{option.value === value ? "✓" : ""}</span>
                    <span className="choice-text">
                      <span>{option.label}</span>
                      {option.caption ? <span className="choice-caption">{option.caption}</span> : null}
                    </span>
                  </button>
                </div>
              ))}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
