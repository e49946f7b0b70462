// The client's start of a driver on a free port: an answer counts only from
// the driver's own listener, so a program that took the chosen port first is
// never driven in its place.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import test from "node:test";
import { listensOn, startDriverOnFreePort, WebDriver } from "./client.mjs";

// A stand-in for the driver: answers /status with ready on `port`.
const STATUS_SERVER = `require("node:http").createServer((request, response) => {
  response.setHeader("Content-Type", "application/json");
  response.end(JSON.stringify({ value: { ready: true } }));
}).listen(Number(process.argv[1]), "127.0.0.1", () => process.stdout.write("listening\\n"));`;

const serve = async (port) => {
  const child = spawn(process.execPath, ["-e", STATUS_SERVER, String(port)], { stdio: ["ignore", "pipe", "inherit"] });
  await once(child.stdout, "data");
  return child;
};

test("a driver whose port another program took is started again on another port", { timeout: 60000 }, async () => {
  const children = [];
  try {
    const driver = new WebDriver(0);
    const ports = [];
    const started = await startDriverOnFreePort(driver, async (port) => {
      ports.push(port);
      if (ports.length === 1) {
        // Another program answers on the port first; the driver, unable to bind it, ends.
        children.push(await serve(port));
        const ended = spawn(process.execPath, ["-e", "setTimeout(() => process.exit(1), 300)"], { stdio: "ignore" });
        children.push(ended);
        return ended;
      }
      const own = await serve(port);
      children.push(own);
      return own;
    });
    assert.equal(ports.length, 2);
    assert.equal(started, children.at(-1));
    assert.equal(driver.base, `http://127.0.0.1:${ports[1]}`);
    assert.ok(listensOn(started.pid, ports[1]));
    assert.ok(!listensOn(started.pid, ports[0]), "the other program's listener is not the driver's");
  } finally {
    for (const child of children) child.kill("SIGKILL");
  }
});
