// The QR frame of the WeChat sign-in and binding (and of the payment to
// come): a white square with the picture inset, a decorative placeholder
// until the picture has loaded, and a covering button when the code expired,
// failed to load or is being refreshed.

import { useState } from "react";
import { Spinner } from "../common/elements";
import wechatBadge from "./wechat-badge.svg";

export type QrPhase = "refreshing" | "expired" | "failed" | "ready" | "loading";

const ENDED = new Set(["expired", "cancelled", "consumed"]);

// The source of the last picture that loaded, across every frame of the page.
let lastLoaded = "";
export const rememberedPicture = () => lastLoaded;

export function qrPhase({ refreshing, state, failed, loaded }: { refreshing: boolean; state?: string; failed: boolean; loaded: boolean }): QrPhase {
  if (refreshing) return "refreshing";
  if (state !== undefined && ENDED.has(state)) return "expired";
  if (failed) return "failed";
  if (loaded) return "ready";
  return "loading";
}

// The cells of the placeholder: of the 19 × 19 grid offset by 3 in a 25 × 25
// pattern, cell t is drawn when (73t + 19t²) mod 101 < 52; t mod 4 is its group.
export const PLACEHOLDER_CELLS: { x: number; y: number; group: number }[] = Array.from({ length: 361 }, (_, t) => t)
  .filter((t) => (73 * t + 19 * t * t) % 101 < 52)
  .map((t) => ({ x: (t % 19) + 3, y: Math.floor(t / 19) + 3, group: t % 4 }));

function QrPlaceholder() {
  return (
    <svg className="qr-placeholder" viewBox="0 0 25 25" aria-hidden="true" focusable="false" data-qr-placeholder="">
      {PLACEHOLDER_CELLS.map((cell) => (
        <rect key={`${cell.x}-${cell.y}`} x={cell.x} y={cell.y} width={1} height={1} className={`qr-cell qr-group-${cell.group}`} />
      ))}
    </svg>
  );
}

const COVER_TEXT: Record<"expired" | "failed" | "refreshing", string> = {
  expired: "二维码已失效，点击刷新",
  failed: "二维码加载失败，点击重试",
  refreshing: "请稍候...",
};

interface QrFrameProps {
  label: string;
  src?: string;
  state?: string;
  refreshing?: boolean;
  busy?: boolean;
  badge?: boolean;
  onRefresh: () => void;
}

export function QrFrame({ label, src, state, refreshing = false, busy = false, badge = true, onRefresh }: QrFrameProps) {
  const [loadedSrc, setLoadedSrc] = useState("");
  const [failedSrc, setFailedSrc] = useState("");
  const known = src !== undefined && src !== "" && src === lastLoaded;
  const loaded = src !== undefined && src !== "" && (loadedSrc === src || known);
  const failed = src !== undefined && src !== "" && failedSrc === src;
  const phase = qrPhase({ refreshing, state, failed, loaded });
  // Shown without the reveal when it had loaded before.
  const [instant] = useState(known);
  const cover = phase === "expired" || phase === "failed" || phase === "refreshing" ? phase : null;
  return (
    <div className="qr-frame" data-phase={phase}>
      <div className="qr-area">
        {/* A picture that failed to load is taken away: the cover says so, not its alternative text. */}
        {src && !failed ? (
          <img className={instant || known ? "qr-picture" : "qr-picture qr-reveal"} src={src} alt={label} draggable={false}
            data-loaded={loaded ? "" : undefined}
            onLoad={() => {
              lastLoaded = src;
              setLoadedSrc(src);
            }}
            onError={() => setFailedSrc(src)} />
        ) : null}
        {phase !== "ready" ? <QrPlaceholder /> : null}
        {phase === "loading" ? <span className="visually-hidden" role="status">{`正在加载${label}`}</span> : null}
        {cover !== null ? (
          <button type="button" className="qr-cover" disabled={cover === "refreshing" || busy}
            role={undefined} onClick={() => {
              setFailedSrc("");
              onRefresh();
            }}>
            {cover === "refreshing" ? <Spinner /> : null}
            <span role={cover === "failed" ? "alert" : "status"}>{COVER_TEXT[cover]}</span>
          </button>
        ) : null}
      </div>
      {badge && phase === "ready" ? <img className="qr-badge" src={wechatBadge} alt="" aria-hidden="true" /> : null}
    </div>
  );
}
