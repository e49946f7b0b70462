// Text to the system clipboard through the web view.

export async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error("剪贴板不可用");
  await navigator.clipboard.writeText(text);
}
