// A double of the studio's page server on its own loopback port, for the
// research room scenarios: "/{token}/{build}/{channel}?parent=" answers the
// page of that build as the studio assembles it (the style inline, the
// loader that posts "painted" after the first appearance, the research
// script, both scripts carrying data-channel and data-parent, the page's own
// security policy by hash and the sandbox and frame-ancestors headers).
// A build is {script, style}: the fixture's built page, or a scripted page.
//   const studio = await startStudioDouble({ b1: { script, style } }, [origin]);
//   studio.url            the base address the host appends "/build/channel" to
//   studio.add(build, bundle), studio.requests, studio.close()

import { createHash, randomUUID } from "node:crypto";
import { createServer } from "node:http";

// The loader as the studio places it before the research script.
export const LOADER = [
  "(()=>{",
  "const own=document.currentScript;",
  'const channel=own&&own.getAttribute("data-channel");',
  'const origin=own&&own.getAttribute("data-parent");',
  "if(!channel||!origin)return;",
  'const protocol="kestrova.research.v1";',
  "let initializing=false;",
  'addEventListener("message",(event)=>{',
  "const data=event.data;",
  'if(event.source!==parent||event.origin!==origin||!data||typeof data!=="object")return;',
  'if(data.protocol===protocol&&data.channel===channel&&data.type==="init")initializing=true;',
  "});",
  'addEventListener("research-appearance",()=>{',
  "if(!initializing)return;",
  "initializing=false;",
  "requestAnimationFrame(()=>requestAnimationFrame(()=>{",
  'parent.postMessage({protocol,channel,type:"painted"},origin);',
  "}));",
  "});",
  "})();",
  "",
].join("\n");

const digest = (text) => createHash("sha256").update(text, "utf8").digest("base64");
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function renderPage({ script, style }, channel, parent) {
  const policy = `default-src 'none'; script-src 'sha256-${digest(script)}' 'sha256-${digest(LOADER)}'; style-src 'unsafe-inline'; ` +
    "font-src data:; img-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'";
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">` +
    `<meta http-equiv="Content-Security-Policy" content="${policy}"><style>${style}</style></head><body><div id="root"></div>` +
    `<script data-channel="${channel}" data-parent="${parent}">${LOADER}</script>` +
    `<script data-channel="${channel}" data-parent="${parent}">${script}</script></body></html>`;
}

export function startStudioDouble(builds, origins) {
  const token = randomUUID();
  const pages = new Map(Object.entries(builds));
  const requests = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const [, own, build, channel] = url.pathname.split("/");
    const parent = url.searchParams.get("parent");
    requests.push({ build, channel, parent });
    const bundle = pages.get(build);
    if (own !== token || !UUID.test(channel ?? "") || !origins.includes(parent) || bundle === undefined) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      "Cache-Control": "no-store",
      "X-Content-Type-Options": "nosniff",
      "Referrer-Policy": "no-referrer",
      "Content-Security-Policy": `sandbox allow-scripts allow-forms; form-action 'none'; frame-ancestors ${origins.join(" ")}`,
    }).end(renderPage(bundle, channel, parent));
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/${token}`,
        requests,
        add: (build, bundle) => pages.set(build, bundle),
        close: () => new Promise((done) => {
          server.closeAllConnections?.();
          server.close(done);
        }),
      });
    });
  });
}

// A research page that a scenario drives from inside its frame: it records
// what the window sends (window.__page.received) and posts what the scenario
// asks (window.__page.post(type, payload)); with `ready` it announces those
// capabilities at once and on every "hello"; with `init` it raises
// "research-appearance" on "init", so that the loader posts "painted".
export function scriptedPage({ ready = ["publication-reader-v1", "view-checkpoint-v1"], paint = true } = {}) {
  const script = `(() => {
  const own = document.currentScript;
  const channel = own.getAttribute("data-channel");
  const origin = own.getAttribute("data-parent");
  const received = [];
  const post = (type, payload = null) => parent.postMessage({ protocol: "kestrova.research.v1", channel, type, payload }, origin);
  window.__page = { received, post, channel };
  const capabilities = ${JSON.stringify(ready)};
  addEventListener("message", (event) => {
    if (event.source !== parent || event.origin !== origin) return;
    const data = event.data;
    if (!data || data.channel !== channel) return;
    received.push(data);
    if (data.type === "hello" && capabilities) post("ready", { capabilities });
    if (data.type === "init" && ${paint}) dispatchEvent(new Event("research-appearance"));
  });
  if (capabilities) post("ready", { capabilities });
  // Padding, so that the script is as long as the studio requires of one.
  void "${"-".repeat(100)}";
})();`;
  return { script, style: "body{margin:0}" };
}
