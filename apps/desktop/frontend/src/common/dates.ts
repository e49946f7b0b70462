// The one form in which the window shows a local date and time: "2025-03-01 09:05".

const two = (value: number) => String(value).padStart(2, "0");

// The local date and time of a time in milliseconds or of a date text, or ""
// when it is no time.
export function localDateTime(time: number | string | null | undefined): string {
  if (time === null || time === undefined || time === "") return "";
  const at = new Date(time);
  if (Number.isNaN(at.getTime())) return "";
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
}
