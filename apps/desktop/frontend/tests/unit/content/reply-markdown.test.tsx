// Agent replies from Markdown to the page: math, amounts, unfinished
// formulas, the link whitelist, raw HTML, CJK emphasis and line numbers.

import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { mathModule, ReplyContent } from "../../../src/content/MessageContent";
import { rewriteTexDelimiters } from "../../../src/content/markdown";

afterEach(cleanup);

const context = { thread: "t1", workspace: "w1", folder: "/w" };
const draw = (text: string, streaming = false) => render(<ReplyContent text={text} context={context} streaming={streaming} />).container;

// Before any other test of the file: nothing has fetched the math yet.
describe("the math of replies", () => {
  it("is fetched with the first reply that may hold a formula; the formula is drawn once it is there", async () => {
    draw("no formula here");
    expect(mathModule.current()).toBeNull();
    const root = draw("area $x^2$ here");
    expect(root.querySelector(".katex")).toBeNull();
    await waitFor(() => expect(root.querySelector(".katex")).not.toBeNull());
  });
});

describe("reply Markdown", () => {
  beforeAll(() => mathModule.load());
  const cases: [name: string, text: string, check: (root: HTMLElement) => void][] = [
    ["two dollar amounts stay text", "It costs $5 and $10 today.", (root) => {
      expect(root.querySelector(".katex")).toBeNull();
      expect(root.textContent).toContain("$5 and $10");
    }],
    ["an amount followed by a digit stays text", "from $1$2 on", (root) => expect(root.querySelector(".katex")).toBeNull()],
    ["a formula starting with a letter is math", "area $x^2$ here", (root) => expect(root.querySelector(".katex")).not.toBeNull()],
    ["an unclosed display block is a text code block", "before\n\n$$\nx = 1\n", (root) => {
      const block = root.querySelector(".content-code");
      expect(block?.getAttribute("data-language")).toBe("text");
      expect(block?.querySelector(".content-code-label")?.textContent).toBe("文本");
      expect(root.querySelector(".katex")).toBeNull();
    }],
    ["a closed display block is math", "$$\nx = 1\n$$", (root) => expect(root.querySelector(".katex-display")).not.toBeNull()],
    ["backslash delimiters are math", "inline \\(a\\) and\n\n\\[b\\]", (root) => {
      expect(root.querySelectorAll(".katex").length).toBe(2);
      expect(root.querySelector(".katex-display")).not.toBeNull();
    }],
    ["backslash delimiters in code stay", "`\\(a\\)`\n\n```\n\\[b\\]\n```", (root) => {
      expect(root.querySelector(".katex")).toBeNull();
      expect(root.textContent).toContain("\\(a\\)");
      expect(root.textContent).toContain("\\[b\\]");
    }],
    ["javascript: and mailto: links are text", "[run](javascript:alert(1)) [mail](mailto:a@b.c)", (root) => {
      expect(root.querySelector("a, button")).toBeNull();
      expect(root.textContent).toContain("run");
      expect(root.textContent).toContain("mail");
    }],
    ["web and local links are buttons", "[site](https://example.com) [data](data.csv:42) [表](file:///C:/a.csv#L7) [共享](file://host/share/x)", (root) => {
      const buttons = [...root.querySelectorAll<HTMLButtonElement>("button.link-element")];
      expect(buttons.map((button) => [button.title, button.dataset.line])).toEqual([
        ["https://example.com", undefined], ["/w/data.csv", "42"], ["C:/a.csv", "7"], ["//host/share/x", undefined],
      ]);
    }],
    ["raw HTML is dropped", "<b>bold</b> and <script>alert(1)</script>", (root) => {
      expect(root.querySelector("b, script")).toBeNull();
      expect(root.textContent).not.toContain("<b>");
    }],
    ["CJK emphasis before punctuation is bold", "**中文**，后面", (root) => expect(root.querySelector("strong")?.textContent).toBe("中文")],
    ["a single tilde strikes through", "这是~删~掉的", (root) => expect(root.querySelector("del")?.textContent).toBe("删")],
    ["blocks carry their source lines", "# 标题\n\n段落\n\n- 项目\n\n### 小节", (root) => {
      expect(root.querySelector("h1")?.getAttribute("data-line")).toBe("1");
      expect(root.querySelector("p")?.getAttribute("data-line")).toBe("3");
      expect(root.querySelector("li")?.getAttribute("data-line")).toBe("5");
      expect(root.querySelector("h3")?.getAttribute("data-line")).toBe("7");
    }],
    ["tables scroll in their own box", "| a | b |\n|---|---|\n| 1 | 2 |", (root) => {
      expect(root.querySelector(".content-table-scroll > table")).not.toBeNull();
    }],
    ["an artifact link is a publication button", "[报告](kestrova://artifact/study/0f0e0d0c-0b0a-4908-8706-050403020100/2)", (root) => {
      const button = root.querySelector("button.content-publication");
      expect(button?.textContent).toContain("报告");
      expect(button?.getAttribute("data-kind")).toBe("study");
    }],
    ["a link to one of its files names the file", "[表](kestrova://artifact/run/0f0e0d0c-0b0a-4908-8706-050403020100/1?file=data/a.csv)", (root) => {
      expect(root.querySelector("button.content-publication")?.getAttribute("data-file")).toBe("data/a.csv");
    }],
    ["a file parameter that leaves the publication is no link", "[表](kestrova://artifact/run/0f0e0d0c-0b0a-4908-8706-050403020100/1?file=../a.csv)", (root) => {
      expect(root.querySelector("button")).toBeNull();
    }],
  ];
  it.each(cases)("%s", (_name, text, check) => check(draw(text)));

  it("rewrites only delimiters outside code and not escaped", () => {
    expect(rewriteTexDelimiters("a \\(x\\) b")).toBe("a $$x$$ b");
    expect(rewriteTexDelimiters("\\\\(x)")).toBe("\\\\(x)");
    expect(rewriteTexDelimiters("<span title=\"\\(\">")).toBe("<span title=\"\\(\">");
  });

  it("shows an unclosed Mermaid fence as source while streaming", () => {
    const root = draw("```mermaid\ngraph TD\nA-->B", true);
    expect(root.querySelector(".content-diagram-source")?.textContent).toBe("graph TD\nA-->B");
    expect(root.querySelector("[role=img]")).toBeNull();
  });
});
