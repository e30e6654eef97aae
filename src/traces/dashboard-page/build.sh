#!/usr/bin/env bash
# Builds the dashboard page into one self-contained HTML document and the
# verification mode's self-check script, for the program to embed.
# Installs the pinned packages from the lock file when they are missing or the
# lock file changed (the only network access). Build folders that share this
# source folder take turns, since they share its node_modules.
# Usage: build.sh <output folder> <font faces>
# <font faces>: the @font-face rules of the embedded font table, addressed under
# /fonts/ (written by the interface pages' build), put into the page's head.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
font_faces=$2

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js and npm are needed to build the dashboard page: run scripts/install-deps" >&2
  exit 1
fi

exec 9<"$here/package-lock.json"
flock 9
# npm writes node_modules/.package-lock.json last, so a broken install is redone.
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  # Its summary line goes to standard output; failures still reach standard error.
  (cd "$here" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi

cd "$here"
export QV_PAGE_OUT="$out"
node node_modules/typescript/bin/tsc --noEmit
node node_modules/vite/bin/vite.js build --logLevel warn
node node_modules/vite/bin/vite.js build --config vite.self-check.config.ts --logLevel warn

# The program puts the theme script in place of the one marker and the
# self-check script before the one closing body tag.
page="$out/index.html"
markers=$(grep -o '<!--qel-native-viewer-theme-->' "$page" | wc -l)
bodies=$(grep -o '</body>' "$page" | wc -l)
if [ "$markers" -ne 1 ] || [ "$bodies" -ne 1 ] || ! grep -q '<!--qel-native-viewer-theme--></head>' "$page"; then
  echo "The built dashboard page must hold one theme marker just before </head> and one </body>" >&2
  exit 1
fi
node -e '
  const fs = require("fs");
  const [page, faces] = process.argv.slice(1);
  const html = fs.readFileSync(page, "utf8");
  const marker = "<!--qel-native-viewer-theme--></head>";
  fs.writeFileSync(page, html.replace(marker, () => `<style>${fs.readFileSync(faces, "utf8")}</style>${marker}`));
' "$page" "$font_faces"
if grep -Eq '<(script|link)[^>]+(src|href)=' "$page"; then
  echo "The built dashboard page must not load scripts or styles from elsewhere" >&2
  exit 1
fi
