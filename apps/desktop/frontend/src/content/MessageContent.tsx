// The content of one message: an agent reply as full Markdown (tables, task
// lists, footnotes, strikethrough, TeX math, highlighted code, Mermaid
// diagrams, images and links), a user message through the composer's reader
// with its skill chips and publication labels.

import { createElement, memo, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import remarkCjkFriendly from "remark-cjk-friendly/parseOnly";
import remarkCjkFriendlyStrikethrough from "remark-cjk-friendly-gfm-strikethrough/parseOnly";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Node as PMNode } from "prosemirror-model";
import { call } from "../common/commands";
import { lazyModule, useLazyModule } from "../common/lazyModule";
import { readRich } from "../editor/document";
import { keptIcon, iconDrawing, PUBLICATION_KIND_LABELS, type PublicationReference, type SkillToken } from "../editor/tokens";
import { LinkElement } from "../links/LinkElement";
import { openPublication, openPublicationFile, publicationSummary, READING_SUMMARY, SUMMARY_FAILED } from "../links/publications";
import { Tooltip } from "../common/elements";
import type { LinkContext } from "../links/linkActions";
import { classifyAddress } from "../links/targets";
import { CodeBlock } from "./CodeBlock";
import type { MessageContext } from "./context";
import { fenceClosed, remarkReplyMath, replyUrlTransform, rewriteTexDelimiters } from "./markdown";
import { MermaidBlock } from "./MermaidBlock";
import { MessageImage } from "./MessageImage";
import "./content.css";
import { Icon, PUBLICATION_ICONS } from "../common/icons";

export type { MessageContext } from "./context";

export interface MessageContentProps {
  text: string;
  role: "user" | "assistant";
  // Where links and images resolve; null outside a conversation (local
  // links are then text and images are not loaded).
  context: MessageContext | null;
  // The reply is still arriving: unclosed diagram fences show their source.
  streaming?: boolean;
}

export function MessageContent({ text, role, context, streaming = false }: MessageContentProps) {
  return role === "user"
    ? <UserMessageContent text={text} context={context} />
    : <ReplyContent text={text} context={context} streaming={streaming} />;
}

// Two contexts name the same place (callers build a new object each render).
const sameContext = (a: MessageContext | null, b: MessageContext | null) =>
  a === b || (a !== null && b !== null && a.thread === b.thread && a.workspace === b.workspace && (a.folder ?? null) === (b.folder ?? null));

type ContentProps = Omit<MessageContentProps, "role">;
const sameContent = (a: ContentProps, b: ContentProps) =>
  a.text === b.text && (a.streaming ?? false) === (b.streaming ?? false) && sameContext(a.context, b.context);

const linkContextOf = (context: MessageContext | null): LinkContext | null =>
  context === null || context.thread === "" ? null : { thread: context.thread, workspace: context.workspace };

// A publication drawn as a label, where it does not open.
export function PublicationLabel({ reference, title }: { reference: PublicationReference; title: ReactNode }) {
  return (
    <span className="content-publication" data-kind={reference.kind} title={PUBLICATION_KIND_LABELS[reference.kind]}>
      <Icon name={PUBLICATION_ICONS[reference.kind]} size={14} /> {title}
    </span>
  );
}

