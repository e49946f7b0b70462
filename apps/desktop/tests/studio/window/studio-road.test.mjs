// The studio road in the real window, as a new user meets it: the desktop
// under test (tests/support/desktop-under-test) on Xvfb through
// WebKitWebDriver, its sign-in kept in a private keyring, the fixture account
// service over HTTPS with its own authority, carrying the fixture data service
// and the fixture release service (the packed official releases 1.0.0, 1.1.0
// and 1.2.0-rc.1 of the fixture research package). A phone sign-in on the
// screen; the account's studio comes up "ready" from the shipped 1.0.0; the
// research update task finds 1.1.0, downloads it over TLS and verifies it; the
// studio watch merges it, builds its front end with the real npm and Vite and
// checks it with the real uv and Python, all offline from the package caches
// of scripts/setup (the profile's caches are filled from them while the
// release list is held back); the candidate is activated and its page,
// served on loopback, replaces the 1.0.0 page in the research room, where it
// paints and names its release; reloaded while the update builds, the room
// shows its loading overlay until its cards, in light and in dark, and never
// a pane without either between. In the room meanwhile: the list's pages,
// search, series and sort, its view back after a reload of the window and
// kept by the new build, a script of the frame reaching no command, a study
// opened in the page's reader, "继续讨论" and "归档", and a research service
// that cannot run shown with "重新加载", which recovers. After the exit no
// process of the desktop is left and no studio port accepts. Screenshots go to
// KESTROVA_TEST_OUTPUT_DIR/studio-road (the system's temporary folder when unset).
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test studio-road.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { reload } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import {
  FRAME, accountCache, activeBuild, clickIn, insideFrame, missing, program, releaseId, screenshots, seedPackageCaches,
  signedInStudio, studioUntil,
} from "./studio-session.mjs";
import { chooseDark, roomOpening } from "./research-tabs.mjs";
import { descendants, running } from "../../../../../tests/support/desktop-under-test/processes.mjs";

const screenshot = screenshots("studio-road");

// The shown research frame: its address, whether it painted, and what its
// page says of its release.
const roomFrame = (run) => run.driver.execute(`
  const frame = document.querySelector(${JSON.stringify(FRAME)});
  return frame === null ? null : { src: frame.src, ready: frame.dataset.ready === "true", channel: frame.dataset.channel };`);

// `inset`: how far its text starts right of the room's title (0 when both keep the page's padding).
const releaseMark = (run) => insideFrame(run, () => run.driver.execute(`
  const mark = document.querySelector('.research-release');
  if (mark === null) return null;
  const textLeft = (element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    return range.getBoundingClientRect().left;
  };
  const title = document.querySelector('.research-title');
  return { text: mark.textContent, shown: mark.offsetParent !== null,
           left: textLeft(mark), inset: title === null ? null : textLeft(mark) - textLeft(title) };`));

// The release label's band over the scrolled list: its background, how
// many cards have scrolled up past its lower edge, and whether the band is
// what shows at its corners and middle (no card drawn over it).
const bandOverList = (run) => run.driver.execute(`
  const mark = document.querySelector('.research-release');
  const box = mark.getBoundingClientRect();
  const points = [box.left + 2, box.left + box.width / 2, box.right - 2]
    .flatMap((x) => [box.top + 1, box.top + box.height / 2, box.bottom - 1].map((y) => document.elementFromPoint(x, y)));
  return { background: getComputedStyle(mark).backgroundColor,
           passed: [...document.querySelectorAll('.research-card')].filter((card) => card.getBoundingClientRect().top < box.bottom).length,
           band: points.every((node) => node !== null && (node === mark || mark.contains(node))) };`);

// What the room's list shows inside the frame: the titles of its cards, its
// pages, its footer and its controls.
const listShown = (run) => run.driver.execute(`
  const value = (selector) => document.querySelector(selector)?.value ?? null;
  return {
    cards: [...document.querySelectorAll(".research-card .research-card-title")].map((node) => node.textContent),
    pages: document.querySelector('nav[aria-label="成果分页"] span')?.textContent ?? null,
    footer: document.querySelector(".research-footer > span")?.textContent ?? null,
    section: document.querySelector('nav[aria-label="我的研究室板块"] [aria-current=page]')?.textContent ?? null,
    query: value("input[type=search]"), series: value('select[aria-label="筛选研究系列"]'), sort: value('select[aria-label="成果排序"]'),
  };`);

