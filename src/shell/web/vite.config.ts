// The three window pages (pages/*.html) share one module entry (app.js) and one
// style sheet (app.css); each surface is a lazily loaded chunk, so the tray and
// recovery windows never fetch the main application. tools/finish.mjs writes
// the pages and completes the output (fonts, licence page, manifests).
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  build: {
    outDir: process.env.QV_PAGE_OUT || "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: false,
    reportCompressedSize: false,
    cssCodeSplit: false,
    rollupOptions: {
      input: { app: "src/main.tsx" },
      output: {
        entryFileNames: "app.js",
        chunkFileNames: "[name]-[hash].js",
        assetFileNames: (asset) => (asset.names?.some((n) => n.endsWith(".css")) ? "app.css" : "[name]-[hash][extname]"),
        manualChunks(id) {
          if (id.includes("/node_modules/preact/") || id.includes("/src/edition.ts")) return "edition";
          if (id.includes("/node_modules/lucide-preact/") || id.includes("/node_modules/simple-icons/")) return "icons";
          if (id.includes("/node_modules/@floating-ui/") || id.includes("/src/components/")) return "components";
          if (id.includes("/src/i18n")) return "texts";
          if (id.includes("/src/theme")) return "theme";
          return undefined;
        },
      },
    },
  },
});
