import { defineConfig } from "vite";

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
  },
});
