import { defineConfig } from "vite";

// The page the desktop's research studio shows: one classic script,
// research.js (the studio inlines it in its page, so it may not be a module),
// and its style sheet, research.css, with no other file (the desktop serves
// exactly these two).
export default defineConfig({
  build: {
    target: "es2022",
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    lib: {
      entry: "src/main.ts",
      formats: ["iife"],
      name: "KestrovaResearch",
      fileName: () => "research.js",
      cssFileName: "research",
    },
  },
});
