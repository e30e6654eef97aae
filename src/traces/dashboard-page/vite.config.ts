// The page as one document with every script and style inlined: the program
// serves it from memory and the web view loads nothing else.
import { defineConfig, type Plugin } from "vite";
import { viteSingleFile } from "vite-plugin-singlefile";

const themeMarker = "<!--qel-native-viewer-theme-->";

// The program replaces the marker with the theme script; it belongs just before
// the closing head tag, after everything the build puts into the head.
function themeMarkerLast(): Plugin {
  return {
    name: "qel-theme-marker-last",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        return html.replace(themeMarker, "").replace("</head>", `${themeMarker}</head>`);
      },
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [viteSingleFile({ removeViteModuleLoader: true }), themeMarkerLast()],
  build: {
    outDir: process.env.QV_PAGE_OUT || "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: false,
    reportCompressedSize: false,
  },
});
