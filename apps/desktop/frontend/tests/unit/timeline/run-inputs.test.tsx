// The inputs sent with a run: quoted selections as one chip per kind, files
// and references with the reference location as tooltip, nothing when the
// list is empty or cannot be read.

import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop } from "../settings-desktop";

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  removeDesktop();
});

const selection = (id: string, kind: string, title: string, quote: string) => ({
  id, name: title, kind: "selection", size: 0, unavailable: null, reference: null,
  selection: { schemaVersion: 1, kind, title, source: "kestrova://conversation/t0", locator: "run/r0/item/i0", quote },
});
const source = (kind: string, extra: object) => ({ id: "s1", kind, location: "D:/资料", name: "研究资料", origin_run_id: "0123456789abcdef", ...extra });

it("groups quoted selections into chips and labels references by their location", async () => {
  const desktop = installDesktop({
    input_run_list: () => [
      selection("a", "text", "对话 · Agent 回复", "第一段"),
      selection("b", "text", "对话 · Agent 回复", "第二段"),
      selection("c", "chart", "走势", "{}"),
      { id: "d", name: "行情", kind: "directory", size: 0, unavailable: null, reference: { source: source("directory", {}), path: "market" }, selection: null },
      { id: "e", name: "结果", kind: "file", size: 0, unavailable: null, reference: { source: source("artifact", { location: "" }), path: null }, selection: null },
      { id: "f", name: "报告.pdf", kind: "file", size: 10, unavailable: null, reference: null, selection: null },
    ],
  });
  const { RunInputs } = await import("../../../src/timeline/RunInputs");
  render(<RunInputs runId="r1" itemId="u1" />);
  const region = await screen.findByRole("region", { name: "本轮附件与引用" });
  const chips = [...region.querySelectorAll<HTMLElement>(".timeline-input-selection")];
  expect(chips.map((chip) => chip.textContent)).toEqual(["2 个已选文本片段", "1 个图表引用"]);
  expect(chips[0].title).toBe("第一段\n对话 · Agent 回复 · 所选正文 · 共 2 项");
  const tooltip = (name: string) => screen.getByRole("button", { name: `打开文件：${name}` }).title;
  expect(tooltip("行情")).toBe("D:/资料 / market");
  expect(tooltip("结果")).toBe("本会话产物 · 01234567");
  expect(tooltip("报告.pdf")).toBe("报告.pdf");
  expect(desktop.called("input_run_list")[0].args).toEqual({ runId: "r1", itemId: "u1" });
});

it.each([
  ["empty", () => []],
  ["unreadable", () => Promise.reject("读取失败")],
])("shows nothing when the list is %s", async (_name, handler) => {
  const desktop = installDesktop({ input_run_list: handler });
  const { RunInputs } = await import("../../../src/timeline/RunInputs");
  const { container } = render(<RunInputs runId="r1" />);
  await waitFor(() => expect(desktop.called("input_run_list")).toHaveLength(1));
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(container.innerHTML).toBe("");
});
