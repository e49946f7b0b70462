import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { inflateSync } from "node:zlib";

// A small W3C WebDriver client for WebKitWebDriver, for the window tests.
// Only what those tests use: sessions, navigation, scripts, elements, frames,
// element screenshots and pointer actions. Talks to the driver on 127.0.0.1 only.

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ""}`);
    this.status = status;
    this.value = value;
  }
}

const elementId = (element) => (typeof element === "string" ? element : Object.values(element)[0]);

export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
    // Set by whoever can open a session on the page again (the desktop's
    // harness): the desktop starts its page in a new web process at a change
    // of profile, and the driver ends the session with the old process.
    this.reattach = null;
    this.reattaching = null;
  }

  // A request whose session ended with its page's web process is sent once
  // more on the session `reattach` opens.
  async request(method, path, body) {
    const session = this.session;
    try {
      return await this.send(method, path, body);
    } catch (error) {
      const prefix = `/session/${session}`;
      if (this.reattach === null || session === null || error?.value?.error !== "invalid session id" ||
          !(path === prefix || path.startsWith(`${prefix}/`)) || method === "DELETE") throw error;
      // One new session for the requests that found the same one gone.
      if (this.session === session) this.reattaching ??= Promise.resolve(this.reattach()).finally(() => { this.reattaching = null; });
      await this.reattaching;
      return await this.send(method, `/session/${this.session}${path.slice(prefix.length)}`, body);
    }
  }

  async send(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const payload = await response.json().catch(() => ({}));
    if (!response.ok) throw new WebDriverError(response.status, payload.value);
    return payload.value;
  }

  // Waits until the driver answers its status with ready; answers false as
  // soon as running() says the driver's process has ended (its port was taken
  // between choosing it and binding it, say), so the caller can start another.
  // With `pid`, an answer counts only from a listener held by that process or
  // one below it: another program that took the port would answer too.
  async ready(timeoutMs = 60000, running = () => true, pid = null) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      if (!running()) return false;
      try {
        const status = await this.request("GET", "/status");
        if (status?.ready && (pid === null || listensOn(pid, Number(new URL(this.base).port)))) return true;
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
  // An element reference answered by find() or by a script that returns a node.
  click(element) { return this.request("POST", this.s(`/element/${elementId(element)}/click`), {}); }
  type(element, text) { return this.request("POST", this.s(`/element/${elementId(element)}/value`), { text }); }
  attribute(element, name) { return this.request("GET", this.s(`/element/${elementId(element)}/attribute/${name}`)); }
  // Browsing contexts: into a frame element of the current one, and back out.
  switchToFrame(element) { return this.request("POST", this.s("/frame"), { id: typeof element === "string" ? { "element-6066-11e4-a52e-4f735466cecf": element } : element }); }
  switchToParentFrame() { return this.request("POST", this.s("/frame/parent"), {}); }
  elementScreenshot(element) { return this.request("GET", this.s(`/element/${element}/screenshot`)); }
  screenshot() { return this.request("GET", this.s("/screenshot")); }
  perform(actions) { return this.request("POST", this.s("/actions"), { actions }); }
  async stop() {
    if (this.session === null) return;
    try { await this.request("DELETE", this.s("")); } catch {}
    this.session = null;
  }
}

// Decodes a non-interlaced 8-bit RGB or RGBA PNG (what screenshots are) into
// {width, height, channels, pixels}.
export function decodePng(base64) {
  const bytes = Buffer.from(base64, "base64");
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("unsupported PNG");
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error("unsupported PNG colour type");
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - corner);
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      pixels[y * stride + x] = (value + predicted) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

// The pixels of a rectangle of a decoded image, as one buffer.
export function crop(image, { x, y, width, height }) {
  const out = [];
  for (let row = Math.round(y); row < Math.round(y + height); row++) {
    const start = (row * image.width + Math.round(x)) * image.channels;
    out.push(image.pixels.subarray(start, start + Math.round(width) * image.channels));
  }
  return Buffer.concat(out);
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const read = (path) => {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return "";
  }
};

// The parent of every process the table lists.
function parentsOfProcesses() {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = read(`/proc/${entry}/stat`);
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (fields.length > 1) parents.set(Number(entry), Number(fields[1]));
  }
  return parents;
}

// Process `pid` and every process below it.
export function processTree(pid) {
  const parents = parentsOfProcesses();
  const tree = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [child, parent] of parents) {
      if (tree.has(parent) && !tree.has(child)) tree.add(child), grew = true;
    }
  }
  return tree;
}

// The descriptors of process `pid` that are open on one of `sockets`
// ("socket:[inode]" texts).
function socketsOf(pid, sockets) {
  let descriptors = [];
  try {
    descriptors = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return [];
  }
  return descriptors.map((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      return "";
    }
  }).filter((link) => sockets.has(link));
}

// Whether process `pid` or one below it holds a socket listening on TCP `port`.
export function listensOn(pid, port) {
  const sockets = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of read(table).split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === "0A" && Number.parseInt(fields[1].split(":").pop(), 16) === port) sockets.add(`socket:[${fields[9]}]`);
    }
  }
  return sockets.size > 0 && [...processTree(pid)].some((owner) => socketsOf(owner, sockets).length > 0);
}

// The processes that hold a Unix socket listening on `path` ("@name" for a
// name in the abstract namespace), each {pid, command}, leaving out the
// sockets that a process of `except` (a set of process ids) holds. A socket
// whose holder this process cannot see (another user's, another namespace's)
// gives {pid: null, command: "socket:[inode]"}.
export function unixListeners(path, except = new Set()) {
  const sockets = new Set();
  for (const line of read("/proc/net/unix").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    // Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 marks a listening socket.
    if (fields.length >= 8 && fields.slice(7).join(" ") === path && (Number.parseInt(fields[3], 16) & 0x10000) !== 0) sockets.add(`socket:[${fields[6]}]`);
  }
  for (const pid of except) for (const socket of socketsOf(pid, sockets)) sockets.delete(socket);
  if (sockets.size === 0) return [];
  const holders = [];
  const seen = new Set();
  for (const pid of parentsOfProcesses().keys()) {
    const held = socketsOf(pid, sockets);
    if (held.length === 0) continue;
    held.forEach((socket) => seen.add(socket));
    holders.push({ pid, command: read(`/proc/${pid}/cmdline`).split("\0").filter((part) => part !== "").join(" ") });
  }
  for (const socket of sockets) if (!seen.has(socket)) holders.push({ pid: null, command: socket });
  return holders;
}

// Starts WebKitWebDriver through `spawnOn(port)`, which answers its child
// process, on a port free a moment before, until one answers on a port of its
// own: another program may bind the port between the choice and the driver's
// bind (the driver then ends), and its answers are not the driver's.
export async function startDriverOnFreePort(driver, spawnOn, attempts = 3) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    driver.base = `http://127.0.0.1:${port}`;
    const child = await spawnOn(port);
    if (await driver.ready(60000, () => child.exitCode === null && child.signalCode === null, child.pid)) return child;
    child.kill("SIGKILL");
    if (attempt === attempts) throw new Error(`WebKitWebDriver ended before it answered, ${attempts} times`);
  }
}
