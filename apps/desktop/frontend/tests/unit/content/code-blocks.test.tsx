// Code blocks: language labels and aliases, the highlighting limit, our
// ".env" grammar, the shared wrap preference and copying.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CodeBlock } from "../../../src/content/CodeBlock";
import { CODE_WRAP_KEY } from "../../../src/content/codeWrap";
import { operationNotices } from "../../../src/common/notices";
import { HIGHLIGHT_LIMIT, highlightCode } from "../../../src/content/highlight";
import { codeLanguage } from "../../../src/content/languages";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("code languages", () => {
  const labels: [name: string, label: string, highlighted: boolean][] = [
    ["py", "Python", true], ["sh", "Shell", true], ["ps1", "PowerShell", true], ["c++", "C++", true],
    ["golang", "Go", true], ["yml", "YAML", true], [".env", ".env", true], ["kts", "Kotlin", true],
    ["PYTHON", "Python", true], ["c", "C", true], ["toml", "TOML", true], ["svg", "SVG", true],
    ["csv", "CSV", false], ["log", "日志", false], ["", "文本", false], ["fortran77", "fortran77", false],
  ];
  it.each(labels)("%s reads %s", (name, label, highlighted) => {
    expect(codeLanguage(name).label).toBe(label);
    expect(highlightCode("x = 1", name) !== null).toBe(highlighted);
  });

  it("leaves code longer than 100,000 characters plain", () => {
    expect(highlightCode("a".repeat(HIGHLIGHT_LIMIT), "python")).not.toBeNull();
    expect(highlightCode("a".repeat(HIGHLIGHT_LIMIT + 1), "python")).toBeNull();
  });

  it("marks comments, export, names, quoted values and variables in .env", () => {
    const html = renderToStaticMarkup(<>{highlightCode('# 注释\nexport API_URL="http://h/${HOST}"\nPLAIN=a\\ b', ".env")}</>);
    expect(html).toContain('<span class="hljs-comment"># 注释</span>');
    expect(html).toContain('<span class="hljs-keyword">export</span>');
    expect(html).toContain('<span class="hljs-attr">API_URL</span>');
    expect(html).toContain('<span class="hljs-string">&quot;http://h/<span class="hljs-variable">${HOST}</span>&quot;</span>');
    expect(html).toContain('<span class="hljs-attr">PLAIN</span>');
  });
});

describe("a code block", () => {
  it("is highlighted once the grammars, fetched with the first block, are there", async () => {
    const { container } = render(<CodeBlock language="python" code="def f(): pass" />);
    expect(container.querySelector("code")?.className).toBe("content-code-plain");
    await waitFor(() => expect(container.querySelector("code .hljs-keyword")?.textContent).toBe("def"));
  });

  it("keeps an unknown language's name and shows its code plainly", () => {
    const { container } = render(<CodeBlock language="fortran77" code="PRINT *, 'x'" />);
    expect(container.querySelector(".content-code-label")?.textContent).toBe("fortran77");
    expect(container.querySelector("code")?.className).toBe("content-code-plain");
  });

  it("stores the wrap preference for every block", () => {
    render(<><CodeBlock language="py" code="a" /><CodeBlock language="sql" code="b" /></>);
    fireEvent.click(screen.getAllByRole("button", { name: "启用自动换行" })[0]);
    expect(screen.getAllByRole("button", { name: "禁用自动换行" })).toHaveLength(2);
    expect(localStorage.getItem(CODE_WRAP_KEY)).toBe("true");
    expect([...document.querySelectorAll("pre")].map((pre) => pre.dataset.wrap)).toEqual(["true", "true"]);
  });

  it("copies the code and says so for two seconds", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<CodeBlock language="py" code="print(1)" />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "复制代码" })));
    expect(writeText).toHaveBeenCalledWith("print(1)");
    expect(screen.getByRole("button", { name: "已复制" })).toBeTruthy();
    act(() => void vi.advanceTimersByTime(2000));
    expect(screen.getByRole("button", { name: "复制代码" })).toBeTruthy();
    vi.useRealTimers();
  });

  it("reports a failed copy as the notice copy-content and keeps the button", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => Promise.reject(new Error("denied")) }, configurable: true });
    render(<CodeBlock language="py" code="print(1)" />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "复制代码" })));
    expect(operationNotices.list()).toContainEqual(expect.objectContaining({ id: "copy-content", kind: "error", text: "复制失败，请重试" }));
    expect(screen.getByRole("button", { name: "复制代码" })).toBeTruthy();
    operationNotices.clear();
  });
});
