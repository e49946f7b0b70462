// The daily chart's rules: day totals, the scale, the axis and x labels,
// the model colours and the bars' names.

import { exactYuanText } from "./money";

export interface UsageModel {
  id: string;
  name: string;
}

export interface UsageDay {
  date: string;
  models: { model_id: string; charged_micro_cny: number; tokens: number }[];
}

export const SCALE_STEP = 200000;

export const dayTotal = (day: UsageDay): number => day.models.reduce((sum, entry) => sum + entry.charged_micro_cny, 0);

// The axis top: at least ¥0.2, in steps of ¥0.2.
export function chartScale(days: UsageDay[]): number {
  const largest = days.reduce((most, day) => Math.max(most, dayTotal(day)), 0);
  return Math.max(SCALE_STEP, Math.ceil(largest / SCALE_STEP) * SCALE_STEP);
}

// Top, middle and bottom of the axis, in yuan.
export const axisLabels = (scale: number): [string, string, string] => [(scale / 1000000).toFixed(1), (scale / 2000000).toFixed(1), "0"];

// The days that carry an x label: every k-th, and the last.
export function labelledDays(count: number): number[] {
  if (count <= 0) return [];
  const step = Math.max(1, Math.ceil((count - 1) / 4));
  const marked: number[] = [];
  for (let index = 0; index < count; index += step) marked.push(index);
  if (marked[marked.length - 1] !== count - 1) marked.push(count - 1);
  return marked;
}

// "2026-05-03" as "05/03".
export const dayLabel = (date: string): string => {
  const match = /^\d{4}-(\d{2})-(\d{2})/.exec(date);
  return match === null ? date : `${match[1]}/${match[2]}`;
};

export const barName = (day: UsageDay): string => `${day.date} 消费 ${exactYuanText(dayTotal(day))} 元`;

export const PALETTE = ["#b89451", "#638cb7", "#579887", "#aa7fac", "#cc8963", "#7f8f53", "#ba7285", "#7885b5"];

// 31·h + code, as a 32-bit unsigned number, over the id's UTF-16 code units.
export function idHash(id: string): number {
  let hash = 0;
  for (let index = 0; index < id.length; index += 1) hash = (Math.imul(31, hash) + id.charCodeAt(index)) >>> 0;
  return hash;
}

// Each model in order takes the first palette colour not yet given, from
// the position its hash names; once all eight are given, a colour of its own.
export function modelColours(models: UsageModel[]): Map<string, string> {
  const colours = new Map<string, string>();
  const given = new Set<string>();
  for (const model of models) {
    const hash = idHash(model.id);
    let colour: string | null = null;
    for (let step = 0; step < PALETTE.length && colour === null; step += 1) {
      const candidate = PALETTE[(hash + step) % PALETTE.length];
      if (!given.has(candidate)) colour = candidate;
    }
    if (colour === null) colour = `hsl(${hash % 360}, 40%, 58%)`;
    else given.add(colour);
    colours.set(model.id, colour);
  }
  return colours;
}
