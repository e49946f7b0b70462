// What a link address in rendered text points at: a web page, a path on the
// user's computer (with an optional line), a research publication, or one
// file of a publication. One recogniser for message text and file views.

import type { PublicationKind, PublicationReference } from "../editor/tokens";

export interface LinkTarget {
  kind: "web" | "local";
  // The address of a web target, the file path of a local one.
  path: string;
  line?: number;
}

export type AddressTarget =
  | { kind: "web" | "local"; target: LinkTarget }
  | { kind: "publication"; reference: PublicationReference }
  | { kind: "publication-file"; reference: PublicationReference; file: string };

const WEB = /^https?:\/\//i;
const LINE_MARK = /(?:#L(\d+)|:(\d+)(?::\d+)?)$/;
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
const DRIVE_PATH = /^[A-Za-z]:[\\/]/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const ARTIFACT = /^kestrova:\/\/artifact\/(study|strategy|run|series)\/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\/([1-9][0-9]*)(?:\?(.*))?$/i;

// A path that names another computer ("//host/share/..."): reading its
// information would touch the network.
export const isNetworkPath = (path: string) => /^[\\/]{2}/.test(path);

const isRelative = (path: string) => !DRIVE_PATH.test(path) && !path.startsWith("/") && !path.startsWith("\\");

// The "file:///" address of a folder with a trailing "/", each part encoded
// except a leading drive letter.
function folderAddress(folder: string): string | null {
  let path = folder.replace(/\\/g, "/").replace(/\/+$/, "");
  if (path === "") return null;
  let prefix = "file:///";
  if (path.startsWith("//")) {
    prefix = "file://";
    path = path.slice(2);
  } else if (path.startsWith("/")) {
    path = path.slice(1);
  }
  const parts = path.split("/").map((part, index) => (index === 0 && /^[A-Za-z]:$/.test(part) ? part : encodeURIComponent(part)));
  return `${prefix}${parts.join("/")}/`;
}

function recognise(address: string, folder: string | null, again: boolean): LinkTarget | null {
  if (WEB.test(address)) return { kind: "web", path: address };
  if (address === "" || address.startsWith("#")) return null;
  let rest = address;
  let line: number | undefined;
  const mark = LINE_MARK.exec(rest);
  if (mark !== null) {
    rest = rest.slice(0, mark.index);
    const value = Number(mark[1] ?? mark[2]);
    if (Number.isSafeInteger(value) && value > 0) line = value;
  }
  if (/^file:\/\//i.test(rest)) {
    const after = rest.slice("file://".length);
    if (after.startsWith("/")) rest = /^\/[A-Za-z]:(?:[\\/]|$)/.test(after) ? after.slice(1) : after;
    else rest = `//${after}`;
  } else if (SCHEME.test(rest) && !DRIVE_PATH.test(rest)) {
    return null;
  }
  let path: string;
  try {
    path = decodeURIComponent(rest);
  } catch {
    return null;
  }
  if (path === "" || CONTROL.test(path)) return null;
  if (!again && folder !== null && isRelative(path) && !/^file:/i.test(address)) {
    const base = folderAddress(folder);
    if (base !== null) {
      let resolved: string;
      try {
        // "./" first: "data.csv:42" would otherwise read as a scheme.
        resolved = new URL(`./${address}`, base).href;
      } catch {
        return null;
      }
      return recognise(resolved, null, true);
    }
  }
  return line === undefined ? { kind: "local", path } : { kind: "local", path, line };
}

// A web or local target; relative paths resolve against `folder` (the
// folder of the thread or file that mentions them) when it is known.
export function recogniseLinkTarget(address: string, folder: string | null = null): LinkTarget | null {
  return recognise(address.trim(), folder, false);
}

// A publication file: exactly one parameter `file`, a relative path without
// backslashes, colons, control characters, "#" and empty, "." or ".." parts.
function publicationFile(query: string): string | null {
  if (query.includes("#")) return null;
  const params = new URLSearchParams(query);
  const keys = [...params.keys()];
  if (keys.length !== 1 || keys[0] !== "file") return null;
  const file = params.get("file") ?? "";
  if (file === "" || /[\\:]/.test(file) || CONTROL.test(file)) return null;
  if (file.split("/").some((part) => part === "" || part === "." || part === "..")) return null;
  return file;
}

export function classifyAddress(address: string, folder: string | null = null): AddressTarget | null {
  const artifact = ARTIFACT.exec(address);
  if (artifact !== null) {
    const version = Number(artifact[3]);
    if (!Number.isSafeInteger(version)) return null;
    const reference: PublicationReference = { kind: artifact[1].toLowerCase() as PublicationKind, id: artifact[2].toLowerCase(), version };
    if (artifact[4] === undefined) return { kind: "publication", reference };
    const file = publicationFile(artifact[4]);
    return file === null ? null : { kind: "publication-file", reference, file };
  }
  if (/^kestrova:/i.test(address)) return null;
  const target = recogniseLinkTarget(address, folder);
  return target === null ? null : { kind: target.kind, target };
}
