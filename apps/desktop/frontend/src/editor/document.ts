// The composer's document: its schema (paragraphs, code blocks, lists, hard
// breaks, inline code, links and the three atom tokens), its text form (the
// prompt) and the two readers that turn text back into a document.

import MarkdownIt from "markdown-it";
import { iconElement } from "../common/icons";
import { MarkdownParser } from "prosemirror-markdown";
import { Fragment, Node as PMNode, Schema, type Mark } from "prosemirror-model";
import {
  iconDrawing, publicationFromLink, publicationText, recogniseText, referenceText, skillFromLink, skillText,
  type PublicationToken, type ReferenceToken, type SkillToken,
} from "./tokens";

export const composerSchema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { content: "inline*", group: "block", parseDOM: [{ tag: "p" }], toDOM: () => ["p", 0] },
    code_block: {
      content: "text*", marks: "", group: "block", code: true, defining: true,
      attrs: { params: { default: "" } },
      parseDOM: [{ tag: "pre", preserveWhitespace: "full", getAttrs: (dom) => ({ params: (dom as HTMLElement).getAttribute("data-params") ?? "" }) }],
      toDOM: (node) => ["pre", { "data-params": node.attrs.params }, ["code", 0]],
    },
    bullet_list: { content: "list_item+", group: "block", parseDOM: [{ tag: "ul" }], toDOM: () => ["ul", 0] },
    ordered_list: {
      content: "list_item+", group: "block", attrs: { order: { default: 1 } },
      parseDOM: [{ tag: "ol", getAttrs: (dom) => ({ order: Number((dom as HTMLElement).getAttribute("start") ?? 1) || 1 }) }],
      toDOM: (node) => ["ol", node.attrs.order === 1 ? {} : { start: node.attrs.order }, 0],
    },
    list_item: { content: "paragraph block*", defining: true, parseDOM: [{ tag: "li" }], toDOM: () => ["li", 0] },
    text: { group: "inline" },
    hard_break: { inline: true, group: "inline", selectable: false, parseDOM: [{ tag: "br" }], toDOM: () => ["br"] },
    reference: {
      inline: true, group: "inline", atom: true, selectable: true,
      attrs: { path: { default: "" }, name: { default: "" }, kind: { default: "file" } },
      parseDOM: [{
        tag: "span[data-token=reference]",
        getAttrs: (dom) => {
          const element = dom as HTMLElement;
          const path = element.getAttribute("data-path") ?? "";
          if (!/^(?:[A-Za-z]:[\\/]|[\\/]{2}|\/)/.test(path)) return false;
          return { path, name: element.getAttribute("data-name") ?? "", kind: element.getAttribute("data-kind") === "directory" ? "directory" : "file" };
        },
      }],
      toDOM: (node) => {
        const token = document.createElement("span");
        token.className = "composer-token composer-token-reference";
        Object.assign(token.dataset, { token: "reference", path: node.attrs.path, name: node.attrs.name, kind: node.attrs.kind });
        token.title = node.attrs.path;
        token.append(iconElement(node.attrs.kind === "directory" ? "folder" : "file"), node.attrs.name);
        return token;
      },
    },
    skill: {
      inline: true, group: "inline", atom: true, selectable: true,
      attrs: { name: { default: "" }, label: { default: "" }, path: { default: "" }, icon: { default: null }, description: { default: "" } },
      parseDOM: [{
        tag: "span[data-token=skill]",
        getAttrs: (dom) => {
          const element = dom as HTMLElement;
          const token = skillFromLink(element.getAttribute("data-address") ?? "", element.getAttribute("data-label") ?? "");
          return token ?? false;
        },
      }],
      toDOM: (node) => {
        const token = document.createElement("span");
        token.className = "composer-token composer-token-skill";
        token.dataset.token = "skill";
        token.dataset.address = skillText(node.attrs as SkillToken).replace(/^.*\]\(|\)$/g, "");
        token.dataset.label = node.attrs.label;
        if (node.attrs.description) token.title = node.attrs.description;
        const icon = document.createElement("span");
        icon.setAttribute("aria-hidden", "true");
        const drawing = iconDrawing(node.attrs.icon);
        icon.className = `composer-skill-icon composer-skill-icon-${drawing ?? "generic"}`;
        // Set through the style object: the policy allows no inline style attributes.
        if (drawing === "monochrome") icon.style.maskImage = `url("${node.attrs.icon}")`;
        else if (drawing === "image") icon.style.backgroundImage = `url("${node.attrs.icon}")`;
        token.append(icon, node.attrs.label);
        return token;
      },
    },
    publication: {
      inline: true, group: "inline", atom: true, selectable: true,
      attrs: { kind: { default: "publication" }, reference: { default: null }, title: { default: "" }, summary: { default: null } },
      parseDOM: [{
        tag: "span[data-token=publication]",
        getAttrs: (dom) => {
          const element = dom as HTMLElement;
          const token = publicationFromLink(element.getAttribute("data-address") ?? "", element.getAttribute("data-title") ?? "");
          return token ? { ...token, summary: null } : false;
        },
      }],
      toDOM: (node) => ["span", { "data-token": "publication", "data-address": publicationText(node.attrs as PublicationToken).replace(/^.*\]\(|\)$/g, ""),
        "data-title": node.attrs.title, class: "composer-token composer-token-publication" }, node.attrs.title],
    },
  },
  marks: {
    code: { excludes: "_", inclusive: false, code: true, parseDOM: [{ tag: "code" }], toDOM: () => ["code", 0] },
    link: {
      attrs: { href: {}, title: { default: null } }, inclusive: false,
      parseDOM: [{ tag: "a[href]", getAttrs: (dom) => ({ href: (dom as HTMLElement).getAttribute("href"), title: (dom as HTMLElement).getAttribute("title") }) }],
      toDOM: (mark) => ["a", { href: mark.attrs.href, title: mark.attrs.title }, 0],
    },
  },
});

