// Dates of the wallet and the orders as the screens show them.

const TIME_UNKNOWN = "时间待确认";

const valid = (text: string | null | undefined): Date | null => {
  if (typeof text !== "string" || text === "") return null;
  const date = new Date(text);
  return Number.isFinite(date.getTime()) ? date : null;
};

// The local short date: "2026/6/1".
export function localDate(text: string | null | undefined): string {
  const date = valid(text);
  return date === null ? TIME_UNKNOWN : new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "numeric", day: "numeric" }).format(date);
}

// The local date and time, Chinese form, 24-hour clock: "2026年6月1日 16:30".
export function localDateTime(text: string | null | undefined): string {
  const date = valid(text);
  if (date === null) return TIME_UNKNOWN;
  return new Intl.DateTimeFormat("zh-CN", {
    year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  }).format(date);
}
