#!/usr/bin/env bash
# ./run.sh demo   installs what is missing, builds, and runs the main job
# ./run.sh test   installs what is missing, builds, and runs every test
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-}
case $what in demo|test) ;; *) echo "usage: $0 demo|test" >&2; exit 2;; esac

tools/install-deps
build=${QV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

case $what in
  demo) tools/sandbox tools/demo "$build" ;;
  test) ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ;;
esac
