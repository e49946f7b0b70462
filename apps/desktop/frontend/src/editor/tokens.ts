// The three inline tokens of a prompt (file and folder references, skills,
// research publications): their text forms, which are what the prompt
// carries, and their recognition in read text.

export interface ReferenceToken {
  path: string;
  name: string;
  kind: "file" | "directory";
}

export interface SkillToken {
  name: string;
  label: string;
  path: string;
  icon: string | null;
  description: string;
}

export type PublicationKind = "study" | "strategy" | "run" | "series";

export interface PublicationReference {
  kind: PublicationKind;
  id: string;
  version: number;
}

export interface PublicationToken {
  kind: "publication";
  reference: PublicationReference;
  title: string;
  summary?: string;
}

export const PUBLICATION_KIND_LABELS: Record<PublicationKind, string> = {
  study: "研究",
  strategy: "策略",
  run: "回测结果",
  series: "回测组",
};
export const INVALID_PUBLICATION = "无效的成果引用";
export const REFERENCE_WITHOUT_PATH = "旧产物引用缺少本地路径，请从历史结果重新选择。";
export const SKILL_ADDRESS_PREFIX = "kestrova-skill://invoke?";
export const ARTIFACT_ADDRESS_PREFIX = "kestrova://artifact/";
export const TITLE_LIMIT = 1000;
export const SUMMARY_LIMIT = 2000;

// "\", "[" and "]" of a link text, escaped by a backslash.
export const escapeLabel = (text: string) => text.replace(/[\\[\]]/g, (c) => `\\${c}`);
export const unescapeLabel = (text: string) => text.replace(/\\([\\[\]])/g, "$1");

const ENCODED: Record<string, string> = {
  "%": "%25", " ": "%20", "(": "%28", ")": "%29", "<": "%3C", ">": "%3E", "#": "%23", "?": "%3F", "[": "%5B", "]": "%5D",
};

export function referenceAddress(token: ReferenceToken): string {
  let path = token.path.replace(/\\/g, "/");
  if (path.startsWith("//?/UNC/")) path = `//${path.slice("//?/UNC/".length)}`;
  else if (path.startsWith("//?/")) path = path.slice("//?/".length);
  if (token.kind === "directory" && !path.endsWith("/")) path += "/";
  return path.replace(/[% ()<>#?[\]]/g, (c) => ENCODED[c]);
}

export function referenceText(token: ReferenceToken): string {
  if (token.path === "") return `@${token.name}`;
  return `[${escapeLabel(token.name)}](${referenceAddress(token)})`;
}

export function skillAddress(token: Pick<SkillToken, "name" | "path">): string {
  return SKILL_ADDRESS_PREFIX + new URLSearchParams({ name: token.name, path: token.path }).toString();
}

export function skillText(token: SkillToken): string {
  return `[${escapeLabel(token.label)}](${skillAddress(token)})`;
}

export function artifactAddress(reference: PublicationReference): string {
  return `${ARTIFACT_ADDRESS_PREFIX}${reference.kind}/${reference.id}/${reference.version}`;
}

export function publicationText(token: PublicationToken): string {
  return `[${escapeLabel(token.title.replace(/\r\n|\r|\n/g, " "))}](${artifactAddress(token.reference)})`;
}

// ---- recognition -----------------------------------------------------------

// An absolute path: a drive letter and a separator, a leading "/", or two
// backslashes.
const SKILL_PATH = /^(?:[A-Za-z]:[\\/]|\/|\\\\)/;
const SKILL_NAME = /^[A-Za-z0-9][A-Za-z0-9-]*$/;
// A path pasted as a reference: a drive letter and a separator, two
// separators, or a leading "/".
export const isAbsoluteReferencePath = (path: string) => /^(?:[A-Za-z]:[\\/]|[\\/]{2}|\/)/.test(path);

export function skillFromLink(href: string, text: string): SkillToken | null {
  if (!href.toLowerCase().startsWith("kestrova-skill:")) return null;
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  if (url.protocol !== "kestrova-skill:" || url.host !== "invoke") return null;
  const name = url.searchParams.get("name") ?? "";
  const path = url.searchParams.get("path") ?? "";
  if (!SKILL_NAME.test(name) || !SKILL_PATH.test(path)) return null;
  return { name, label: text, path, icon: null, description: "" };
}

const ARTIFACT = /^kestrova:\/\/artifact\/(study|strategy|run|series)\/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\/([1-9][0-9]*)$/i;

export function publicationFromLink(href: string, text: string): PublicationToken | null {
  const match = ARTIFACT.exec(href);
  if (match === null || text.trim() === "") return null;
  const version = Number(match[3]);
  if (!Number.isSafeInteger(version)) return null;
  const title = [...text].length > TITLE_LIMIT ? [...text].slice(0, TITLE_LIMIT).join("") : text;
  return {
    kind: "publication",
    reference: { kind: match[1].toLowerCase() as PublicationKind, id: match[2].toLowerCase(), version },
    title,
  };
}

export function validPublication(token: Partial<PublicationToken> | null | undefined): boolean {
  const reference = token?.reference;
  return typeof token?.title === "string" && token.title.trim() !== "" && [...token.title].length <= TITLE_LIMIT
    && reference !== undefined && ["study", "strategy", "run", "series"].includes(reference.kind)
    && /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(reference.id)
    && Number.isSafeInteger(reference.version) && reference.version > 0;
}

export type TextPiece =
  | { kind: "text"; text: string }
  | { kind: "skill"; token: SkillToken }
  | { kind: "publication"; token: PublicationToken };

// The literal skill and publication patterns of plain text.
const LITERAL = /\[((?:\\.|[^\\\]\n])*)\]\(((?:kestrova-skill:\/\/invoke\?|kestrova:\/\/artifact\/)[^\s)]*)\)/gi;

