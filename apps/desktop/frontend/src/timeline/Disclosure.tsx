// A disclosure of the timeline: a toggle button and, when open, its region.

import { useEffect, useId, useRef, type ReactNode } from "react";
import { useDisclosure } from "./disclosure";
import { Icon } from "../common/icons";

export interface DisclosureProps {
  prefix: string;
  storeKey: string;
  title: ReactNode;
  // The full text of the title, as its tooltip.
  tooltip?: string;
  className?: string;
  active?: boolean;
  icon?: ReactNode;
  onOpen?: () => void;
  children: ReactNode;
}

export function Disclosure({ prefix, storeKey, title, tooltip, className, active = false, icon, onOpen, children }: DisclosureProps) {
  const [open, setOpen] = useDisclosure(prefix, storeKey);
  const region = useId();
  // onOpen runs whenever the disclosure is open, also when it comes back open
  // from its stored state (a deferred part is read then too).
  const opened = useRef(onOpen);
  opened.current = onOpen;
  useEffect(() => {
    if (open) opened.current?.();
  }, [open]);
  return (
    <div className={`timeline-disclosure ${className ?? ""}`} data-open={open ? "true" : "false"} data-active={active ? "true" : undefined}>
      <button type="button" className="timeline-disclosure-toggle" aria-expanded={open} aria-controls={open ? region : undefined}
        title={tooltip} onClick={() => setOpen(!open)}>
        <Icon name={open ? "chevron-down" : "chevron-right"} size={14} className="timeline-chevron" />
        {icon}
        <span className="timeline-disclosure-title">{title}</span>
      </button>
      {open ? <div id={region} className="timeline-disclosure-body">{children}</div> : null}
    </div>
  );
}