// Waits, inside the frame, until the list stands at the scroll offset `top`.
async function scrolledTo(run, top) {
  let scroll = null;
  await until(`the list did not return to its offset ${top}`, async () =>
    (scroll = await run.driver.execute("return document.querySelector('.research-list').scrollTop;")) === top, 10000)
    .catch((error) => {
      throw new Error(`${error.message}: ${scroll}`);
    });
}

async function listUntil(run, what, done) {
  let last = null;
  await until(what, async () => done(last = await listShown(run)), 60000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  return last;
}

// The window's bridge seen from a script inside the frame: the main page's
// interface is out of reach, and a message posted to the shell's handler
// without the page's secret runs nothing.
const bridgeFromFrame = (run) => run.driver.executeAsync(`
  const done = arguments[arguments.length - 1];
  let parentBridge;
  try {
    parentBridge = typeof parent.__KESTROVA__;
  } catch (error) {
    parentBridge = "blocked";
  }
  const own = typeof globalThis.__KESTROVA__;
  const handler = window.webkit?.messageHandlers?.kestrova;
  if (!handler) {
    done({ parentBridge, own, handler: "none" });
    return;
  }
  const timer = setTimeout(() => done({ parentBridge, own, handler: "unanswered" }), 5000);
  Promise.resolve(handler.postMessage(JSON.stringify({ kind: "invoke", command: "profile_scope", args: {} }))).then(
    (text) => { clearTimeout(timer); done({ parentBridge, own, handler: "answered", text: String(text) }); },
    (error) => { clearTimeout(timer); done({ parentBridge, own, handler: "refused", text: String(error) }); });`);

// The desktop program of this run: the process with the run's instance id.
function desktopPid(run) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const environment = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (environment.includes(`KESTROVA_INSTANCE_ID=${run.env.KESTROVA_INSTANCE_ID}`) &&
          readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0")[0] === program) return Number(name);
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return null;
}

// The research service serving the library folder `library`.
function researchService(library) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      if (args[1] === "-m" && args[2] === "kestrova_research.service" && args.includes(library) && running(Number(name))) return Number(name);
    } catch {
      // Gone meanwhile.
    }
  }
  return null;
}

// Whether something accepts on 127.0.0.1:`port`.
const accepts = (port) => new Promise((resolve) => {
  const socket = connect({ host: "127.0.0.1", port });
  socket.once("connect", () => {
    socket.destroy();
    resolve(true);
  });
  socket.once("error", () => resolve(false));
});

