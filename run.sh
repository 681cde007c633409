#!/usr/bin/env bash
# ./run.sh demo   installs what is missing, builds, and runs the main job
# ./run.sh test   installs what is missing, builds, and runs every test
# ./run.sh asan   the same as test, built with the address, leak and
#                 undefined-behaviour sanitizers in build-asan (tools/asan-suite)
# ./run.sh tsan   fabricd and its threaded tests with ThreadSanitizer in
#                 build-tsan (tools/tsan-suite)
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-}
case $what in demo|test|asan|tsan) ;; *) echo "usage: $0 demo|test|asan|tsan" >&2; exit 2;; esac

tools/install-deps
if [[ $what == asan || $what == tsan ]]; then
  shift
  exec "tools/$what-suite" "$@"
fi
build=${QV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

case $what in
  demo) tools/sandbox tools/demo "$build" ;;
  test) ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ;;
esac
