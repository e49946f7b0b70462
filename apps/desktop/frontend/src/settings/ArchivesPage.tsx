export function ArchivesPage() {
  return (
    <main className="settings-page" aria-label="归档记录设置">
      <h2 className="settings-title">归档记录</h2>
      <p className="settings-error" role="alert">归档记录设置尚未就绪。</p>
    </main>
  );
}
