// vorna-bridge.js: the bridge as one classic script, beside the pages.
import { defineConfig } from "vite";

export default defineConfig({
  build: {
    outDir: process.env.QV_PAGE_OUT || "dist",
    emptyOutDir: false,
    target: "es2020",
    reportCompressedSize: false,
    lib: {
      entry: "src/bridge/entry.ts",
      formats: ["iife"],
      name: "qelVaskBridge",
      fileName: () => "vorna-bridge.js",
    },
  },
});
