// The fixture research package's built page (KESTROVA_RESEARCH_BUILD, the
// suite's prepared build) in the research room of headless Chromium, behind
// a double of the studio's page server: it paints under the studio's policy
// with its own fonts, lists the pages of studies the window reads for it,
// and keeps its list state across a new build.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { contrast, desktopHandlers, open, sleep, world } from "./harness.mjs";
import { startStudioDouble } from "./studio-double.mjs";

const build = process.env.KESTROVA_RESEARCH_BUILD;
let w;
before(async () => {
  if (build) w = await world();
});
after(async () => {
  await w?.close();
});

const DESKTOP_KEY = "kestrova.desktop.v1";
const SNAPSHOT = { revision: 1, workspaces: [{ id: "workspace-default", name: "默认", is_default: true, archived: false }], threads: [], topics: [] };

// The research library as the window answers it: 45 studies and 3 series,
// paged 20 at a time by the page's request as the research service does.
const worldScript = () => {
  if (window !== window.top) return;
  const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
  const studies = Array.from({ length: 45 }, (_, n) => ({
    reference: { kind: "study", id: uuid(n), version: "1" }, title: `动量研究 ${String(n + 1).padStart(2, "0")}`, summary: "",
    registered_at: new Date(Date.UTC(2025, 0, 1) + n * 3600000).toISOString(), cover: null, origin: n % 5 === 0 ? "example" : "",
    data_nature: "", references: [],
  }));
  const series = [0, 1, 2].map((n) => ({ reference: { kind: "series", id: uuid(100 + n), version: "1" }, title: `系列 ${n + 1}`,
    references: studies.slice(n * 5, n * 5 + 5).map((item) => item.reference) }));
  const seed = { "kestrova.desktop.v1": JSON.stringify({ contentLayout: { version: 1, tabs: [{ id: "x", pane: 0, content: { kind: "research-room" } }],
    selected: [null, null], focus: 0, split: false, ratio: 50 } }) };
  if (!sessionStorage.getItem("fake-ui-state")) sessionStorage.setItem("fake-ui-state", JSON.stringify(seed));
  const read = () => JSON.parse(sessionStorage.getItem("fake-ui-state"));
  const fake = globalThis.__kestrovaFake;
  fake.setHandler("ui_state_get", () => ({ result: read() }));
  fake.setHandler("ui_state_set", ({ values }) => {
    const state = read();
    for (const [key, value] of Object.entries(values)) {
      if (value === null) delete state[key];
      else state[key] = value;
    }
    sessionStorage.setItem("fake-ui-state", JSON.stringify(state));
    return { result: null };
  });
  fake.setHandler("studio_publications", () => ({ result: { items: [...studies, ...series] } }));
  fake.setHandler("studio_publication_page", ({ request }) => {
    let found = studies.filter((item) => item.title.includes(request.query ?? ""));
    const chosen = series.find((item) => item.reference.id === request.series);
    if (chosen) found = found.filter((item) => chosen.references.some((reference) => reference.id === item.reference.id));
    if (request.sort !== "oldest") found = [...found].reverse();
    const pages = Math.max(1, Math.ceil(found.length / 20));
    const page = Math.min(request.page, pages);
    return { result: { items: found.slice((page - 1) * 20, page * 20), total: found.length, page } };
  });
};

async function start(studio) {
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" }, bootstrap: { result: { snapshot: SNAPSHOT, presentations: [] } }, input_drafts: { result: [[], []] },
      studio_view: { result: null }, studio_status: { result: { url: studio.url, build: "b1", error: null } },
    }),
    route: (page) => page.addInitScript(worldScript),
  });
  const frame = async (name) => {
    for (let i = 0; i < 200; i += 1) {
      const found = run.page.frames().find((candidate) => candidate.url().includes(`/${name}/`));
      if (found && (await found.locator(".research-title").count().catch(() => 0)) > 0) return found;
      await sleep(50);
    }
    throw new Error(`no page of ${name}`);
  };
  return { ...run, frame };
}

// No contract violation, and no page problem but the refusals of the page's
// own fetch probe inside its frames.
async function assertClean(run, studio) {
  assert.deepEqual(await run.violations(), []);
  const others = run.problems.filter((problem) => !(problem.includes(studio.url) && /connect-src 'none'|Refused to connect/.test(problem)));
  assert.deepEqual(others, []);
}

