// What another user of the machine could take from a running desktop under
// test: the entries of its data root that group or others may read, write or
// enter (links aside, whose own bits mean nothing), what a second uid
// (nobody, through setpriv) reads there once the data root's parent lets it
// through, and the listening sockets of the desktop that its children hold
// (the web processes, the engine, the tool host, the research service).
// Tests run as root, so the second uid is what makes "another user" real.
//   assert.deepEqual(looseEntries(root), []);
//   assert.deepEqual(readAsAnotherUser(root), []);
//   assert.deepEqual(inheritedListeners(run.pid()), []);

import { spawnSync } from "node:child_process";
import { chmodSync, lstatSync, readdirSync, readFileSync, readlinkSync, statSync } from "node:fs";
import { dirname, join } from "node:path";

// Every entry below `root` and `root` itself, links not followed, as
// { path, mode, folder, link, id } with the permission bits and the file's
// identity ("device:inode").
function walk(root) {
  const entries = [];
  const pending = [root];
  while (pending.length > 0) {
    const path = pending.pop();
    let info;
    try {
      info = lstatSync(path);
    } catch {
      continue;  // gone meanwhile (a temporary file of a running program)
    }
    entries.push({ path, mode: info.mode & 0o7777, folder: info.isDirectory(), link: info.isSymbolicLink(), id: `${info.dev}:${info.ino}` });
    if (!info.isDirectory()) continue;
    try {
      for (const name of readdirSync(path)) pending.push(join(path, name));
    } catch {
      // Gone meanwhile.
    }
  }
  return entries;
}

// The identities of the files below `folders`: what a test linked into a
// data root from elsewhere (the package caches of scripts/setup, hard-linked
// in by kestrova-seed-package-cache and on by uv), whose modes are the
// checkout's and not the desktop's.
export function fileIdentities(...folders) {
  return new Set(folders.flatMap((folder) => walk(folder)).filter((entry) => !entry.folder && !entry.link).map((entry) => entry.id));
}

// The entries of `root` (itself included) with a bit for group or others,
// as "<octal mode> <path>"; links and the files of `linkedIn` aside.
export function looseEntries(root, linkedIn = new Set()) {
  return walk(root).filter((entry) => !entry.link && !linkedIn.has(entry.id) && (entry.mode & 0o077) !== 0)
    .map((entry) => `${entry.mode.toString(8).padStart(4, "0")} ${entry.path}`);
}

// Reads, as the user nobody, every entry of `root` (a folder's listing, a
// file's first byte) and answers those it could read. The folder holding
// `root` is made traversable first (and every folder above it must be), so
// that only the data root's own modes stand between nobody and its files.
export function readAsAnotherUser(root) {
  const parent = dirname(root);
  chmodSync(parent, statSync(parent).mode | 0o711);
  for (let folder = dirname(parent); ; folder = dirname(folder)) {
    if ((statSync(folder).mode & 0o001) === 0) throw new Error(`${folder} does not let another user through`);
    if (folder === dirname(folder)) break;
  }
  const paths = walk(root).filter((entry) => !entry.link).map((entry) => entry.path);
  const probe = `
    const fs = require("node:fs");
    const paths = JSON.parse(fs.readFileSync(0, "utf8"));
    const readable = [];
    for (const path of paths) {
      try {
        let folder = false;
        try { folder = fs.lstatSync(path).isDirectory(); } catch { folder = false; }
        if (folder) {
          fs.readdirSync(path);
        } else {
          const fd = fs.openSync(path, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
          try { fs.readSync(fd, Buffer.alloc(1), 0, 1, 0); } finally { fs.closeSync(fd); }
        }
        readable.push(path);
      } catch {}
    }
    process.stdout.write(JSON.stringify({ tried: paths.length, readable }));`;
  const ran = spawnSync("setpriv", ["--reuid=nobody", "--regid=nogroup", "--clear-groups", process.execPath, "-e", probe], {
    input: JSON.stringify(paths), encoding: "utf8", timeout: 60000, maxBuffer: 256 * 1024 * 1024, env: { PATH: "/usr/bin:/bin" },
  });
  let answer = null;
  try {
    answer = JSON.parse(ran.stdout);
  } catch {
    throw new Error(`the probe as nobody did not run: ${ran.status} ${ran.error ?? ""} ${ran.stderr}`);
  }
  if (answer.tried !== paths.length) throw new Error(`the probe as nobody tried ${answer.tried} of ${paths.length} entries`);
  return answer.readable;
}

const readOr = (path, fallback) => {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return fallback;
  }
};

// The processes below `pid` (children, theirs, ...), as { pid, name } with
// the file name of the program each runs.
export function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    const stat = readOr(`/proc/${entry}/stat`, null);
    if (stat === null) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    parents.set(Number(entry), ppid);
  }
  const below = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [child, parent] of parents) {
      if (!below.has(child) && below.has(parent)) {
        below.add(child);
        grew = true;
      }
    }
  }
  below.delete(pid);
  return [...below].map((child) => {
    let name = "";
    try {
      name = readlinkSync(`/proc/${child}/exe`).split("/").pop();
    } catch {
      name = readOr(`/proc/${child}/comm`, "").trim();
    }
    return { pid: child, name };
  });
}

// The socket inodes in the descriptor table of `pid`.
function socketsOf(pid) {
  const inodes = new Set();
  let names = [];
  try {
    names = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes;
  }
  for (const name of names) {
    try {
      const match = readlinkSync(`/proc/${pid}/fd/${name}`).match(/^socket:\[(\d+)\]$/);
      if (match) inodes.add(match[1]);
    } catch {
      // Closed meanwhile.
    }
  }
  return inodes;
}

// The listening sockets of the machine's network namespace: inode -> what it is.
function listeningSockets() {
  const found = new Map();
  for (const table of ["tcp", "tcp6"]) {
    for (const line of readOr(`/proc/net/${table}`, "").split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === "0A") found.set(fields[9], `${table} ${fields[1]}`);
    }
  }
  for (const line of readOr("/proc/net/unix", "").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    // Flags 00010000: a socket that accepts connections.
    if (fields.length > 6 && (parseInt(fields[3], 16) & 0x10000) !== 0) found.set(fields[6], `unix ${fields[7] ?? ""}`);
  }
  return found;
}

// The sockets the desktop `pid` listens on (`listening`, what each is), and
// each of them that one of its descendants also holds (`held`, as
// "<program> <pid> <what the socket is>").
export function inheritedListeners(pid, children = descendants(pid)) {
  const listening = listeningSockets();
  const own = [...socketsOf(pid)].filter((inode) => listening.has(inode));
  const held = [];
  for (const child of children) {
    const theirs = socketsOf(child.pid);
    for (const inode of own) {
      if (theirs.has(inode)) held.push(`${child.name} ${child.pid} ${listening.get(inode)}`);
    }
  }
  return { listening: own.map((inode) => listening.get(inode)), held };
}
