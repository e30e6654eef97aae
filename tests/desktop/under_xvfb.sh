#!/bin/sh
# Runs a window test on a virtual display with a window manager and a D-Bus
# session of its own. Only this harness switches off what a virtual display
# cannot offer the web engine (its sandbox and the DMA-BUF renderer) and the
# accessibility bus, whose registry can stall a window's start on a loaded
# machine; the program never does. The sanitizers are told of the web engine's
# own shared pointers (ubsan.supp). Exit 77 (skipped) only when the virtual display is not installed.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: the window tests are skipped"
  exit 77
fi
suppressions="$(cd "$(dirname "$0")" && pwd)/ubsan.supp"
export UBSAN_OPTIONS="suppressions=$suppressions${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c '
  openbox >/dev/null 2>&1 &
  manager=$!
  QV_TEST_XVFB=1 NO_AT_BRIDGE=1 GTK_A11Y=none WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 "$@"
  code=$?
  kill "$manager" 2>/dev/null
  exit "$code"' sh "$@"
