import { useEffect, useState } from "react";
import { Tooltip } from "../common/elements";
import { messageTime, messageTimeTooltip } from "./time";

// The clock of the thread view: now, again every 60 s and on window focus.
export function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const tick = () => setNow(Date.now());
    const timer = setInterval(tick, 60000);
    window.addEventListener("focus", tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", tick);
    };
  }, []);
  return now;
}

export function MessageTime({ label, time, now }: { label: string; time: number | null; now: number }) {
  const text = messageTime(time, now);
  if (text === "") return null;
  return (
    <Tooltip content={messageTimeTooltip(label, time)}>
      <time className="thread-time" aria-label={label} dateTime={new Date(time!).toISOString()}>{text}</time>
    </Tooltip>
  );
}
