#!/usr/bin/env bash
# The dashboard page, and web pages against the gateway, in a real browser:
# Debian's Chromium driven by playwright-core against the running program in
# isolated line mode. Installs the pinned package
# from the lock file when it is missing or the lock file changed (no browser is
# downloaded; playwright-core brings none).
# Usage: run.sh <qel-vask> <qel-dashboard-seed> <screenshot folder>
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

export QV_PROGRAM=$1 QV_SEEDER=$2 QV_SCREENSHOTS=$3 QV_CHROMIUM=$chromium
mkdir -p "$QV_SCREENSHOTS"
timeout 240 node --test --test-concurrency=1 "$here/dashboard.test.mjs" "$here/gateway_origin.test.mjs" \
  "$here/renderer_preferences.test.mjs"
