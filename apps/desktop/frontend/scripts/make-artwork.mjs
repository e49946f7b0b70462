// Draws the raster artwork from its vector sources with headless Chromium and
// writes it into the tree; run it after changing a source, then commit the
// output:
//   node scripts/make-artwork.mjs
// Writes public/providers/* (neutral monogram stand-ins under the provider
// file names, with sources.json) and ../assets/icon-32.png (the window icon:
// the product mark on a dark tile).

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

const MARK_FIRST = "M6 8h14v30L46 8h17L34 40l22 40H40L20 50v30H6z";
const MARK_SECOND = "M52 54h8.5l5.5 15.5L71.5 54H80l-10 26h-8z";

// file name -> monogram; kestrova.svg is the product's own mark.
const providers = [
  ["deepseek.svg", "D"],
  ["glm.png", "G"],
  ["kimi.ico", "K"],
  ["mimo.png", "Mi"],
  ["minimax.png", "MM"],
  ["ollama.png", "O"],
  ["qwen.png", "Q"],
  ["vllm.svg", "V"],
  ["kestrova.svg", null],
];

function monogramSvg(letters, size = 64) {
  const fontSize = letters.length > 1 ? 26 : 34;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="14" fill="#5f6368"/>
  <text x="32" y="${32 + fontSize * 0.36}" text-anchor="middle" fill="#ffffff" font-family="Inter, sans-serif" font-size="${fontSize}" font-weight="700">${letters}</text>
</svg>
`;
}

function markTileSvg(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="14" fill="#242424"/>
  <g transform="translate(12 10) scale(0.5)">
    <path fill="#ececec" d="${MARK_FIRST}"/>
    <path fill="#3eb08c" d="${MARK_SECOND}"/>
  </g>
</svg>
`;
}

// The ICO container with one PNG image inside.
function icoFromPng(png, size) {
  const header = Buffer.alloc(22);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(1, 4);
  header.writeUInt8(size >= 256 ? 0 : size, 6);
  header.writeUInt8(size >= 256 ? 0 : size, 7);
  header.writeUInt8(0, 8);
  header.writeUInt8(0, 9);
  header.writeUInt16LE(1, 10);
  header.writeUInt16LE(32, 12);
  header.writeUInt32LE(png.length, 14);
  header.writeUInt32LE(22, 18);
  return Buffer.concat([header, png]);
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  const raster = async (svg, size) => {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
    return page.locator("svg").screenshot({ omitBackground: true });
  };
  const sources = {};
  for (const [name, letters] of providers) {
    const svg = letters === null ? markTileSvg(64) : monogramSvg(letters);
    const path = here(`../public/providers/${name}`);
    if (name.endsWith(".svg")) writeFileSync(path, svg);
    else if (name.endsWith(".png")) writeFileSync(path, await raster(svg, 64));
    else writeFileSync(path, icoFromPng(await raster(monogramSvg(letters, 32), 32), 32));
    sources[name] = "authored stand-in";
  }
  writeFileSync(here("../public/providers/sources.json"), JSON.stringify(sources, null, 2) + "\n");
  writeFileSync(here("../../assets/icon-32.png"), await raster(markTileSvg(32), 32));
} finally {
  await browser.close();
}
