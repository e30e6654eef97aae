#!/usr/bin/env bash
# Converted streams judged by the official client libraries, and the Cursor
# adapter's protobuf bytes judged by @bufbuild/protobuf. Installs the pinned
# packages from the lock file when they are missing or the lock file changed
# (the only network access), writes the streams and messages with our code, lets
# the libraries read them (the streams from a server on 127.0.0.1), and reads
# back the Values the protobuf library wrote.
# Usage: run.sh <path of qel-interop-streams> <path of qel-interop-cursor>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1
cursor_program=$2

"$here/install.sh"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$program" "$out"
"$cursor_program" write "$out"
timeout 60 node "$here/interop.mjs" "$out"
"$cursor_program" check "$out"
