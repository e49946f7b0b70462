// The temporary folder of a test that ran a window program, removed once the
// program's processes are gone. WebKit's web processes outlive the window
// they served for a moment and go on writing their caches (the shader cache,
// the network cache) into the folder: a removal beside them fails with
// ENOTEMPTY. So the removal waits until no process on the machine has the
// folder in its environment (HOME, XDG_CACHE_HOME, a data root) or as its
// working directory, and tries again while a late write gets in its way.
// A folder still in use after `ms` is left behind with a note: the check that
// ran in it has passed or failed on its own, and its error is the one that
// counts.
//   await removeTestFolder(root);

import { readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { sep } from "node:path";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const inside = (path, folder) => path === folder || path.startsWith(folder.endsWith(sep) ? folder : folder + sep);

// The ids and names of the processes that still have `folder` in their
// environment or as their working directory (this process aside).
export function processesIn(folder) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const environment = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      const uses = environment.some((entry) => inside(entry.slice(entry.indexOf("=") + 1), folder)) ||
        inside(readlinkSync(`/proc/${name}/cwd`), folder);
      if (uses) found.push(`${name} ${readFileSync(`/proc/${name}/comm`, "utf8").trim()}`);
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

export async function removeTestFolder(folder, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const users = processesIn(folder);
    let failure = null;
    if (users.length === 0) {
      try {
        rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
        return;
      } catch (error) {
        failure = error.message;
      }
    }
    if (Date.now() > end) {
      process.stderr.write(`note: ${folder} was left behind: ${failure ?? `still in use by ${users.join(", ")}`}\n`);
      return;
    }
    await sleep(100);
  }
}
