#!/usr/bin/env bash
# The setup script calls the skin by name through its generic call mechanism, and
# the library must load on a machine with nothing but Windows itself: exactly the
# four exports, undecorated, and no MinGW runtime library among the imports.
set -euo pipefail
dll=$1
headers=$(i686-w64-mingw32-objdump -p "$dll")
grep -q '^architecture: i386' <<<"$(i686-w64-mingw32-objdump -f "$dll")" || { echo "not a 32-bit x86 library"; exit 1; }
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {table = 1; next} table && /^\t\[/ {print $NF} table && /^$/ {table = 0}' <<<"$headers" | sort)
expected=$(printf '%s\n' ChooseFolder Field FolderOpenMilliseconds Skin)
if [[ "$exports" != "$expected" ]]; then
  echo "exports differ:"; head -n 20 <<<"$exports"; exit 1
fi
imports=$(grep 'DLL Name:' <<<"$headers" | awk '{print $3}')
if grep -Eiq 'libgcc|libstdc\+\+|winpthread' <<<"$imports"; then
  echo "imports a MinGW runtime library:"; echo "$imports"; exit 1
fi
echo "exports: $(tr '\n' ' ' <<<"$exports")"
