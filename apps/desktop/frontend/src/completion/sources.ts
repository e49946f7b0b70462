// The popup's research sources: the skills of a draft (`composer_skills`),
// kept per draft in a memory cache of at most 32 drafts (the oldest drops
// out; a failed request is not kept), and the studio's publications
// (`studio_publications`, the first 20 of the answer) as publication tokens.

import type { PublicationKind, PublicationToken, SkillToken } from "../editor/tokens";
import { keptIcon } from "../editor/tokens";

export const SKILL_CACHE_LIMIT = 32;
export const PUBLICATION_ROWS = 20;
export const PUBLICATION_DELAY_MS = 120;
export const SKILLS_UNAVAILABLE = "技能暂不可用：";
export const PUBLICATIONS_UNAVAILABLE = "研究室暂时不可用，可重试或继续引用其他内容。";
export const LOOKING_FOR_PUBLICATIONS = "正在查找研究室…";
export const READING_SKILLS = "正在读取技能…";

export interface SkillList {
  skills: SkillToken[];
  // The messages of the answer's `errors` joined by "；", or the failure.
  error: string;
}

const record = (value: unknown): Record<string, unknown> =>
  (typeof value === "object" && value !== null && !Array.isArray(value) ? value : {}) as Record<string, unknown>;
const text = (value: unknown) => (typeof value === "string" ? value : "");

export function readSkills(answer: unknown): SkillList {
  const value = record(answer);
  const skills = (Array.isArray(value.skills) ? value.skills : []).map(record)
    .filter((skill) => text(skill.name) !== "" && text(skill.path) !== "")
    .map((skill): SkillToken => ({
      name: text(skill.name), path: text(skill.path), label: text(skill.label) || text(skill.name),
      description: text(skill.description), icon: keptIcon(skill.icon),
    }));
  const errors = (Array.isArray(value.errors) ? value.errors : []).map((entry) => text(record(entry).message)).filter((message) => message !== "");
  return { skills, error: errors.join("；") };
}

export class SkillCache {
  #entries = new Map<string, SkillList>();

  get(draft: string): SkillList | undefined {
    return this.#entries.get(draft);
  }

  put(draft: string, list: SkillList) {
    this.#entries.delete(draft);
    this.#entries.set(draft, list);
    while (this.#entries.size > SKILL_CACHE_LIMIT) this.#entries.delete(this.#entries.keys().next().value!);
  }

  has(draft: string) {
    return this.#entries.has(draft);
  }
}

// The page's one cache.
export const skillCache = new SkillCache();

const KINDS = new Set<PublicationKind>(["study", "strategy", "run", "series"]);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// The publications of an answer (a list, or an object with `items`) that
// name a valid reference and a title, the first 20.
export function readPublications(answer: unknown): PublicationToken[] {
  const list = Array.isArray(answer) ? answer : Array.isArray(record(answer).items) ? record(answer).items as unknown[] : [];
  const out: PublicationToken[] = [];
  for (const entry of list.map(record)) {
    const reference = record(entry.reference ?? entry);
    const kind = reference.kind as PublicationKind;
    const id = text(reference.id).toLowerCase();
    const version = Number(reference.version);
    const title = text(entry.title).trim() === "" ? "" : text(entry.title).slice(0, 1000);
    if (!KINDS.has(kind) || !UUID.test(id) || !Number.isSafeInteger(version) || version < 1 || title === "") continue;
    const summary = text(entry.summary);
    out.push({ kind: "publication", reference: { kind, id, version }, title, ...(summary !== "" ? { summary: summary.slice(0, 2000) } : {}) });
    if (out.length === PUBLICATION_ROWS) break;
  }
  return out;
}
