// The times of the thread view: the send time of a user message and the end
// time of a reply, as hours and minutes today, with the weekday earlier this
// week (from Monday 00:00), with month and day before that.

const WEEKDAYS = "日一二三四五六";
const two = (value: number) => String(value).padStart(2, "0");

const valid = (time: unknown): time is number => typeof time === "number" && Number.isFinite(time) && !Number.isNaN(new Date(time).getTime());

export function messageTime(time: number | null | undefined, now: number): string {
  if (!valid(time)) return "";
  const at = new Date(time);
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const tomorrow = new Date(today);
  tomorrow.setDate(today.getDate() + 1);
  if (time >= today.getTime() && time < tomorrow.getTime()) return clock;
  const monday = new Date(today);
  monday.setDate(today.getDate() - ((today.getDay() + 6) % 7));
  const nextMonday = new Date(monday);
  nextMonday.setDate(monday.getDate() + 7);
  if (time >= monday.getTime() && time < nextMonday.getTime()) return `星期${WEEKDAYS[at.getDay()]} ${clock}`;
  return `${at.getMonth() + 1}月${at.getDate()}日 ${clock}`;
}

// The tooltip: the label, a space and the full local date and time.
export function messageTimeTooltip(label: string, time: number | null | undefined): string {
  if (!valid(time)) return "";
  const at = new Date(time);
  return `${label} ${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}
