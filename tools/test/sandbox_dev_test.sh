#!/usr/bin/env bash
# tools/test/sandbox_dev_test.sh SOURCE_DIR
# The sandbox's device entries are its own: a program inside that changes
# the mode of /dev/null or /dev/zero (a file rewrite that chmods whatever
# stands at its name) leaves the host's as they were.  Where the sandbox
# cannot make device nodes and binds the host's instead, the test is skipped
# (a chmod there would reach the host).
set -euo pipefail
src=$1
before=$(stat -c '%a' /dev/null /dev/zero /dev/full)
set +e
# shellcheck disable=SC2016
"$src/tools/sandbox" bash -c '
  for n in null zero full; do
    if awk -v p="/dev/$n" '\''$5 == p { found = 1 } END { exit !found }'\'' /proc/self/mountinfo; then
      echo "/dev/$n is the host'\''s entry, bound"
      exit 77
    fi
  done
  [[ $(stat -c "%a %t:%T" /dev/null) == "666 1:3" ]] || { echo "null: $(stat -c "%a %t:%T" /dev/null)"; exit 1; }
  [[ $(head -c 3 /dev/zero | od -An -tx1 | tr -d " ") == 000000 ]] || { echo "zero reads wrong"; exit 1; }
  echo data >/dev/null || exit 1
  chmod 0444 /dev/null /dev/zero /dev/full || exit 1
  [[ $(stat -c %a /dev/null) == 444 ]] || exit 1
'
rc=$?
set -e
after=$(stat -c '%a' /dev/null /dev/zero /dev/full)
if [[ $after != "$before" ]]; then
  echo "the host's device modes changed: $before -> $after" >&2
  exit 1
fi
exit $rc