test("the built page paints with its own fonts, pages the studies, searches, filters and keeps its state across a new build",
  { skip: !build, timeout: 120000 }, async () => {
    const bundle = { script: readFileSync(join(build, "research.js"), "utf8"), style: readFileSync(join(build, "research.css"), "utf8") };
    const studio = await startStudioDouble({ b1: bundle, b2: bundle }, [w.preview.url]);
    const run = await start(studio);
    try {
      await run.page.locator("iframe.research-frame[data-ready]").waitFor();
      const page = await run.frame("b1");
      assert.equal(await page.locator("html").getAttribute("data-theme"), "dark");
      await page.getByText("第 1–20 项，共 45 项").waitFor();
      assert.equal(await page.locator(".research-card").count(), 20);
      assert.match(await page.getByRole("navigation", { name: "成果分页" }).textContent(), /1 \/ 3/);
      // The interface face, embedded in the page's style sheet, is loaded in the frame.
      const faces = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((face) => face.family.replace(/"/g, "") === "Kestrova Alibaba Sans").map((face) => face.weight);
      });
      assert.deepEqual([...faces].sort(), ["300", "400", "500", "700", "800", "900"]);
      assert.equal(await page.locator("html").getAttribute("data-fetch"), "refused");

      await page.getByRole("button", { name: "下一页" }).click();
      await page.getByText("第 21–40 项，共 45 项").waitFor();
      await page.getByRole("combobox", { name: "成果排序" }).selectOption("oldest");
      await page.getByText("第 1–20 项，共 45 项").waitFor();
      assert.equal(await page.locator(".research-card h3").first().textContent(), "动量研究 01");
      await page.getByRole("combobox", { name: "筛选研究系列" }).selectOption({ label: "系列 2" });
      await page.getByText("共 5 项", { exact: false }).waitFor();
      await page.getByRole("combobox", { name: "筛选研究系列" }).selectOption({ label: "全部系列" });
      await page.getByRole("searchbox", { name: "搜索研究" }).fill("动量研究 4");
      await page.getByText("第 1–6 项，共 6 项").waitFor();
      await page.getByRole("searchbox", { name: "搜索研究" }).fill("");
      await page.getByRole("button", { name: "下一页" }).click();
      await page.getByText("第 21–40 项，共 45 项").waitFor();

      // A new build: the view is kept, and the new page opens on it.
      await run.page.evaluate((url) => globalThis.__kestrovaFake.emit("studio-changed", { url, build: "b2", error: null }), studio.url);
      const next = await run.frame("b2");
      await next.getByText("第 21–40 项，共 45 项").waitFor();
      assert.equal(await next.getByRole("combobox", { name: "成果排序" }).inputValue(), "oldest");
      assert.ok(!run.page.frames().some((candidate) => candidate.url().includes("/b1/")), "the old frame is gone");

      // A card opens its study in a research tab.
      await next.locator(".research-card").first().locator(".research-summary").click();
      await run.page.getByRole("tab", { name: /动量研究 21/ }).waitFor();
      await assertClean(run, studio);
    } finally {
      await run.context.close();
      await studio.close();
    }
  });