const nodes = composerSchema.nodes;

// ---- the text form ------------------------------------------------------------

const longestRun = (text: string, char: string) => {
  let longest = 0;
  let run = 0;
  for (const c of text) {
    run = c === char ? run + 1 : 0;
    longest = Math.max(longest, run);
  }
  return longest;
};

export const linkAddress = (href: string) => href.replace(/[()"]/g, (c) => `\\${c}`);

function inlineCode(text: string): string {
  const fence = "`".repeat(longestRun(text, "`") + 1);
  const pad = text.startsWith("`") || text.endsWith("`") ? " " : "";
  return `${fence}${pad}${text}${pad}${fence}`;
}

function tokenText(node: PMNode): string {
  if (node.type === nodes.reference) return referenceText(node.attrs as ReferenceToken);
  if (node.type === nodes.skill) return skillText(node.attrs as SkillToken);
  return publicationText(node.attrs as PublicationToken);
}

function inlineText(parent: PMNode, indent: string): string {
  let out = "";
  const children: PMNode[] = [];
  parent.forEach((child) => void children.push(child));
  const linkOf = (node: PMNode): Mark | undefined => node.marks.find((mark) => mark.type.name === "link");
  const piece = (node: PMNode, index: number): string => {
    if (node.isText) return node.marks.some((mark) => mark.type.name === "code") ? inlineCode(node.text!) : node.text!;
    if (node.type === nodes.hard_break) return `\n${indent}`;
    const before = index > 0 ? children[index - 1] : null;
    const gap = node.type === nodes.publication && before?.type === nodes.publication ? " " : "";
    return gap + tokenText(node);
  };
  for (let index = 0; index < children.length; index += 1) {
    const link = linkOf(children[index]);
    if (link === undefined) {
      out += piece(children[index], index);
      continue;
    }
    let inner = "";
    while (index < children.length && linkOf(children[index])?.eq(link)) {
      inner += piece(children[index], index);
      index += 1;
    }
    index -= 1;
    const title = typeof link.attrs.title === "string" && link.attrs.title !== "" ? ` "${link.attrs.title.replace(/"/g, '\\"')}"` : "";
    out += `[${inner}](${linkAddress(String(link.attrs.href))}${title})`;
  }
  return out;
}

function blockText(node: PMNode, indent: string): string {
  if (node.type === nodes.paragraph) return inlineText(node, indent);
  if (node.type === nodes.code_block) {
    const text = node.textContent;
    const run = longestRun(text, "`");
    const fence = "`".repeat(run >= 3 ? run + 1 : 3);
    const body = text.split("\n").join(`\n${indent}`);
    return `${fence}${node.attrs.params ?? ""}\n${indent}${body}\n${indent}${fence}`;
  }
  if (node.type === nodes.bullet_list || node.type === nodes.ordered_list) {
    const items: string[] = [];
    node.forEach((item, _offset, index) => {
      const marker = node.type === nodes.bullet_list ? "* " : `${Number(node.attrs.order ?? 1) + index}. `;
      const inner = indent + " ".repeat(marker.length);
      const parts: string[] = [];
      item.forEach((child) => void parts.push(blockText(child, inner)));
      items.push(`${marker}${parts.join(`\n${inner}`)}`);
    });
    return items.join(`\n${indent}`);
  }
  return node.textContent;
}

// The prompt text of a document.
export function documentText(doc: PMNode): string {
  const blocks: string[] = [];
  doc.forEach((block) => void blocks.push(blockText(block, "")));
  return blocks.join("\n\n");
}

// ---- reading text -----------------------------------------------------------------

const markdown = new MarkdownIt("commonmark", { html: false, linkify: false })
  .disable(["blockquote", "code", "heading", "lheading", "hr", "emphasis", "image"]);

const parser = new MarkdownParser(composerSchema, markdown, {
  paragraph: { block: "paragraph" },
  list_item: { block: "list_item" },
  bullet_list: { block: "bullet_list" },
  ordered_list: { block: "ordered_list", getAttrs: (token) => ({ order: Number(token.attrGet("start") ?? 1) || 1 }) },
  fence: { block: "code_block", getAttrs: (token) => ({ params: token.info ?? "" }), noCloseToken: true },
  code_inline: { mark: "code", noCloseToken: true },
  link: { mark: "link", getAttrs: (token) => ({ href: token.attrGet("href"), title: token.attrGet("title") || null }) },
  hardbreak: { node: "hard_break" },
  softbreak: { node: "hard_break" },
});

const emptyDocument = () => nodes.doc.create(null, nodes.paragraph.create());

// Text pieces with their skill and publication tokens.
function recognisedInline(text: string, marks: readonly Mark[] = []): PMNode[] {
  return recogniseText(text).map((piece) => {
    if (piece.kind === "text") return composerSchema.text(piece.text, marks);
    if (piece.kind === "skill") return nodes.skill.create(piece.token);
    return nodes.publication.create({ ...piece.token, summary: null });
  });
}

// Links that name a skill or a publication, and the literal patterns in
// text, become tokens; code is left alone.
function withTokens(fragment: Fragment, inCode: boolean): Fragment {
  const out: PMNode[] = [];
  fragment.forEach((node) => {
    if (node.isText) {
      const link = node.marks.find((mark) => mark.type.name === "link");
      const code = node.marks.some((mark) => mark.type.name === "code");
      if (inCode || code) {
        out.push(node);
      } else if (link) {
        const href = String(link.attrs.href);
        const skill = skillFromLink(href, node.text!);
        const publication = skill === null ? publicationFromLink(href, node.text!) : null;
        if (skill) out.push(nodes.skill.create(skill));
        else if (publication) out.push(nodes.publication.create({ ...publication, summary: null }));
        else out.push(node);
      } else {
        out.push(...recognisedInline(node.text!, node.marks));
      }
      return;
    }
    if (node.isLeaf) {
      out.push(node);
      return;
    }
    out.push(node.copy(withTokens(node.content, inCode || node.type === nodes.code_block)));
  });
  return Fragment.fromArray(out);
}

export function readRich(text: string): PMNode {
  if (text.trim() === "") return text === "" ? emptyDocument() : readPlain(text);
  let parsed: PMNode | null = null;
  try {
    parsed = parser.parse(text);
  } catch {
    parsed = null;
  }
  if (parsed === null || parsed.childCount === 0) return readPlain(text);
  const doc = nodes.doc.create(null, withTokens(parsed.content, false));
  try {
    doc.check();
    return doc;
  } catch {
    return readPlain(text);
  }
}

export function readPlain(text: string): PMNode {
  const inline: PMNode[] = [];
  text.split(/\r\n|\r|\n/).forEach((line, index) => {
    if (index > 0) inline.push(nodes.hard_break.create());
    if (line !== "") inline.push(...recognisedInline(line));
  });
  return nodes.doc.create(null, nodes.paragraph.create(null, inline));
}

export function readText(text: string, plain: boolean): PMNode {
  return plain ? readPlain(text) : readRich(text);
}

// A document in the other mode: tokens kept, the rest rewritten through the
// text form.
export function normaliseDocument(doc: PMNode, plain: boolean): PMNode {
  if (!plain) return doc;
  const inline: PMNode[] = [];
  let first = true;
  doc.descendants((node) => {
    if (node.isTextblock) {
      if (!first) inline.push(nodes.hard_break.create(), nodes.hard_break.create());
      first = false;
      const text = node.type === nodes.code_block ? blockText(node, "") : null;
      if (text !== null) {
        text.split("\n").forEach((line, index) => {
          if (index > 0) inline.push(nodes.hard_break.create());
          if (line !== "") inline.push(composerSchema.text(line));
        });
        return false;
      }
      node.forEach((child) => {
        if (child.type === nodes.reference || child.type === nodes.skill || child.type === nodes.publication) inline.push(child);
        else if (child.type === nodes.hard_break) inline.push(child);
        else if (child.isText) {
          const piece = inlineText(nodes.paragraph.create(null, child), "");
          if (piece !== "") inline.push(composerSchema.text(piece));
        }
      });
      return false;
    }
    return true;
  });
  return nodes.doc.create(null, nodes.paragraph.create(null, inline));
}

export function documentFromJson(json: unknown): PMNode | null {
  try {
    const doc = PMNode.fromJSON(composerSchema, json);
    doc.check();
    return doc;
  } catch {
    return null;
  }
}

// The text that counts against the limit: code points.
export const codePoints = (text: string) => {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
};

// The reference tokens of a document.
export function referenceTokens(doc: PMNode): ReferenceToken[] {
  const found: ReferenceToken[] = [];
  doc.descendants((node) => {
    if (node.type === nodes.reference) found.push(node.attrs as ReferenceToken);
  });
  return found;
}

export function hasToken(doc: PMNode): boolean {
  let found = false;
  doc.descendants((node) => {
    if (node.type === nodes.reference || node.type === nodes.skill || node.type === nodes.publication) found = true;
    return !found;
  });
  return found;
}
