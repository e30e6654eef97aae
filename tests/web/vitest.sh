#!/usr/bin/env bash
# Runs the interface code's Vitest tests in src/shell/web, installing its pinned
# packages from the lock file first when needed (as its build does).
set -euo pipefail
web=$(cd "$(dirname "$0")/../../src/shell/web" && pwd)
exec 9<"$web/package-lock.json"
flock 9
if [ ! -f "$web/node_modules/.package-lock.json" ] ||
   [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
exec 9<&-
cd "$web"
timeout 240 node node_modules/vitest/vitest.mjs run --reporter=dot
