/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const source = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The chunks the document preloads besides the boot module: the UI library's
// runtime, the page interface adapter, the window buttons with the window
// interface, and the start-up screen. Everything else (the main application
// and what it pulls in) is fetched only after the window is shown.
const startupChunks: { name: string; test: RegExp }[] = [
  { name: "react", test: /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
  { name: "desktop", test: /[\\/]src[\\/]common[\\/]desktop\.ts$/ },
  { name: "WindowControls", test: /[\\/]src[\\/]common[\\/](WindowControls\.tsx|window\.ts)$/ },
  { name: "StartupShell", test: /[\\/]src[\\/](shell[\\/](StartupShell|TitleBar)|common[\\/](ProductMark|BrandLoading))\.(tsx|css)$/ },
];

// The interface face's licence goes out beside the font files.
function fontLicence(): Plugin {
  return {
    name: "kestrova-font-licence",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "assets/Inter-OFL.txt", source: readFileSync(source("src/shell/fonts/OFL.txt")) });
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), fontLicence()],
  build: {
    // The desktop embeds apps/desktop/dist/ whole.
    outDir: source("../dist"),
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    // Both web engines preload modules natively; the polyfill would be dead code.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: { groups: startupChunks },
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["tests/unit/setup.ts"],
    // The files of a worker share one environment: the set-up file
    // (tests/unit/setup.ts) gives each fresh modules of ours, and an empty
    // page and storage after it. A process and a page of its own for each
    // file cost four fifths of the run's CPU time.
    isolate: false,
    // The unit tests run beside the whole suite: a busy machine slows the
    // rendering ones far past vitest's 5 s.
    testTimeout: 30000,
  },
});
