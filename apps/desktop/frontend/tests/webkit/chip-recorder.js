// Runs at the start of every document of the desktop's main window (the
// desktop under test's KESTROVA_UNDER_TEST_SCRIPT; with KESTROVA_WEBVIEW_CONSOLE
// the console reaches run.console of desktop.mjs): every 40 ms, and at each
// change in between, it writes the title bar's market-data chip, the account
// name, the conversation's operation error line above the composer and the
// composer's model button as one console line,
//   kestrova-chip {"at": <ms since the epoch>, "chip": <text or null>, "account": <text or null>,
//                  "error": <text or null>, "model": <text or null>, "page": <id>}
// so that a check reads them across the page's reloads and web processes.
(() => {
  if (window.top !== window) return;
  const page = Math.random().toString(36).slice(2, 10);
  let last = "";
  const text = (css) => document.querySelector(css)?.textContent ?? null;
  const record = (always) => {
    const seen = {
      chip: text(".market-status .market-status-summary"),
      account: text(".account-trigger-name"),
      error: text(".conversation-operation-error"),
      model: text(".model-picker-button .model-picker-model"),
    };
    const now = JSON.stringify(seen);
    if (!always && now === last) return;
    last = now;
    console.log(`kestrova-chip ${JSON.stringify({ at: Date.now(), ...seen, page })}`);
  };
  setInterval(() => record(true), 40);
  const watch = () => new MutationObserver(() => record(false))
    .observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  if (document.documentElement) watch();
  else document.addEventListener("readystatechange", watch, { once: true });
})();
