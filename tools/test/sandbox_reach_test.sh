#!/usr/bin/env bash
# tools/test/sandbox_reach_test.sh SOURCE_DIR WORK_DIR
# The test accounts reach the project tree and the working directory
# wherever they lie: a copy of the sandbox in a directory of mode 0700 runs
# programs as qvtest1 from there, with its working directory in another.
set -euo pipefail
src=$1 work=$2
if [[ $(id -u) -ne 0 ]]; then
  echo "needs the real root to run a program as a test account"
  exit 77
fi
top=$(mktemp -d "$work/sandbox-reach.XXXXXX")
trap 'rm -rf "$top"' EXIT
chmod 0700 "$top"
mkdir -p "$top/private/clone/tools" "$top/private/build/sub"
chmod 0700 "$top/private" "$top/private/build"
cp -r "$src/tools/sandbox" "$src/tools/sandbox.d" "$top/private/clone/tools/"
clone=$top/private/clone build=$top/private/build
printf '#!/bin/sh\necho "$(id -un) ran $0"\n' >"$clone/hello"
chmod 0755 "$clone/hello"
echo "seen from $build" >"$build/sub/data"
as_user=(setpriv --reuid 4101 --regid 4101 --clear-groups)
fail=0
expect() { # expect WHAT WANT GOT
  if [[ $3 != "$2" ]]; then
    printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"
    fail=1
  fi
}

cd "$build/sub"
got=$("$clone/tools/sandbox" "${as_user[@]}" "$clone/hello" 2>&1) || true
expect "a program of the tree, as qvtest1" "qvtest1 ran $clone/hello" "$got"
got=$("$clone/tools/sandbox" "${as_user[@]}" cat "$PWD/data" 2>&1) || true
expect "a file below the working directory, as qvtest1" "seen from $build" "$got"
got=$("$clone/tools/sandbox" "$clone/tools/sandbox" --nested "${as_user[@]}" "$clone/hello" 2>&1) || true
expect "the same in a nested sandbox" "qvtest1 ran $clone/hello" "$got"
# Only the way in changes: what is written below reaches the real files,
# the other entries stay in place and the host keeps its modes.
"$clone/tools/sandbox" bash -c "touch '$clone/written' && cat '$build/sub/data' >/dev/null"
expect "a file written inside is there after" yes "$([[ -e $clone/written ]] && echo yes || echo no)"
expect "the host's directory keeps its mode" 700 "$(stat -c %a "$top/private")"
exit $fail
