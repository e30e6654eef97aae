#!/usr/bin/env bash
# Installs the pinned packages of this folder from its lock file when they are
# missing or the lock file changed (the only network access). Several tests may
# ask at once: one installs while the others wait for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js and npm are missing: run scripts/install-deps" >&2
  exit 1
fi
exec 9>"$here/.install.lock"
flock 9
# npm writes node_modules/.package-lock.json last, so a broken install is redone.
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
