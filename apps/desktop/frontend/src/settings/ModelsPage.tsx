export function ModelsPage(_: { shown: boolean }) {
  return (
    <main className="settings-page" aria-label="模型设置">
      <h2 className="settings-title">模型</h2>
      <p className="settings-error" role="alert">模型设置尚未就绪。</p>
    </main>
  );
}