// A strategy as the fixture package seeds it, opened in a research tab: the
// window answers its record, its table pages, its chart rows and its
// backtest jobs as the research service does.
const readerScript = (layout) => {
  if (window !== window.top) return;
  const strategy = { kind: "strategy", id: "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30", version: "1" };
  const run = { kind: "run", id: "7d3c1a2b-4e5f-4a6b-8c9d-0e1f2a3b4c5d", version: "1" };
  const item = (reference, title) => ({ reference, title, summary: "以均线交叉决定持仓。", registered_at: "2024-07-01T00:00:00Z",
    cover: null, origin: "example", data_nature: "synthetic", references: [] });
  const rows = Array.from({ length: 30 }, (_, n) => ({ date: `2024-01-${String(n + 1).padStart(2, "0")}`, equity: 1 + n / 200, benchmark: 1 + n / 400 }));
  const body = [
    "# 双均线动量策略", "", "策略在均线上穿时买入。", "",
    "```metrics", '[{"label": "年化收益", "value": 18.34, "unit": "%"}, {"label": "夏普比率", "value": 1.42}]', "```", "",
    "```datatable", '{"src": "data/result.csv"}', "```", "",
    "```echarts",
    JSON.stringify({ option: { title: { text: "策略净值" }, legend: {}, xAxis: { type: "category" }, yAxis: { type: "value", scale: true },
      series: [{ type: "line", name: "策略", encode: { x: "date", y: "equity" } }, { type: "line", name: "基准", encode: { x: "date", y: "benchmark" } }] },
      data: "data/result.csv", columns: ["date", "equity", "benchmark"] }),
    "```",
  ].join("\n");
  const record = {
    item: item(strategy, "双均线动量策略"), body, files: [{ path: "data/result.csv", media_type: "text/csv", bytes: 900 }], references: [], related: [],
    config: { backtest: { date_range: { start: "2024-01-01", end: "2024-06-30" },
      parameters: [{ name: "fast", label: "短期均线", unit: "日", type: "number", min: 2, max: 30, step: 1, default: 5 }] }, parameters: {} },
  };
  const seed = { "kestrova.desktop.v1": JSON.stringify({ contentLayout: layout ?? { version: 1,
    tabs: [{ id: "x", pane: 0, content: { kind: "research-artifact", target: { ...strategy, title: "双均线动量策略" } } }],
    selected: [null, null], focus: 0, split: false, ratio: 50 } }) };
  if (!sessionStorage.getItem("fake-ui-state")) sessionStorage.setItem("fake-ui-state", JSON.stringify(seed));
  const read = () => JSON.parse(sessionStorage.getItem("fake-ui-state"));
  const fake = globalThis.__kestrovaFake;
  fake.setHandler("ui_state_get", () => ({ result: read() }));
  fake.setHandler("ui_state_set", () => ({ result: null }));
  fake.setHandler("studio_publications", () => ({ result: { items: [] } }));
  fake.setHandler("studio_publication_status", () => ({ result: { archived_at: null, deleted_at: null, summary: "", title: "" } }));
  fake.setHandler("studio_publication_archive", () => ({ result: null }));
  fake.setHandler("studio_publication", ({ reference }) => ({
    result: reference.id === run.id ? { ...record, item: item(run, "回测结果 fast=7"), body: "# 回测结果 fast=7\n", config: {} } : record,
  }));
  let polls = 0;
  fake.setHandler("research_request", ({ operation, args }) => {
    if (operation === "table") {
      const sorted = args.sort ? [...rows].sort((a, b) => (a[args.sort] - b[args.sort]) * (args.descending ? -1 : 1)) : rows;
      return { result: { columns: ["date", "equity", "benchmark"], rows: sorted.slice((args.page - 1) * 20, args.page * 20), total: rows.length, page: args.page } };
    }
    if (operation === "rows") return { result: rows };
    if (operation === "results") return { result: [] };
    if (operation === "backtest") return { result: { id: "job-1", status: "queued", result: null } };
    if (operation === "job") return { result: (polls += 1) < 2 ? { id: "job-1", status: "running", result: null } : { id: "job-1", status: "succeeded", result: run } };
    return { error: "此入口不支持该研究操作" };
  });
};

// The reader of the strategy in the window: `layout` the window's content
// layout (a single research tab when not given).
async function openReader(layout) {
  const bundle = { script: readFileSync(join(build, "research.js"), "utf8"), style: readFileSync(join(build, "research.css"), "utf8") };
  const studio = await startStudioDouble({ b1: bundle }, [w.preview.url]);
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" }, bootstrap: { result: { snapshot: SNAPSHOT, presentations: [] } }, input_drafts: { result: [[], []] },
      studio_view: { result: null }, studio_status: { result: { url: studio.url, build: "b1", error: null } },
    }),
    route: (page) => page.addInitScript(readerScript, layout), colorScheme: "light",
  });
  await run.page.locator("iframe.research-frame[data-ready]").waitFor();
  let page;
  for (let i = 0; i < 200 && !page; i += 1) {
    page = run.page.frames().find((candidate) => candidate.url().includes("/b1/"));
    if (!page) await sleep(50);
  }
  return { studio, run, page };
}

