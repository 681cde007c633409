#!/usr/bin/env bash
# tools/test/sandbox_private_link_test.sh SOURCE_DIR WORK_DIR
# A file that a test makes the sandbox's own (QV_CALLHOME_SANDBOX) but that
# is a link, as /usr/bin/java is (through /etc/alternatives), becomes a
# private copy of what it leads to: a write through its name inside stays
# inside, and the file it led to on the host keeps its content.
set -euo pipefail
src=$1
work=$2/private_link
rm -rf "$work"
mkdir -p "$work/dir" "$work/elsewhere"
printf 'the real program\n' >"$work/elsewhere/program"
chmod 0755 "$work/elsewhere/program"
ln -s ../elsewhere/program "$work/dir/program"
ln -s ../elsewhere/missing "$work/dir/dangling"
set +e
QV_CALLHOME_SANDBOX="$work/dir/program $work/dir/dangling" "$src/tools/sandbox" bash -c '
  w=$1
  [[ -f $w/dir/program && ! -L $w/dir/program ]] || { echo "still a link"; exit 1; }
  [[ $(cat "$w/dir/program") == "the real program" ]] || { echo "not a copy"; exit 1; }
  [[ $(stat -c %a "$w/dir/program") == 755 ]] || { echo "mode not kept"; exit 1; }
  printf "a stand-in\n" >"$w/dir/program" || exit 1
  printf "a stand-in\n" >"$w/dir/dangling" || exit 1
  [[ $(cat "$w/dir/program") == "a stand-in" ]] || exit 1
' _ "$work"
rc=$?
set -e
fail=0
if [[ $(cat "$work/elsewhere/program") != "the real program" ]]; then
  echo "the host's file was written through the link" >&2
  fail=1
fi
if [[ -e $work/elsewhere/missing ]]; then
  echo "a file was made through the dangling link" >&2
  fail=1
fi
[[ -L $work/dir/program ]] || { echo "the host's link is gone" >&2; fail=1; }
rm -rf "$work"
((rc == 0 && fail == 0))
