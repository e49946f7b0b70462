// Serves the built front end (apps/desktop/dist/) on 127.0.0.1 as the window
// shell serves its embedded files: the same path fallback, the same content
// types, and every HTML document with the product's exact security policy,
// so a bundle that needs inline script or eval fails here too.
//   node tests/preview-server.mjs [port]     (0 or none: any free port)

import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const DIST = fileURLToPath(new URL("../../dist/", import.meta.url));

export const SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "img-src 'self' data:; connect-src ipc: http://ipc.localhost; frame-src http://127.0.0.1:*";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".ico": "image/vnd.microsoft.icon",
  ".png": "image/png",
  ".otf": "font/otf",
  ".txt": "text/plain; charset=utf-8",
};

async function isFile(root, key) {
  const path = normalize(join(root, key));
  if (!path.startsWith(root)) return null;
  try {
    return (await stat(path)).isFile() ? path : null;
  } catch {
    return null;
  }
}

// "/" stands for "index.html"; then the path, the path + ".html", the path +
// "/index.html", then "index.html".
export async function resolvePath(root, requestPath) {
  const path = requestPath === "/" ? "/index.html" : requestPath;
  for (const key of [path, `${path}.html`, `${path}/index.html`, "/index.html"]) {
    const file = await isFile(root, key);
    if (file) return file;
  }
  return null;
}

export function startPreview(root = DIST, port = 0) {
  const base = root.endsWith(sep) ? root : root + sep;
  const server = createServer(async (request, response) => {
    let path;
    try {
      path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    } catch {
      response.writeHead(400).end();
      return;
    }
    const file = await resolvePath(base, path);
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const bytes = await readFile(file);
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (extname(file) === ".html") headers["Content-Security-Policy"] = SECURITY_POLICY;
    response.writeHead(200, headers).end(bytes);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { url } = await startPreview(DIST, Number(process.argv[2] ?? 0) || 0);
  console.log(url);
}