test("the built page reads a strategy: metrics, a served table, a chart that follows the theme, and a backtest whose result opens",
  { skip: !build, timeout: 120000 }, async () => {
    const { studio, run, page } = await openReader();
    try {
      await page.getByRole("heading", { level: 1, name: "双均线动量策略" }).waitFor();
      assert.equal(await page.getByRole("heading", { name: "双均线动量策略" }).count(), 1, "the body's title heading is left out");
      await page.getByText("18.34%").waitFor();
      await page.getByText("共 30 行").waitFor();
      assert.equal(await page.locator(".research-datatable tbody tr").count(), 20);
      await page.getByRole("button", { name: "equity" }).click();
      await page.getByRole("button", { name: "equity ↑" }).click();
      await page.getByRole("button", { name: "equity ↓" }).waitFor();
      await page.locator(".research-datatable tbody tr").first().locator("td").first().getByText("2024-01-30").waitFor();

      // The chart: drawn as SVG in the light palette, then in the dark one once the window turns dark.
      const chart = page.getByRole("img", { name: "策略净值" });
      await chart.locator("svg path").first().waitFor({ state: "attached" });
      const strokes = () => chart.evaluate((area) => [...area.querySelectorAll("path")].map((path) => path.getAttribute("stroke")));
      assert.ok((await strokes()).includes("#c83932"));
      await run.page.evaluate(() => void (document.documentElement.dataset.theme = "dark"));
      await page.locator("html[data-theme='dark']").waitFor();
      for (let i = 0; i < 100 && !(await strokes()).includes("#ef7770"); i += 1) await sleep(50);
      assert.ok((await strokes()).includes("#ef7770"), "redrawn in the dark palette");
      // Everything the chart draws, its zoom slider with its handles too, lies inside its picture.
      const outside = await chart.evaluate((area) => {
        const svg = area.querySelector("svg").getBoundingClientRect();
        return [...area.querySelectorAll("svg path, svg rect, svg text")].map((shape) => shape.getBoundingClientRect())
          .filter((box) => box.width > 0 && box.height > 0 && (box.top < svg.top - 0.5 || box.bottom > svg.bottom + 0.5))
          .map((box) => `${box.top}–${box.bottom} beyond ${svg.top}–${svg.bottom}`);
      });
      assert.deepEqual(outside, []);

      // A backtest runs, and its saved result opens in a research tab of its own.
      await page.getByText("回测这套策略").click();
      assert.equal(await page.getByLabel("短期均线（日）").inputValue(), "5");
      // The page's primary buttons in the dark theme: the window's text colour on its accent, readable.
      const onAccent = await run.page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.color = "var(--accent-text)";
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      });
      for (const name of ["继续讨论", "开始回测"]) {
        const [colour, background] = await page.getByRole("button", { name }).evaluate((button) => {
          const style = getComputedStyle(button);
          return [style.color, style.backgroundColor];
        });
        assert.equal(colour, onAccent, `${name}: the window's text on its accent`);
        assert.ok(contrast(colour, background) >= 4.5, `${name}: ${colour} on ${background}, ${contrast(colour, background).toFixed(2)}:1`);
      }
      await page.getByRole("button", { name: "开始回测" }).click();
      await run.page.getByRole("tab", { name: /回测结果 fast=7/ }).waitFor({ timeout: 20000 });
      await assertClean(run, studio);
    } finally {
      await run.context.close();
      await studio.close();
    }
  });

test("the reader's menu 更多 opens within a narrow pane beside a conversation, its 归档 reachable there",
  { skip: !build, timeout: 120000 }, async () => {
    const layout = { version: 1, tabs: [
      { id: "c", pane: 0, content: { kind: "conversation", thread: "", workspace: "workspace-default", topic: null } },
      { id: "x", pane: 1, content: { kind: "research-artifact", target: { kind: "strategy", id: "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30", version: "1", title: "双均线动量策略" } } },
    ], selected: ["c", "x"], focus: 1, split: true, ratio: 70 };
    const { studio, run, page } = await openReader(layout);
    try {
      await run.page.setViewportSize({ width: 1280, height: 700 });
      await page.getByRole("heading", { level: 1, name: "双均线动量策略" }).waitFor();
      await page.getByRole("button", { name: "更多" }).click();
      const item = page.getByRole("menuitem", { name: "归档" });
      await item.waitFor();
      // The menu's box inside the frame's, which is the pane's width.
      const boxes = await page.evaluate(() => ({ menu: document.querySelector(".research-menu").getBoundingClientRect().toJSON(),
        width: document.documentElement.clientWidth, height: window.innerHeight }));
      const pane = await run.page.locator('.pane[data-pane="1"]').boundingBox();
      assert.ok(pane.width < 500, `a narrow pane: ${pane.width}`);
      assert.ok(boxes.menu.left >= 0 && boxes.menu.right <= boxes.width && boxes.menu.top >= 0 && boxes.menu.bottom <= boxes.height,
        `the menu ${JSON.stringify(boxes.menu)} within the pane's ${boxes.width} × ${boxes.height}`);
      await item.click();
      const archived = async () => (await run.calls()).filter((call) => call.command === "studio_publication_archive").map((call) => call.args);
      for (let i = 0; i < 100 && (await archived()).length === 0; i += 1) await sleep(50);
      assert.deepEqual(await archived(), [{ reference: { kind: "strategy", id: "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30", version: "1" }, archived: true, profileScope: "acct-1" }]);
      await assertClean(run, studio);
    } finally {
      await run.context.close();
      await studio.close();
    }
  });
