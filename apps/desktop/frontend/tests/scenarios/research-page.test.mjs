// The fixture research package's built page (KESTROVA_RESEARCH_BUILD, the
// suite's prepared build) in the research room of headless Chromium, behind
// a double of the studio's page server: it paints under the studio's policy
// with its own fonts, lists the pages of studies the window reads for it,
// and keeps its list state across a new build.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { desktopHandlers, open, sleep, world } from "./harness.mjs";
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
      // The only refusals are those of the page's own fetch probe, inside its frames.
      assert.deepEqual(await run.violations(), []);
      const others = run.problems.filter((problem) => !(problem.includes(studio.url) && /connect-src 'none'|Refused to connect/.test(problem)));
      assert.deepEqual(others, []);
    } finally {
      await run.context.close();
      await studio.close();
    }
  });