test("the studio road: signed in, the studio ready from 1.0.0, updated to 1.1.0 and its page shown in the research room",
  { skip: missing, timeout: 580000 }, async (t) => {
    let session = null;
    try {
      session = await signedInStudio("13800000097", "studio-road");
      const { run, first } = session;
      assert.match(run.accountService.url, /^https:\/\/127\.0\.0\.1:/);

      // The account's studio: ready from the shipped release, served on loopback.
      assert.deepEqual(activeBuild(first), { baseline: releaseId("1.0.0"), build: first.build });
      assert.match(first.url, /^http:\/\/127\.0\.0\.1:\d+\/[^/]+$/);
      const ports = new Set([Number(new URL(first.url).port)]);

      // The profile's package caches, filled before anything is built or synced.
      const cache = accountCache(run);
      const environments = join(cache, "research", "environments");
      const synced = existsSync(environments) ? readdirSync(environments).filter((name) => existsSync(join(environments, name, "environment"))) : [];
      assert.deepEqual(synced, [], "a research environment was synced before the caches were filled");
      seedPackageCaches(cache);

      // The research room as a new user opens it: the 1.0.0 page, painted.
      await press(run, "我的研究室", ".sidebar-entry");
      await until("the research room did not paint", async () => (await roomFrame(run))?.ready === true, 120000);
      let frame = await roomFrame(run);
      assert.ok(frame.src.startsWith(`${first.url}/${first.build}/${frame.channel}?parent=`), frame.src);
      assert.equal(await releaseMark(run), null, "the shipped build carries no release mark");

      // The list as a new user meets it: 45 studies, 20 a page; the next
      // page, a search, a series and a sort each change it.
      const kept = await insideFrame(run, async () => {
        const start = await listUntil(run, "the list did not show its first page", (shown) => shown.pages === "1 / 3");
        assert.equal(start.cards.length, 20);
        assert.deepEqual([start.section, start.query, start.series, start.sort], ["研究", "", "", "newest"]);
        await clickIn(run, "button", "下一页");
        const second = await listUntil(run, "the next page did not show", (shown) => shown.pages === "2 / 3");
        assert.equal(second.cards.length, 20);
        assert.ok(!second.cards.some((title) => start.cards.includes(title)), "the second page repeats the first");
        const search = await run.driver.find("input[type=search]");
        await run.driver.click(search);
        await run.driver.type(search, "红利");
        const found = await listUntil(run, "the search did not narrow the list",
          (shown) => shown.cards.length > 0 && shown.cards.length < 20 && shown.cards.every((title) => title.includes("红利")));
        assert.equal(found.pages, null);
        await run.driver.type(search, "\uE003\uE003");
        await listUntil(run, "the cleared search did not list everything", (shown) => shown.query === "" && shown.pages === "1 / 3");
        // The focus leaves the search field (a page being typed in keeps its place).
        await run.driver.click(await run.driver.find(".research-title"));
        const option = await run.driver.execute(
          "return document.querySelector('select[aria-label=\"筛选研究系列\"] option:nth-child(2)');");
        await run.driver.click(option);
        const series = await listUntil(run, "the series did not narrow the list", (shown) => shown.series !== "" && shown.cards.length > 0);
        assert.ok(series.cards.length < 20 && series.pages === null, JSON.stringify(series));
        await run.driver.click(await run.driver.find('select[aria-label="筛选研究系列"] option[value=""]'));
        await listUntil(run, "all series did not come back", (shown) => shown.series === "" && shown.pages === "1 / 3");
        await run.driver.click(await run.driver.find('select[aria-label="成果排序"] option[value="title"]'));
        const sorted = await listUntil(run, "the sort did not change the list", (shown) => shown.sort === "title" && shown.cards.length === 20);
        // In the titles' code point order.
        assert.deepEqual(sorted.cards, [...sorted.cards].sort());
        assert.notDeepEqual(sorted.cards, start.cards);
        await clickIn(run, "button", "下一页");
        const last = await listUntil(run, "the sorted second page did not show", (shown) => shown.sort === "title" && shown.pages === "2 / 3");
        // A script in the frame reaches no command through the window.
        const reach = await bridgeFromFrame(run);
        assert.equal(reach.parentBridge, "blocked");
        assert.equal(reach.own, "undefined");
        assert.ok(reach.handler !== "answered" || JSON.parse(reach.text).ok !== true, JSON.stringify(reach));
        return last;
      });
      // After a reload of the window the room comes back with its list's
      // view: the section, sort, page and scroll offset.
      await insideFrame(run, () => run.driver.execute("document.querySelector('.research-list').scrollTop = 240;"));
      await until("the list's scroll offset was not kept", async () => await run.driver.execute(
        "return Object.keys(localStorage).some((key) => localStorage.getItem(key).includes('\\\"scroll\\\":240'));"));
      const previous = await roomFrame(run);
      await reload(run.driver);
      await until("the research room did not come back after the reload", async () => {
        const shown = await roomFrame(run);
        return shown?.ready === true && shown.src.startsWith(`${first.url}/${first.build}/`) && shown.channel !== previous.channel;
      }, 60000);
      await insideFrame(run, async () => {
        const list = await listUntil(run, "the reloaded page did not list", (shown) => shown.cards.length > 0 && shown.pages !== null);
        assert.deepEqual(list, kept);
        await scrolledTo(run, 240);
      });
      await screenshot(run, t, "room-1.0.0");

      // The release list goes out: the update task downloads 1.1.0, the
      // watch builds and checks its candidate and activates it.
      session.release();
      await run.accountService.lines.wait(/^release-list-released$/, 10000);
      // Meanwhile, the machine busy with the build, the room as the window
      // brings it back after a reload, in light and in dark: its loading
      // overlay until its cards show, never a pane without either between.
      await studioUntil(run, "1.1.0 was not built", (status) => status.phase === "building", 120000);
      for (const theme of ["light", "dark"]) {
        if (theme === "dark") await chooseDark(run);
        const opening = await roomOpening(run, () => reload(run.driver));
        assert.ok(opening.overlay > 0 && opening.cards > 0, `${theme}: ${JSON.stringify(opening)}`);
        assert.deepEqual(opening.between, [], `${theme}: frames between the overlay and the cards`);
      }
      const next = await studioUntil(run, "1.1.0 was not activated",
        (status) => status.phase === "ready" && status.build !== first.build, 420000);
      assert.deepEqual(activeBuild(next), { baseline: releaseId("1.1.0"), build: next.build });
      ports.add(Number(new URL(next.url).port));
      // The indicator under "我的研究室" no longer says it is updating.
      await until("the research indicator still shows an update", async () => await run.driver.execute(
        "return document.querySelector('.research-indicator') === null;"), 30000).catch(async (error) => {
        const shown = await run.driver.execute("return document.querySelector('.research-indicator')?.textContent;");
        throw new Error(`${error.message}: "${shown}", ${JSON.stringify(await invokeIn(run, "studio_online_status"))}`);
      });

      // The room follows the new build: the 1.1.0 page, painted, naming its release.
      await until("the room did not switch to the new build", async () => {
        const shown = await roomFrame(run);
        return shown?.ready === true && shown.src.startsWith(`${next.url}/${next.build}/`);
      }, 120000).catch(async (error) => {
        const host = await run.driver.execute(`
          const host = document.querySelector(".research-host");
          return { busy: host?.dataset.busy ?? null, text: host?.textContent.slice(0, 300) ?? null,
                   alerts: [...document.querySelectorAll("[role=alert]")].map((node) => node.textContent) };`);
        throw new Error(`${error.message}: ${JSON.stringify(await roomFrame(run))}, ${JSON.stringify(host)}`);
      });
      let mark = null;
      await until("the new page does not name its release", async () => (mark = await releaseMark(run)) !== null, 30000);
      assert.deepEqual({ text: mark.text, shown: mark.shown }, { text: "研究工程 1.1.0", shown: true });
      // Set in from the pane's edge as the room's title below it.
      assert.ok(mark.left >= 16 && Math.abs(mark.inset) <= 1, JSON.stringify(mark));
      frame = await roomFrame(run);
      assert.ok(frame.src.startsWith(`${next.url}/${next.build}/${frame.channel}?parent=`), frame.src);
      // The new page keeps the list's view: the same section, sort and page.
      await insideFrame(run, async () => {
        const again = await listUntil(run, "the new page did not keep the list's view", (shown) => shown.cards.length > 0 && shown.pages !== null);
        assert.deepEqual(again, kept);
        await scrolledTo(run, 240);
        // The scrolled cards go up under the label's band, which stays
        // opaque over them.
        const band = await bandOverList(run);
        assert.ok(band.passed > 0 && band.band && !/^transparent$|^rgba\(.*, 0(\.\d+)?\)$/.test(band.background), JSON.stringify(band));
      });
      await screenshot(run, t, "room-1.1.0");

      // A card opens its study in a tab of its own, in the page's reader.
      const title = kept.cards.find((one) => one.includes("（第"));
      await insideFrame(run, () => clickIn(run, ".research-card-title", title));
      let reader = null;
      await until("the study did not open in the page's reader", async () => {
        reader = await run.driver.execute(`
          const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility === "visible";
          return [...document.querySelectorAll(${JSON.stringify(FRAME)})].find((frame) => shown(frame) && frame.dataset.ready === "true" && frame.title === arguments[0]) ?? null;`,
        [title]);
        return reader !== null && await insideFrame(run, () => run.driver.execute(
          "return document.querySelector('article.research-reader h1')?.textContent === arguments[0];", [title]), reader);
      }, 60000).catch(async (error) => {
        const tabs = await run.driver.execute("return [...document.querySelectorAll('[role=tab]')].map((tab) => tab.textContent);");
        await screenshot(run, t, "study-reader-failed");
        throw new Error(`${error.message}: tabs ${JSON.stringify(tabs)}`);
      });
      assert.ok(await run.driver.execute("return [...document.querySelectorAll('[role=tab]')].some((tab) => tab.textContent.includes(arguments[0]));", [title]),
        "no tab names the study");
      await screenshot(run, t, "study-reader");

      // "继续讨论" puts the study's token into a composer of the other pane.
      await insideFrame(run, () => clickIn(run, ".research-reader-header button", "继续讨论"), reader);
      await until("no publication token in a composer", async () => await run.driver.execute(
        "return [...document.querySelectorAll('span[data-token=publication]')].some((node) => node.dataset.title === arguments[0] && node.offsetParent !== null);",
        [title]), 30000);
      // "归档" marks it archived, and the page 归档记录 lists it.
      await insideFrame(run, async () => {
        await clickIn(run, ".research-reader-header button", "更多");
        await clickIn(run, "[role=menuitem]", "归档");
        await until("the reader does not show 已归档", async () => await run.driver.execute(
          "return document.querySelector('.research-archived')?.textContent === '已归档';"), 30000);
      }, reader);
      await screenshot(run, t, "study-archived");
      await run.driver.execute('window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "archives" }));');
      await until("the page 归档记录 does not list the study", async () => await run.driver.execute(
        "return [...document.querySelectorAll('.archive-record .archive-title-text')].some((node) => node.textContent === arguments[0]);",
        [title]), 30000);
      await screenshot(run, t, "archives");

      // A research service that cannot run (its library held for
      // maintenance, the service gone): the room shows the text with
      // "重新加载", which brings the list back once the service can run.
      const marker = join(first.results, "maintenance.json");
      const service = researchService(first.results);
      assert.notEqual(service, null, "the research service's process was not found");
      writeFileSync(marker, "{}\n");
      process.kill(service, "SIGKILL");
      await until("the research service did not end", async () => !running(service), 10000);
      await reload(run.driver);
      await press(run, "我的研究室", ".sidebar-entry");
      await until("the room did not show the research service's failure", async () => await run.driver.execute(
        "return document.querySelector('.research-host-error [role=alert]')?.textContent === arguments[0];",
        ["研究工程正在启用或等待恢复，请稍后重试"]), 60000);
      await screenshot(run, t, "room-service-failed");
      rmSync(marker);
      await press(run, "重新加载", ".research-host-error button");
      await until("重新加载 did not bring the room back", async () => (await roomFrame(run))?.ready === true, 60000);
      await insideFrame(run, () => listUntil(run, "the room's list did not come back", (shown) => shown.cards.length > 0));
      assert.notEqual(researchService(first.results), null, "no research service runs again");

      // The exit: the desktop ends, and with it every process it started.
      const pid = desktopPid(run);
      assert.notEqual(pid, null, "the desktop's process was not found");
      const started = descendants(pid);
      // Closed as a user closes it; the script answers before the window goes.
      await run.driver.execute("setTimeout(() => document.querySelector('[aria-label=\"关闭窗口\"]').click(), 0);");
      await until("the desktop did not end", async () => !running(pid), 60000);
      await until("the desktop recorded no exit", async () => existsSync(join(run.root, "exit-code")), 10000);
      await until("a process of the desktop was left", async () => started.filter(running).length === 0, 30000)
        .catch((error) => {
          const left = started.filter(running).map((one) => `${one} ${readFileSync(`/proc/${one}/cmdline`, "utf8").replaceAll("\0", " ")}`);
          throw new Error(`${error.message}: ${left.join("; ")}`);
        });
      assert.equal(readFileSync(join(run.root, "exit-code"), "utf8").trim(), "0");
      for (const port of ports) assert.equal(await accepts(port), false, `the studio port ${port} still accepts`);
    } finally {
      await session?.close();
    }
  });
