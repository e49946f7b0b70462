// Mermaid drawings (size limit, order, configuration, failure) and SVG
// answers. Sanitising needs a real browser: the Chromium scenarios check it.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, removeDesktop } from "../settings-desktop";
import { MermaidBlock } from "../../../src/content/MermaidBlock";
import { DIAGRAM_TOO_LARGE, LOCKED_KEYS, diagramConfig, drawDiagram, setDiagramRenderer } from "../../../src/content/mermaid";
import { svgTextOfDataAddress } from "../../../src/content/sanitise";
import { showableImage } from "../../../src/content/MessageImage";

afterEach(() => {
  cleanup();
  setDiagramRenderer(null);
});

const LOOK = { dark: true, fontFamily: "Inter", fontSize: "15px", fontWeight: "500", fontStyle: "normal", fontStretch: "normal" };

describe("diagrams", () => {
  it("refuses a source over 30,000 characters without drawing", async () => {
    let drawn = 0;
    setDiagramRenderer(async () => {
      drawn += 1;
      return "<svg></svg>";
    });
    await expect(drawDiagram("a".repeat(30_001), LOOK)).rejects.toThrow(DIAGRAM_TOO_LARGE);
    await drawDiagram("a".repeat(30_000), LOOK);
    expect(drawn).toBe(1);
  });

  it("draws one at a time in request order with numbered ids and the locked configuration", async () => {
    const log: string[] = [];
    let running = 0;
    setDiagramRenderer(async (id, source, config) => {
      running += 1;
      expect(running).toBe(1);
      expect(config).toMatchObject({ startOnLoad: false, securityLevel: "strict", htmlLabels: false, flowchart: { htmlLabels: false },
        suppressErrorRendering: true, theme: "dark", maxTextSize: 30_000, maxEdges: 500 });
      await new Promise((resolve) => setTimeout(resolve, source === "first" ? 20 : 0));
      log.push(`${source}:${id}`);
      running -= 1;
      return "<svg></svg>";
    });
    await Promise.all([drawDiagram("first", LOOK), drawDiagram("second", LOOK)]);
    expect(log.map((entry) => entry.split(":")[0])).toEqual(["first", "second"]);
    expect(log.every((entry) => /:kestrova-diagram-\d+$/.test(entry))).toBe(true);
    expect(diagramConfig(LOOK).secure).toEqual(expect.arrayContaining(LOCKED_KEYS));
  });

  it("shows the failure text and the source when drawing fails", async () => {
    setDiagramRenderer(async () => {
      throw new Error("Parse error on line 1");
    });
    await act(async () => void render(<MermaidBlock source="graph ??" complete />));
    expect(await screen.findByText("图表暂时无法显示，可查看或复制源码。")).toBeTruthy();
    expect(document.querySelector(".content-diagram-source")?.textContent).toBe("graph ??");
  });
});

describe("SVG images", () => {

  it("decodes an SVG answer as UTF-8 and leaves raster images alone", () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><text>数据</text></svg>';
    const base64 = `data:image/svg+xml;base64,${btoa(String.fromCharCode(...new TextEncoder().encode(svg)))}`;
    expect(svgTextOfDataAddress(base64)).toBe(svg);
    expect(svgTextOfDataAddress(`data:image/svg+xml,${encodeURIComponent(svg)}`)).toBe(svg);
    expect(showableImage("data:image/png;base64,AAAA")).toBe("data:image/png;base64,AAAA");
  });
});

describe("a message image", () => {
  afterEach(removeDesktop);

  it("reads a local image of the thread, then shows a picture that fails to load as text", async () => {
    vi.resetModules();
    const answer = deferred<string>();
    const desktop = installDesktop({ message_image: () => answer.promise });
    const { MessageImage } = await import("../../../src/content/MessageImage");
    render(<MessageImage source="charts/a.png" alt="" context={{ thread: "t1", workspace: "w1", folder: "/w" }} />);
    expect(screen.getByText("正在加载图片…")).toBeTruthy();
    expect(desktop.called("message_image")[0].args).toEqual({ thread: "t1", path: "/w/charts/a.png" });
    await act(async () => answer.resolve("data:image/png;base64,AAAA"));
    const image = screen.getByRole("button", { name: "放大图片：研究图片" }).querySelector("img")!;
    expect(image.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    fireEvent.error(image);
    expect(screen.getByRole("alert").textContent).toBe("图片无法显示");
  });
});
