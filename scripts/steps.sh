# Shared by run.sh and test.sh: each set-up or build step prints one line, and a
# step's own output is shown only when it fails.

# Prints the title of a step.
step() {
  echo "==> $*"
}

# Runs a command under a one-line title, keeping its output back unless it fails.
quiet_step() {
  local title=$1
  shift
  step "$title"
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "==> Failed: $title" >&2
    return 1
  fi
  rm -f "$log"
}

# The CMake arguments that put ccache in front of the compiler when it is installed;
# CMakeLists.txt sets what ccache needs to cache files built with precompiled headers.
ccache_arguments() {
  if command -v ccache >/dev/null 2>&1; then
    echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}
