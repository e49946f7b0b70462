// Where the account page shows until the settings frame hosts it: over the
// main frame's body, with "返回应用". The page's code is fetched on first use.

import { lazy, Suspense } from "react";
import { BrandLoading } from "../common/BrandLoading";

const AccountPage = lazy(() => import("./AccountPage"));

export const OPENING_LABEL = "正在打开账户";

export function AccountPageLoader(props: { onCloseSettings?: () => void; onSelectSettingsPage?: (page: "data" | "models") => void }) {
  return (
    <Suspense fallback={<div className="account-opening"><BrandLoading label={OPENING_LABEL} /></div>}>
      <AccountPage {...props} />
    </Suspense>
  );
}

export function AccountSurface({ onClose }: { onClose: () => void }) {
  return (
    <section className="account-surface" aria-label="设置">
      <div className="account-surface-bar">
        <button type="button" className="button button-ghost" autoFocus onClick={onClose}>返回应用</button>
      </div>
      <AccountPageLoader onCloseSettings={onClose} />
    </section>
  );
}
