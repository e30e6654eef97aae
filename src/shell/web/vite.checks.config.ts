// One check script (checks/<suite>.ts, named by QV_CHECK_SUITE) as one classic
// script with its helpers inlined: the shell evaluates it in the main page, where
// nothing can be imported at run time. tools/build-checks.mjs builds every suite.
import { defineConfig } from "vite";

const suite = process.env.QV_CHECK_SUITE;
if (!suite) throw new Error("QV_CHECK_SUITE names the check script to build");

export default defineConfig({
  publicDir: false,
  build: {
    outDir: process.env.QV_CHECKS_OUT || "dist-checks",
    emptyOutDir: false,
    target: "es2020",
    minify: false,
    reportCompressedSize: false,
    copyPublicDir: false,
    lib: {
      entry: `checks/${suite}.ts`,
      formats: ["iife"],
      name: `qelCheck_${suite.replace(/[^A-Za-z0-9_]/g, "_")}`,
      fileName: () => `${suite}.js`,
    },
  },
});
