import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

// The release an official version carries in its RELEASE file beside this
// one ("1.1.0"); none in a plain checkout. It lies inside the front end, so a
// new release never reuses the page an earlier one built.
function packageRelease(): string {
  try {
    return readFileSync(new URL("./RELEASE", import.meta.url), "utf8").trim();
  } catch {
    return "";
  }
}

// A built release says which one it is at the top of its page, above the
// room: "研究工程 1.1.0", its version also on the element's data-release.
function releaseMark(release: string): string {
  if (release === "") return "";
  const value = JSON.stringify(release);
  return `(()=>{const mark=document.createElement("p");mark.className="research-release";` +
    `mark.dataset.release=${value};mark.textContent="研究工程 "+${value};document.body.prepend(mark);})();`;
}

// The page the desktop's research studio shows: one classic script,
// research.js (the studio inlines it in its page, so it may not be a module),
// and its style sheet, research.css, with no other file (the desktop serves
// exactly these two): the fonts go into the style sheet as data addresses.
export default defineConfig({
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    target: "es2022",
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    lib: {
      entry: "src/main.tsx",
      formats: ["iife"],
      name: "KestrovaResearch",
      fileName: () => "research.js",
      cssFileName: "research",
    },
    rollupOptions: { output: { footer: releaseMark(packageRelease()) } },
  },
});
