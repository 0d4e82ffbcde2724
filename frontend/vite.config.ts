import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built files are carried inside the program and served from the root of
// the page's origin, so every reference is absolute ("/assets/...").
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // WebKitGTK supports module preload natively; no inline polyfill.
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2020",
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
