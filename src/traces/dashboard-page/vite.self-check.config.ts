// The self-check scripts of the verification mode: one classic script that the
// program puts before the closing body tag, followed by the call that picks the check.
import { defineConfig } from "vite";

export default defineConfig({
  build: {
    outDir: process.env.QV_PAGE_OUT || "dist",
    emptyOutDir: false,
    target: "es2020",
    reportCompressedSize: false,
    lib: {
      entry: "src/self-check.ts",
      name: "qelSelfCheck",
      formats: ["iife"],
      fileName: () => "self-check.js",
    },
  },
});
