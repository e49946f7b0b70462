import { defineConfig } from "vitest/config";

// The page's unit tests, in happy-dom.
export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
