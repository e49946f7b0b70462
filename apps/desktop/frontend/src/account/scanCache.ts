// The module-wide memory of the last WeChat sign-in scan, kept while the page
// lives so that reopening the dialog can show the code at once. A scan is
// stored only when no clear happened since its start was asked for.

import type { WechatScan } from "./records";

let scan: WechatScan | null = null;
let generation = 0;

export const scanCache = {
  generation: () => generation,
  get: () => scan,
  // The cached scan when it can be shown as the first picture.
  usable(now = Date.now()): WechatScan | null {
    if (scan === null || scan.state !== "waiting") return null;
    const ends = Date.parse(scan.expires_at);
    return Number.isFinite(ends) && ends > now ? scan : null;
  },
  store(next: WechatScan, startedAt: number) {
    if (startedAt === generation) scan = next;
  },
  // A poll's answer over the cached copy of the same scan.
  merge(next: WechatScan) {
    if (scan !== null && scan.id === next.id) scan = next;
  },
  clear() {
    scan = null;
    generation += 1;
  },
};
