export function AppearancePage() {
  return (
    <main className="settings-page" aria-label="外观设置">
      <h2 className="settings-title">外观</h2>
      <p className="settings-error" role="alert">外观设置尚未就绪。</p>
    </main>
  );
}
