// The window's web processes as the system sees them: those running on an X
// display, found in /proc by their name and their DISPLAY.

import { readdirSync, readFileSync } from "node:fs";

// Reads `file` of /proc/<pid>/ for every web process on `display`; a process
// that ended meanwhile, or is not ours to read, is passed over.
export function readWebProcesses(display, file) {
  const read = [];
  for (const pid of readdirSync("/proc").filter((entry) => /^\d+$/.test(entry))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`DISPLAY=${display}`)) continue;
      read.push(readFileSync(`/proc/${pid}/${file}`, "utf8"));
    } catch {
      // Gone meanwhile, or not ours.
    }
  }
  return read;
}
