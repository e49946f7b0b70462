// The page "开发预览".

import { useSubscriptionPreview } from "../account/preview";

export function DevelopmentPage() {
  const preview = useSubscriptionPreview();
  if (!preview.available) return null;
  return (
    <main className="settings-page" aria-label="开发预览设置">
      <h2 className="settings-title">开发预览</h2>
    </main>
  );
}
