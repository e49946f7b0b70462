// A small W3C WebDriver client for WebKitWebDriver, for the window tests.
// Only what those tests use: sessions, navigation, scripts, elements, element
// screenshots and pointer actions. Talks to the driver on 127.0.0.1 only.

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`);
    this.status = status;
    this.value = value;
  }
}

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }

  async request(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const payload = await response.json().catch(() => ({}));
    if (!response.ok) throw new WebDriverError(response.status, payload.value);
    return payload.value;
  }

  // Waits until the driver answers its status with ready.
  async ready(timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      try {
        const status = await this.request("GET", "/status");
        if (status?.ready) return;
      } catch {}
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error("WebKitWebDriver did not become ready");
  }

  async start(binary, args) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  navigate(url) { return this.request("POST", this.s("/url"), { url }); }
  url() { return this.request("GET", this.s("/url")); }
  execute(script, args = []) { return this.request("POST", this.s("/execute/sync"), { script, args }); }
  executeAsync(script, args = []) { return this.request("POST", this.s("/execute/async"), { script, args }); }
  async find(css) {
    const value = await this.request("POST", this.s("/element"), { using: "css selector", value: css });
    return Object.values(value)[0];
  }
  elementScreenshot(element) { return this.request("GET", this.s(`/element/${element}/screenshot`)); }
  screenshot() { return this.request("GET", this.s("/screenshot")); }
  perform(actions) { return this.request("POST", this.s("/actions"), { actions }); }
  async stop() {
    if (this.session === null) return;
    try { await this.request("DELETE", this.s("")); } catch {}
    this.session = null;
  }
}
