import { defineConfig } from "vite";

// The page the desktop's research studio shows: one module, research.js, and
// its style sheet, research.css, with no other file (the desktop serves
// exactly these two).
export default defineConfig({
  build: {
    target: "es2022",
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    lib: {
      entry: "src/main.ts",
      formats: ["es"],
      fileName: () => "research.js",
      cssFileName: "research",
    },
  },
});
