// The subscription badge, the covered end and the further grants: pure
// functions of the profile, the subscription preview mode and the clock.

import type { BadgeTone } from "../common/elements";
import type { AccountProfile, Grant } from "./records";

export type PreviewMode = "actual" | "subscribed" | "free";

export interface SubscriptionBadge {
  kind: "preview" | "subscribed" | "expired" | "none";
  label: string;
  description: string;
  tone: BadgeTone;
  tooltip: string;
}

const PREVIEW_DESCRIPTION = "正在预览界面，真实权益保持不变";
const PREVIEW_TOOLTIP = "正在预览订阅身份，不修改真实订单或授权。";
export const TIME_UNKNOWN = "时间待确认";

const validDate = (text: string): Date | null => {
  const date = new Date(text);
  return text !== "" && Number.isFinite(date.getTime()) ? date : null;
};

// The local short date.
export function shortDate(text: string): string {
  const date = validDate(text);
  return date === null ? TIME_UNKNOWN : new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "numeric", day: "numeric" }).format(date);
}

// The date and time in Shanghai, 24-hour clock, Chinese form.
export function shanghaiDateTime(text: string): string {
  const date = validDate(text);
  if (date === null) return TIME_UNKNOWN;
  return new Intl.DateTimeFormat("zh-CN", {
    timeZone: "Asia/Shanghai", year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  }).format(date);
}

const basics = (profile: AccountProfile | null, status?: string): Grant[] =>
  (profile?.grants ?? []).filter((grant) => grant.product_id === "basic" && (status === undefined || grant.status === status));

// The latest end among the active basic grants, carried on by each scheduled
// basic grant (in order of start) that begins at or before it and ends later.
// Times compare as text. Null without an active basic grant.
export function coveredEnd(profile: AccountProfile | null): string | null {
  const active = basics(profile, "active");
  if (active.length === 0) return null;
  let end = active.reduce((latest, grant) => (grant.expires_at > latest ? grant.expires_at : latest), active[0].expires_at);
  const scheduled = [...basics(profile, "scheduled")].sort((a, b) => (a.starts_at < b.starts_at ? -1 : a.starts_at > b.starts_at ? 1 : 0));
  for (const grant of scheduled) {
    if (grant.starts_at <= end && grant.expires_at > end) end = grant.expires_at;
  }
  return end;
}

function latestBasic(profile: AccountProfile | null): Grant | null {
  let latest: Grant | null = null;
  for (const grant of basics(profile)) if (latest === null || grant.expires_at > latest.expires_at) latest = grant;
  return latest;
}

// `now` is part of the input for the callers that show it beside the badge;
// the badge itself reads only the grants' statuses, as the service set them.
export function subscriptionBadge(profile: AccountProfile | null, preview: PreviewMode, _now: number): SubscriptionBadge {
  if (preview === "subscribed") {
    return { kind: "preview", label: "订阅用户（预览）", description: PREVIEW_DESCRIPTION, tone: "brand", tooltip: PREVIEW_TOOLTIP };
  }
  if (preview === "free") {
    return { kind: "preview", label: "免费用户（预览）", description: PREVIEW_DESCRIPTION, tone: "neutral", tooltip: PREVIEW_TOOLTIP };
  }
  const end = coveredEnd(profile);
  if (end !== null) {
    return { kind: "subscribed", label: "已订阅", description: `有效至 ${shortDate(end)}`, tone: "brand", tooltip: `有效至 ${shanghaiDateTime(end)}。` };
  }
  const latest = latestBasic(profile);
  if (latest !== null && latest.status === "expired") {
    return {
      kind: "expired", label: "订阅已到期", description: "本机数据可继续使用，续订后恢复在线下载与更新", tone: "warning",
      tooltip: `到期时间：${shanghaiDateTime(latest.expires_at)}。本机数据仍可使用。`,
    };
  }
  return { kind: "none", label: "未订阅", description: "未订阅", tone: "neutral", tooltip: "可使用本机数据，在线下载与更新需要有效订阅。" };
}

// The text of the "数据订阅" row.
export function subscriptionLine(badge: SubscriptionBadge): string {
  if (badge.kind === "preview") return `${badge.label}，${badge.description}`;
  return badge.description === "" ? badge.label : badge.description;
}

export interface GrantRow {
  id: string;
  name: string;
  dates: string;
  state: string;
}

// Grants beyond the one the badge stands for: active or scheduled, not the
// first active basic grant, and no basic grant the covered end already holds.
// None in a preview mode.
export function furtherGrants(profile: AccountProfile | null, preview: PreviewMode): GrantRow[] {
  if (preview !== "actual" || profile === null) return [];
  const end = coveredEnd(profile);
  const firstActiveBasic = profile.grants.find((grant) => grant.product_id === "basic" && grant.status === "active");
  return profile.grants
    .filter((grant) => grant.status === "active" || grant.status === "scheduled")
    .filter((grant) => grant !== firstActiveBasic)
    .filter((grant) => !(grant.product_id === "basic" && end !== null && grant.expires_at <= end))
    .map((grant) => ({
      id: grant.id,
      name: grant.name || (grant.product_id === "basic" ? "数据订阅" : "附加数据权益"),
      dates: `${shortDate(grant.starts_at)} — ${shortDate(grant.expires_at)}`,
      state: grant.status === "scheduled" ? "待生效" : "生效中",
    }));
}