export function recogniseText(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let last = 0;
  for (const match of text.matchAll(LITERAL)) {
    const label = unescapeLabel(match[1]);
    const address = match[2];
    const skill = address.toLowerCase().startsWith("kestrova-skill:") ? skillFromLink(address, label) : null;
    const publication = skill === null ? publicationFromLink(address, label) : null;
    if (skill === null && publication === null) continue;
    if (match.index > last) pieces.push({ kind: "text", text: text.slice(last, match.index) });
    pieces.push(skill !== null ? { kind: "skill", token: skill } : { kind: "publication", token: publication! });
    last = match.index + match[0].length;
  }
  if (last < text.length) pieces.push({ kind: "text", text: text.slice(last) });
  return pieces;
}

// A skill icon is kept only as a base64 data address of an SVG, PNG, WebP or
// JPEG image.
export function keptIcon(icon: unknown): string | null {
  if (typeof icon !== "string") return null;
  return /^data:image\/(?:svg\+xml|png|webp|jpeg);base64,[A-Za-z0-9+/]+=*$/.test(icon) ? icon : null;
}

const MONOCHROME_PAINTS = new Set(["none", "currentcolor", "black", "#000", "#000000", "#0d0d0d"]);

function svgText(icon: string): string | null {
  try {
    const bytes = Uint8Array.from(atob(icon.slice(icon.indexOf(",") + 1)), (c) => c.charCodeAt(0));
    return new TextDecoder().decode(bytes);
  } catch {
    return null;
  }
}

// How a kept icon is drawn: an SVG without styles, gradients and embedded
// images whose fills and strokes are all absent or black-like takes the text
// colour ("monochrome"); any other icon is drawn as it is ("image").
export function iconDrawing(icon: string | null): "monochrome" | "image" | null {
  const kept = keptIcon(icon);
  if (kept === null) return null;
  if (!kept.startsWith("data:image/svg+xml")) return "image";
  const svg = svgText(kept);
  if (svg === null) return "image";
  if (/\sstyle\s*=|<style[\s>]|Gradient[\s>]|<image[\s>]|<feImage[\s>]/i.test(svg)) return "image";
  for (const match of svg.matchAll(/\s(?:fill|stroke)\s*=\s*["']([^"']*)["']/gi)) {
    if (!MONOCHROME_PAINTS.has(match[1].trim().toLowerCase())) return "image";
  }
  return "monochrome";
}