// A publication (or one of its files) as a button that opens it; a
// publication's tooltip shows its title and summary, the summary read once
// when none came with the token.
export function PublicationButton({ reference, title, summary, file }: {
  reference: PublicationReference;
  title: ReactNode;
  summary?: string | null;
  file?: string;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const [text, setText] = useState<string | null>(summary && summary.trim() !== "" ? summary : null);
  const asked = useRef(false);
  const readSummary = () => {
    if (text !== null || asked.current || file !== undefined) return;
    asked.current = true;
    publicationSummary(reference).then(setText, () => setText(SUMMARY_FAILED));
  };
  const shownTitle = () => button.current?.textContent?.trim() || "研究成果";
  const tooltip = file !== undefined ? file : (
    <span className="content-publication-tooltip">
      <strong>{title}</strong>
      <span>{text ?? READING_SUMMARY}</span>
    </span>
  );
  return (
    <Tooltip content={tooltip}>
      <button ref={button} type="button" className="content-publication" data-kind={reference.kind} data-file={file}
        onPointerEnter={readSummary} onFocus={readSummary}
        onClick={() => void (file !== undefined ? openPublicationFile(reference, file) : openPublication(reference, shownTitle()))}>
        <Icon name={PUBLICATION_ICONS[reference.kind]} size={14} /> {title}
      </button>
    </Tooltip>
  );
}

function AddressLink({ href, context, children }: { href: string | undefined; context: MessageContext | null; children: ReactNode }) {
  const classified = href ? classifyAddress(href, context?.folder ?? null) : null;
  if (classified === null) return <span className="link-text">{children}</span>;
  if (classified.kind === "publication") return <PublicationButton reference={classified.reference} title={children} />;
  if (classified.kind === "publication-file") {
    return <PublicationButton reference={classified.reference} title={children} file={classified.file} />;
  }
  return <LinkElement target={classified.target} context={linkContextOf(context)}>{children}</LinkElement>;
}

// ---- agent replies ---------------------------------------------------------------

const remarkPlugins = [
  [remarkGfm, { singleTilde: true }],
  remarkMath,
  remarkCjkFriendly,
  [remarkCjkFriendlyStrikethrough, { singleTilde: true }],
  remarkReplyMath,
] as const;
// KaTeX comes with the first reply that may hold a formula (after the
// delimiters are rewritten every formula has a "$").
export const mathModule = lazyModule(() => import("./math"));
const NO_PLUGINS = [] as const;

interface HastLike {
  type: string;
  tagName?: string;
  value?: string;
  properties?: { className?: unknown };
  children?: HastLike[];
  position?: { start: { line: number; offset?: number }; end: { offset?: number } };
}

const hastText = (node: HastLike): string => node.type === "text" ? node.value ?? "" : (node.children ?? []).map(hastText).join("");

const lineOf = (node: HastLike | undefined) => node?.position?.start.line;

function replyComponents(context: MessageContext | null, source: string, streaming: boolean): Components {
  const numbered = (Tag: "p" | "li" | "h1" | "h2" | "h3") =>
    (({ node, ...props }: Record<string, unknown> & ExtraProps) => createElement(Tag, { ...props, "data-line": lineOf(node as HastLike) })) as never;
  return {
    p: numbered("p"),
    li: numbered("li"),
    h1: numbered("h1"),
    h2: numbered("h2"),
    h3: numbered("h3"),
    table: ({ node: _node, ...props }) => <div className="content-table-scroll"><table {...props} /></div>,
    a: ({ href, children }) => <AddressLink href={href} context={context}>{children}</AddressLink>,
    img: ({ src, alt }) => <MessageImage source={typeof src === "string" ? src : ""} alt={alt ?? ""} context={context} />,
    pre: ({ node }) => {
      const code = (node as HastLike | undefined)?.children?.find((child) => child.type === "element" && child.tagName === "code");
      const classes = code?.properties?.className;
      const language = (Array.isArray(classes) ? classes : []).map(String).find((name) => name.startsWith("language-"))?.slice("language-".length) ?? null;
      // The text loses its final line feed.
      const text = (code ? hastText(code) : "").replace(/\n$/, "");
      if (language?.toLowerCase() === "mermaid") {
        const position = (node as HastLike | undefined)?.position;
        const slice = position?.start.offset !== undefined && position.end.offset !== undefined ? source.slice(position.start.offset, position.end.offset) : "";
        return <MermaidBlock source={text} complete={!streaming || fenceClosed(slice)} />;
      }
      return <CodeBlock language={language} code={text} />;
    },
  };
}

export const ReplyContent = memo(function ReplyContent({ text, context, streaming = false }: ContentProps) {
  const source = useMemo(() => rewriteTexDelimiters(text), [text]);
  const components = useMemo(() => replyComponents(context, source, streaming), [context?.thread, context?.workspace, context?.folder, source, streaming]);
  const math = useLazyModule(mathModule, source.includes("$"));
  return (
    <div className="message-content message-content-reply">
      <Markdown remarkPlugins={remarkPlugins as never} rehypePlugins={(math?.rehypeMath ?? NO_PLUGINS) as never} skipHtml
        urlTransform={replyUrlTransform} components={components}>
        {source}
      </Markdown>
    </div>
  );
}, sameContent);

// ---- user messages -----------------------------------------------------------------

type SkillIcons = ReadonlyMap<string, string | null>;

// The icons of the thread's skills, by name, when the message has a skill.
function useSkillIcons(thread: string | null, wanted: boolean): SkillIcons {
  const [icons, setIcons] = useState<SkillIcons>(new Map());
  useEffect(() => {
    if (!wanted || !thread) return;
    let current = true;
    call<{ skills?: { name: string; icon: string | null }[] }>("composer_skills", { draft: thread }).then(
      (result) => current && setIcons(new Map((result?.skills ?? []).map((skill) => [skill.name, keptIcon(skill.icon)]))),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [thread, wanted]);
  return icons;
}

function SkillChip({ token, icon }: { token: SkillToken; icon: string | null }) {
  const drawing = iconDrawing(icon);
  const style = drawing === "monochrome" ? { maskImage: `url("${icon}")` } : drawing === "image" ? { backgroundImage: `url("${icon}")` } : undefined;
  return (
    <span className="composer-token composer-token-skill content-skill" title={token.description || token.name}>
      <span aria-hidden="true" className={`composer-skill-icon composer-skill-icon-${drawing ?? "generic"}`} style={style} />
      {token.label}
    </span>
  );
}

function inlineNodes(parent: PMNode, context: MessageContext | null, icons: SkillIcons): ReactNode[] {
  const out: ReactNode[] = [];
  parent.forEach((child, _offset, index) => {
    const name = child.type.name;
    if (name === "hard_break") out.push(<br key={index} />);
    else if (name === "skill") out.push(<SkillChip key={index} token={child.attrs as SkillToken} icon={icons.get(child.attrs.name) ?? null} />);
    else if (name === "publication") {
      out.push(<PublicationButton key={index} reference={child.attrs.reference} title={child.attrs.title} summary={child.attrs.summary} />);
    }
    else if (child.isText) {
      let node: ReactNode = child.text;
      if (child.marks.some((mark) => mark.type.name === "code")) node = <code>{node}</code>;
      const link = child.marks.find((mark) => mark.type.name === "link");
      if (link) node = <AddressLink href={String(link.attrs.href)} context={context}>{node}</AddressLink>;
      out.push(<span key={index}>{node}</span>);
    }
  });
  return out;
}

function blockNodes(parent: PMNode, context: MessageContext | null, icons: SkillIcons): ReactNode[] {
  const out: ReactNode[] = [];
  parent.forEach((block, _offset, index) => {
    switch (block.type.name) {
      case "paragraph":
        out.push(<p key={index}>{inlineNodes(block, context, icons)}</p>);
        break;
      case "code_block":
        out.push(<pre key={index} className="content-user-code"><code>{block.textContent}</code></pre>);
        break;
      case "bullet_list":
        out.push(<ul key={index}>{blockNodes(block, context, icons)}</ul>);
        break;
      case "ordered_list":
        out.push(<ol key={index} start={block.attrs.order !== 1 ? block.attrs.order : undefined}>{blockNodes(block, context, icons)}</ol>);
        break;
      case "list_item":
        out.push(<li key={index}>{blockNodes(block, context, icons)}</li>);
        break;
      default:
        out.push(<p key={index}>{block.textContent}</p>);
    }
  });
  return out;
}

export const UserMessageContent = memo(function UserMessageContent({ text, context }: { text: string; context: MessageContext | null }) {
  const doc = useMemo(() => readRich(text), [text]);
  const hasSkill = useMemo(() => {
    let found = false;
    doc.descendants((node) => {
      if (node.type.name === "skill") found = true;
      return !found;
    });
    return found;
  }, [doc]);
  const icons = useSkillIcons(context?.thread ?? null, hasSkill);
  return <div className="message-content message-content-user">{blockNodes(doc, context, icons)}</div>;
}, sameContent);
