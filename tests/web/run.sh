#!/usr/bin/env bash
# The interface pages in a real browser: Debian's Chromium driven by
# playwright-core, the built assets served from a loopback server, the host
# object wired to the running program in isolated line mode. Installs the pinned
# package from the lock file when it is missing or the lock file changed (no
# browser is downloaded; playwright-core brings none).
# Usage: run.sh <qel-vask> <built interface folder> <screenshot folder>
# QV_CHROMIUM names another Chromium than /usr/bin/chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js and npm are missing: run scripts/install-deps" >&2
  exit 1
fi
chromium=${QV_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "Chromium is missing at $chromium: run scripts/install-deps (or set QV_CHROMIUM)" >&2
  exit 1
fi
exec 9<"$here/package-lock.json"
flock 9
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
exec 9<&-

export QV_PROGRAM=$1 QV_WEB_OUT=$2 QV_SCREENSHOTS=$3 QV_CHROMIUM=$chromium
mkdir -p "$QV_SCREENSHOTS"
timeout 840 node --test --test-concurrency=1 "$here/pages.test.mjs" "$here/dialog.test.mjs" "$here/tray.test.mjs"
