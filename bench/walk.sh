#!/bin/sh
# bench/walk.sh [-m module]: builds the walk build into build-walk/ (every
# product function traced; BUILD_JOBS bounds the jobs, default 3) and takes
# the walk of one VITAL settlement by pxupload and of one authorization by
# the daemon pxuploader, each against the VITAL host script over loopback
# TCP; then prints their figures (bench/walk/walk_report.cc says what they
# are).  -m names the module whose entries are counted (default px_filing).
# Each walk, step by step, is left in build-walk/walk/<program>.steps.
set -eu
cd "$(dirname "$0")/.."
module=px_filing
if [ "${1:-}" = "-m" ] && [ $# -ge 2 ]; then module=$2; shift 2; fi
[ $# -eq 0 ] || { echo "usage: bench/walk.sh [-m module]" >&2; exit 2; }

if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
fi
dir=build-walk
out=$dir/walk
mkdir -p "$dir"
{
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTOLA_WALK=ON -DTOLA_BENCH=OFF -DTOLA_WERROR=ON \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ &&
  cmake --build "$dir" -j "${BUILD_JOBS:-3}" --target pxupload pxuploader walk_run walk_report
} >"$dir/walk-build.log" 2>&1 || {
  tail -40 "$dir/walk-build.log" >&2
  echo "walk.sh: the build failed (all of it in $dir/walk-build.log)" >&2
  exit 1
}
rm -rf "$out"
mkdir -p "$out"
TOLA_WALK_DIR=$(cd "$out" && pwd) "$dir/bin/walk_run" >"$out/run.log" 2>&1 || {
  cat "$out/run.log" >&2
  echo "walk.sh: the runs failed" >&2
  exit 1
}

show() {
  prog=$1 what=$2
  set -- "$out/$prog".*.walk
  [ $# -eq 1 ] && [ -f "$1" ] || { echo "walk.sh: expected one walk of $prog, found: $*" >&2; exit 1; }
  echo "$prog: $what"
  "$dir/bin/walk_report" -m "$module" -l "$out/$prog.steps" . "$1"
}
echo "walk of $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)')"
show pxupload "one VITAL settlement, from main to the host's bytes and back to the queue"
show pxuploader "one authorization by the daemon (VITAL, online)"
echo "(each step, changes marked C and returns R: $out/<program>.steps)"
