#!/bin/bash
# Puts the stand-ins in place inside a sandbox (see README).
set -eu
# It replaces host, rsh, ping and more in /usr: never on a host.
if [[ ${QV_SANDBOX:-} != 1 ]]; then
  echo "install-standins.sh: runs in the sandbox only (tools/sandbox)" >&2
  exit 2
fi
bin_dir=$1
here=$(cd "$(dirname "$0")" && pwd)

writable_dir() {
  local dir=$1 stage
  dir=$(readlink -f "$dir")
  if touch "$dir/.qv-ffdc-probe" 2>/dev/null; then
    rm -f "$dir/.qv-ffdc-probe"
    return 0
  fi
  stage=$(mktemp -d /tmp/.qvffdc-ovl.XXXXXX)
  mkdir -p "$stage/upper" "$stage/work"
  mount -t overlay qvffdc -o "lowerdir=$dir,upperdir=$stage/upper,workdir=$stage/work" "$dir"
}

writable_dir /usr/bin
writable_dir /usr/sbin
mkdir -p /usr/sbin/telk/bin
install -m 0755 "$here/host" /usr/bin/host
install -m 0755 "$here/rsh" /usr/bin/rsh
install -m 0755 "$here/logview" /usr/bin/logview
install -m 0755 "$here/ping" /usr/sbin/ping
install -m 0755 "$here/faultlogwhere" /usr/sbin/telk/bin/faultlogwhere
install -m 0755 "$here/faultlogshow" /usr/sbin/telk/bin/faultlogshow
ln -sf "$bin_dir/faultstackshow" /usr/sbin/telk/bin/faultstackshow
