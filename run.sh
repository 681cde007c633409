#!/usr/bin/env bash
# ./run.sh demo   installs what is missing, builds, and runs the main job
# ./run.sh test   installs what is missing, builds, and runs every test
# ./run.sh build  the same without running the tests (.ci/run)
# ./run.sh asan   the same as test, built with the address, leak and
#                 undefined-behaviour sanitizers in build-asan (tools/asan-suite)
# ./run.sh tsan   fabricd, the hub and mgrlink with ThreadSanitizer in
#                 build-tsan (tools/tsan-suite)
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-}
case $what in demo|test|build|asan|tsan) ;; *) echo "usage: $0 demo|test|build|asan|tsan" >&2; exit 2;; esac

tools/install-deps
if [[ $what == asan || $what == tsan ]]; then
  shift
  exec "tools/$what-suite" "$@"
fi
build=${QV_BUILD_DIR:-build}
cores=$(nproc)
# QV_CMAKE_OPTIONS: more configure options (.ci/run leaves the benchmarks out).
read -ra options <<<"${QV_CMAKE_OPTIONS:-}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
# The demo needs only what it runs (tools/CMakeLists.txt); the tests need all.
case $what in
  demo) cmake --build "$build" -j "$cores" --target demo_programs ;;
  test | build) cmake --build "$build" -j "$cores" ;;
esac
[[ $what != build ]] || exit 0

# Most tests wait (for a daemon, a scaled timer, a lab's network), so 16
# run at a time however few the cores, one a core where there are more.
# On two cores the whole suite took 995 s at six at a time and 715 s at 16,
# where both cores stay busy: more at a time would only stretch each test.
tests=16
((cores <= 16)) || tests=$cores
case $what in
  demo) QV_FS_SANDBOX=1 tools/sandbox tools/demo "$build" ;;
  test) ctest --test-dir "$build" --output-on-failure -j "$tests" ;;
esac
