#!/usr/bin/env bash
# tools/test/sandbox_missing_dir_test.sh SOURCE_DIR
# A fixed directory the host lacks is made in a shadow of its parent: only
# the missing directory is the sandbox's.  On a host whose /var has none of
# the fixed directories, a file written below another entry of /var (a build
# tree's sanitizer report) is there after the sandbox ends, and what was
# written in the fixed directory is not.
set -euo pipefail
src=$1
if [[ $(id -u) -ne 0 ]]; then
  echo "needs the real root to mount a host /var of its own"
  exit 77
fi
if [[ ${QV_SANDBOX_MISSING_STAGE:-} != inner ]]; then
  QV_SANDBOX_MISSING_STAGE=inner exec unshare --mount --propagation private -- "$0" "$@"
fi

# This namespace's /var, a host's without the fixed directories and with a
# build tree below it: the host's links and empty directories of the same
# names (no mounts below it, as on most hosts).
stage=$(mktemp -d)
mount -t tmpfs -o mode=0755 qvtest "$stage"
shopt -s dotglob nullglob
for entry in /var/*; do
  name=${entry##*/}
  case $name in vyt | qv | adm | ha | ct) continue ;; esac
  if [[ -L $entry ]]; then
    ln -s "$(readlink "$entry")" "$stage/$name"
  elif [[ -d $entry ]]; then
    mkdir -m "$(stat -c %a "$entry")" "$stage/$name"
  fi
done
shopt -u dotglob nullglob
mkdir -p "$stage/qvbuild/reports"
mount --move "$stage" /var
rmdir "$stage"

fail=0
expect() { # expect WHAT WANT GOT
  if [[ $3 != "$2" ]]; then
    printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"
    fail=1
  fi
}
got=$("$src/tools/sandbox" bash -c '
  echo report >/var/qvbuild/reports/report.1 && echo private >/var/qv/written &&
  [[ -d /var/vyt && -d /var/adm && -d /var/lib ]] && echo ok' 2>&1) || true
expect "the sandbox has the fixed directories and the host's /var/lib" ok "$got"
expect "a file below the host's /var is kept" report "$(cat /var/qvbuild/reports/report.1 2>&1)"
expect "the missing fixed directory stays the sandbox's" absent \
  "$([[ -e /var/qv ]] && echo present || echo absent)"
exit $fail
