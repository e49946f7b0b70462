// The page's way to let its web process give memory back. Content that left
// the page (a closed tab, an unloaded hidden tab, the settings closed) stays
// in the process until the script engine's next full collection, which it
// does not run by itself while the page is at rest: a research reader's whole
// frame among it. The window's web-process extension defines
// kestrovaReleaseMemory() on the main frame; a moment after the last call it
// collects and hands the freed pages back. Elsewhere (a browser, the unit
// tests) nothing happens.

export function releaseMemory() {
  const release = (globalThis as { kestrovaReleaseMemory?: unknown }).kestrovaReleaseMemory;
  if (typeof release === "function") release();
}
