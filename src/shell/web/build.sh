#!/usr/bin/env bash
# Builds the interface pages into the asset set the program embeds: the pages,
# their module chunks, the bridge, the style sheet with the font faces, the
# font files and the manifests (see tools/finish.mjs).
# Installs the pinned packages from the lock file when they are missing or the
# lock file changed (the only network access). Build folders that share this
# source folder take turns, since they share its node_modules.
# The check scripts of the verification mode (checks/*.ts) are built into a
# folder of their own, outside the pages' asset table (tools/build-checks.mjs).
# Usage: build.sh <output folder> <font URL base> [<check scripts folder>]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
font_base=$2
checks_out=${3:-$out-checks}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js and npm are needed to build the interface pages: run scripts/install-deps" >&2
  exit 1
fi

exec 9<"$here/package-lock.json"
flock 9
# npm writes node_modules/.package-lock.json last, so a broken install is redone.
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi

cd "$here"
export QV_PAGE_OUT="$out"
node tools/check-texts.mjs "$here"
node node_modules/typescript/bin/tsc --noEmit
node node_modules/vite/bin/vite.js build --logLevel warn
node node_modules/vite/bin/vite.js build --config vite.bridge.config.ts --logLevel warn
node tools/finish.mjs "$out" "$font_base"
node tools/build-checks.mjs "$checks_out"

# Surfaces are chunks of their own: the module entry must not carry the main application.
if grep -q "qv-main" "$out/app.js"; then
  echo "The module entry must not carry the main application" >&2
  exit 1
fi
