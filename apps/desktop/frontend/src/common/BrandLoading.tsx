// The loading mark: a faint outline of the product mark under a copy that
// fills from below with a rising level and a moving wave (animation in
// BrandLoading.css; it stops under reduced motion).

import { useId } from "react";
import { MARK_HEIGHT, MARK_WIDTH, MarkShapes } from "./ProductMark";
import "./BrandLoading.css";

// One wavelength is 96 units; four half-waves cover the 80-unit box while the
// wave moves one wavelength to the left.
const WAVE = "M0 0q24 -6 48 0t48 0t48 0t48 0V120H0z";

export function BrandLoading({ label = "正在加载", startup = false }: { label?: string; startup?: boolean }) {
  const mask = `brand-loading-${useId().replace(/[^a-zA-Z0-9_-]/g, "")}`;
  return (
    <div className={startup ? "brand-loading brand-loading-startup" : "brand-loading"} role="status" aria-busy="true"
      aria-label={label}>
      <svg width={MARK_WIDTH} height={MARK_HEIGHT} viewBox={`0 0 ${MARK_WIDTH} ${MARK_HEIGHT}`} aria-hidden="true">
        <defs>
          <mask id={mask} maskUnits="userSpaceOnUse" x="0" y="0" width={MARK_WIDTH} height={MARK_HEIGHT}>
            <g className="brand-loading-level">
              <path className="brand-loading-wave" d={WAVE} fill="#fff" />
            </g>
          </mask>
        </defs>
        <g className="brand-loading-outline">
          <MarkShapes />
        </g>
        <g className="brand-loading-fill" mask={`url(#${mask})`}>
          <MarkShapes />
        </g>
      </svg>
    </div>
  );
}
