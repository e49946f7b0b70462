// Runs at the start of every document of the desktop's main window (the
// desktop under test's KESTROVA_UNDER_TEST_SCRIPT; with KESTROVA_WEBVIEW_CONSOLE
// the console reaches run.console of desktop.mjs): every 40 ms, and at each
// change in between, it writes the title bar's market-data chip and account
// name as one console line,
//   kestrova-chip {"at": <ms since the epoch>, "chip": <text or null>, "account": <text or null>, "page": <id>}
// so that a check reads them across the page's reloads and web processes.
(() => {
  if (window.top !== window) return;
  const page = Math.random().toString(36).slice(2, 10);
  let last = "";
  const record = (always) => {
    const chip = document.querySelector(".market-status .market-status-summary")?.textContent ?? null;
    const account = document.querySelector(".account-trigger-name")?.textContent ?? null;
    const now = JSON.stringify({ chip, account });
    if (!always && now === last) return;
    last = now;
    console.log(`kestrova-chip ${JSON.stringify({ at: Date.now(), chip, account, page })}`);
  };
  setInterval(() => record(true), 40);
  const watch = () => new MutationObserver(() => record(false))
    .observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  if (document.documentElement) watch();
  else document.addEventListener("readystatechange", watch, { once: true });
})();
