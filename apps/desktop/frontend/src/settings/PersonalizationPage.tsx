export function PersonalizationPage() {
  return (
    <main className="settings-page" aria-label="个性化设置">
      <h2 className="settings-title">个性化</h2>
      <p className="settings-error" role="alert">个性化设置尚未就绪。</p>
    </main>
  );
}
