#!/usr/bin/env bash
# cmake/test/staged_install_test.sh BUILD_DIR   (in the sandbox)
# The build staged with `DESTDIR=... cmake --install` (under umask 027:
# every directory it makes is 0755 all the same) is this sandbox's
# install: its /usr over the host's (an overlay with a private upper layer)
# and its /opt/vyt.  From it, with nothing of the build tree and no
# security file of the test's own (the "unix" mechanism, the security
# configuration naming it and its service map are the installed ones):
# - addsubsystems (--help; run twice, the second run changes no entry)
#   defines the daemons the controller starts, every resource manager the
#   installed definition files start among them; `subsysstart -s NAME`
#   starts each;
# - nodesetup (--help; run twice, the second run keeps the node's files)
#   makes the no-domain configuration the hub and peerdomd read: the
#   clusters line of IW, its tree and class database, the domain files;
#   peerdomd's class Zyb.PeerDomain answers a client;
# - nodekeeperd, started by the hub, refuses a heartbeat frequency of 900
#   and writes the refusal as an audit record: its catalogue is found where
#   the install put it, the record is in the audit log;
# - the commands print their texts from the installed catalogues (copies
#   that mark every text stand in for them a while): the usages, flag
#   errors and missing arguments of each command family, in C, POSIX,
#   C.UTF-8 and C.utf8;
# - the frame tools framedebug, partflash and partload run from the install;
#   fabricd starts from it and reads the console settings it installed.
set -euo pipefail
build=$(cd "$1" && pwd)
if [[ ${QV_SANDBOX:-} != 1 ]]; then
  echo "runs in the sandbox (tools/sandbox)" >&2
  exit 2
fi

fail=0
step() { echo "-- $*"; }
bad() {
  echo "FAIL $*"
  fail=1
}
# eventually SECONDS COMMAND...: until the command succeeds (scaled waits
# are the daemons' own; this is a readiness deadline).
eventually() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

step "staging the install"
stage=/tmp/staged
# Under an installer's restrictive umask: a package takes the modes of the
# staged tree as they are.
(umask 0027 && DESTDIR=$stage cmake --install "$build") >/tmp/install.log 2>&1 || {
  cat /tmp/install.log
  exit 1
}
# Every directory the install makes lets every user in and only root write;
# every file is readable by all and writable by its owner alone.
while IFS= read -r line; do
  bad "installed with mode $line"
done < <(find "$stage" -mindepth 1 \( -type d ! -perm 0755 \) -printf '%m %p\n' -o \
  \( -type f \( -perm /0022 -o ! -perm -0444 \) \) -printf '%m %p\n')
# The sandbox's own paths below /usr (/usr/sbin/telk, a tmpfs) go under
# the overlay: the staged tree is all of it.
mkdir -p /tmp/usr-upper /tmp/usr-work
mount -t overlay qvstaged -o "lowerdir=$stage/usr:/usr,upperdir=/tmp/usr-upper,workdir=/tmp/usr-work" /usr
cp -a "$stage/opt/vyt/." /opt/vyt/
for p in /usr/sbin/subsysmaster /usr/sbin/telk/bin/nodekeeperd /usr/bin/subsysstart \
         /usr/share/locale/C/Zyb.VIVID.cat /usr/lib/nls/msg/C/ffdc.cat \
         /usr/sbin/telk/lib/mpm/unix.mpm /usr/sbin/telk/cfg/qvsec.cfg /usr/sbin/telk/cfg/unix.map; do
  [[ -e $p ]] || bad "not installed: $p"
done
# The failure-capture library and the security commands open their
# catalogues at "/usr/lib/nls/msg/<locale>/" for the caller's locale as it
# is named: POSIX, C.UTF-8 and C.utf8 as well as C.
for loc in C POSIX C.UTF-8 C.utf8; do
  for cat in ffdc qvhas qvmss qvidm; do
    out=$(msgshow -s 1 /usr/lib/nls/msg/$loc/$cat.cat 1 MISSING 2>&1) || true
    [[ $out != MISSING ]] || bad "no catalogue /usr/lib/nls/msg/$loc/$cat.cat"
  done
done
# Every installed program and library finds the libraries it needs in the
# install, none in the build tree, and names no build directory to search.
while IFS= read -r f; do
  p=${f#"$stage"}
  [[ $(head -c 4 "$p" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  libs=$(ldd "$p" 2>/dev/null) || continue
  grep -q "not found" <<<"$libs" && bad "$p: $(grep "not found" <<<"$libs" | tr -s '\t\n' ' ')"
  grep -q "$build" <<<"$libs" && bad "$p loads the build's libraries"
  # Nor does it search the build tree for them, needed or not.
  rp=$(readelf -d "$p" 2>/dev/null | grep -E '\(R(UN)?PATH\)' || true)
  [[ $rp != *"$build"* ]] || bad "$p: its run path names the build tree: $rp"
done < <(find "$stage" -type f)

step "the frame tools"
# Started by name from the install; with no hardware server to reach, each
# real request answers so.
for cmd in framedebug partflash partload; do
  [[ $(command -v $cmd) == /usr/bin/$cmd ]] || bad "not installed: /usr/bin/$cmd"
done
# framedebug keeps its log and argument files in the working directory.
out=$(cd /tmp && framedebug -h </dev/null 2>&1) || bad "framedebug -h: status $?"
[[ $out == *"exit (^D)"* ]] || bad "framedebug -h printed: $out"
out=$(partflash listframes 2>&1) || bad "partflash listframes: status $?"
[[ $out == 1201* ]] || bad "partflash listframes printed: $out"
out=$(partload -lp 2>&1) || true
[[ $out == *"Failed to open connection to hardware-server."* ]] || bad "partload -lp printed: $out"

step "fabricd and the installed console settings"
# With no hardware server to reach it starts, reads its settings, logs them
# and waits to connect.
[[ $(command -v fabricd) == /usr/bin/fabricd ]] || bad "not installed: /usr/bin/fabricd"
mkdir -p /var/vyt/log
(cd /var/vyt/log && exec fabricd >/tmp/fabricd.out 2>&1) &
fabricd_pid=$!
started() { grep -q "XferLib::XFER_TIMEOUT = " /var/vyt/log/VNM_Comm.log; }
eventually 60 started || bad "fabricd logged no start: $(cat /tmp/fabricd.out)"
kill "$fabricd_pid" 2>/dev/null || true
wait "$fabricd_pid" 2>/dev/null || true
if grep -q "Failed to open PYM CONFIGURATION FILE" /var/vyt/log/VNM_Comm.log; then
  bad "fabricd found no /opt/vyt/data/pymconfig.def"
fi

step "nodesetup: the node's no-domain configuration"
help=$(nodesetup -h) || bad "nodesetup -h: status $?"
[[ $help == Usage:* ]] || bad "nodesetup -h printed: $help"
nodesetup -x >/dev/null 2>&1 && bad "nodesetup takes an unknown option"
nodesetup || {
  echo "nodesetup failed: status $?"
  exit 1
}
iw=$(awk '$2 == "IW" { print $1 }' /var/qv/cfg/clusters)
[[ $iw =~ ^[0-3][0-9A-Za-z]{21}$ ]] || bad "the clusters file: $(cat /var/qv/cfg/clusters)"
for f in current_cluster default_cluster; do
  [[ $(cat /var/qv/cfg/$f) == "$iw" ]] || bad "$f: $(cat /var/qv/cfg/$f)"
done
[[ $(readlink /var/qv/IW) == "$iw" && -s /var/qv/IW/cfg/mc.cdb && -d /var/qv/IW/lck/mc ]] ||
  bad "the IW tree: $(ls -l /var/qv /var/qv/IW/cfg 2>&1)"
cat /var/qv/cfg/clusters /var/qv/cfg/current_cluster /var/qv/cfg/default_cluster >/tmp/node.1
nodesetup >/dev/null || bad "nodesetup again: status $?"
cat /var/qv/cfg/clusters /var/qv/cfg/current_cluster /var/qv/cfg/default_cluster >/tmp/node.2
cmp -s /tmp/node.1 /tmp/node.2 || bad "the second run changed the node's files"
# The installed security configuration is read while "/var/qv/cfg" has
# none of its own: it names the installed mechanism, whose service map gives
# the hub its user.
for f in /var/qv/cfg/qvsec.cfg /var/qv/cfg/unix.map; do
  [[ ! -e $f ]] || bad "$f exists: it would be read instead of the installed copy"
done
[[ -z ${QV_SEC_CONFIG:-} ]] || bad "QV_SEC_CONFIG is set: $QV_SEC_CONFIG"
mech=$(awk '$2 == "unix" { print $4 }' /usr/sbin/telk/cfg/qvsec.cfg 2>/dev/null || true)
[[ $mech == /usr/sbin/telk/lib/mpm/unix.mpm && -s $mech ]] ||
  bad "the installed configuration names the mechanism \"$mech\""
grep -q '^SERVICE:qvrmc:root$' /usr/sbin/telk/cfg/unix.map ||
  bad "the installed service map gives the hub no user"
out=$(mapcheck -i 2>&1) || bad "mapcheck -i: status $?: $out"
[[ $out == *$'\t unix'* ]] || bad "mapcheck -i lists: $out"

step "the commands' texts come from the installed catalogues"
# The installed catalogues say what the programs' built-in defaults say, so
# each is replaced for a while by a copy whose every text starts with "@":
# a command that prints "@" found the text where the install put it, one
# that prints the bare text fell back on its default.  A usage, a flag error
# or a missing argument of each command family, in the C locale under each
# of its names.
marked=/tmp/marked
mkdir -p "$marked"
for src in "$build"/nls/src/*.cat.msg; do
  name=$(basename "$src" .msg)
  sed 's/^\([0-9][0-9]*\) "/\1 "@/' "$src" >"$marked/$name.msg"
  gencat "$marked/$name" "$marked/$name.msg" || bad "gencat $name"
done
# swap_catalogues FROM: the installed catalogues replaced by FROM's copies.
swap_catalogues() {
  local d f
  for d in "$stage"/usr/share/locale/C "$stage"/usr/lib/nls/msg/*; do
    for f in "$d"/*.cat; do cp "$1/${f##*/}" "${f#"$stage"}"; done
  done
}
swap_catalogues "$marked"
texts=(
  "reslister -h" "resmaker -h" "reschanger -h" "resremover -h" "actrunner -h"
  "resstarter -h" "resstopper -h" "resclearer -h" "cfgreloader -h" "deflister -h"
  "reslister -Q" "subsysls -Q" "subsysadd -Q" "refresh -Q" "regdirshow -h" "msgshow"
  "msgmapshow" "ringdump -h" "auditrecs -h" "cipherstash -h" "mapcheck -Q" "pairforge -Q"
  "hostlistedit -Q" "/usr/sbin/telk/bin/faultverify -h" "/usr/sbin/telk/bin/faultsummary -Q"
)
for loc in C POSIX C.UTF-8 C.utf8; do
  for cmd in "${texts[@]}"; do
    # shellcheck disable=SC2086
    out=$(cd /tmp && env -u LC_ALL -u LC_MESSAGES LANG=$loc $cmd </dev/null 2>&1) || true
    [[ $out == @* ]] || bad "LANG=$loc $cmd printed its built-in text: $(head -n 1 <<<"$out")"
  done
done
swap_catalogues "$stage/usr/share/locale/C"

step "the controller"
# An orphan in a session of its own, as its daemons require of it.
setsid -f /usr/sbin/subsysmaster </dev/null >/tmp/subsysmaster.out 2>&1
eventually 60 subsysls -a || {
  echo "the controller did not start"
  exit 1
}

step "addsubsystems"
help=$(addsubsystems -h) || bad "addsubsystems -h: status $?"
[[ $help == Usage:* ]] || bad "addsubsystems -h printed: $help"
addsubsystems -x >/dev/null 2>&1 && bad "addsubsystems takes an unknown option"
addsubsystems || bad "addsubsystems: status $?"
subsysls -S >/tmp/entries.1
addsubsystems || bad "addsubsystems again: status $?"
subsysls -S >/tmp/entries.2
cmp -s /tmp/entries.1 /tmp/entries.2 || {
  bad "the second run changed the entries"
  diff /tmp/entries.1 /tmp/entries.2 || true
}
# Each resource manager's definition file names its subsystem.
managers=$(sed -n 's/^[[:space:]]*StartCommand="subsysstart -s \([^"]*\)"/\1/p' \
  /usr/sbin/telk/cfg/rmdefs/*.mdef)
[[ -n $managers ]] || bad "no definition file names a subsystem"
for name in qvrmc qvcas $managers; do
  grep -q "^$name:" /tmp/entries.1 || bad "addsubsystems defined no $name"
done
cat /tmp/entries.1

step "subsysstart -s NAME starts each"
# A manager runs in the run and log directories the hub makes for the
# managers it starts; these are started here.
for f in /usr/sbin/telk/cfg/rmdefs/*.mdef; do
  rm=$(basename "$f" .mdef)
  mkdir -p "/var/qv/IW/run/mc/$rm" "/var/qv/IW/log/mc/$rm"
done
active() { subsysls -s "$1" | grep -qE " active *$"; }
inactive() { subsysls -s "$1" | grep -q "inoperative"; }
for name in qvrmc qvcas $managers; do
  out=$(subsysstart -s "$name" 2>&1)
  # The hub starts some managers itself when it starts (0513-029: active).
  if [[ $out != *"Subsystem PID is"* && $out != *0513-029* ]]; then
    bad "subsysstart -s $name: $out"
    continue
  fi
  # A manager needs the hub: it runs beside it.  A large one on two busy
  # processors takes its time to load and announce itself.
  if ! eventually 120 active "$name"; then
    bad "$name did not come up: $(subsysls -s "$name")"
    for log in /var/qv/IW/log/mc/"$name"/* /var/qv/IW/run/mc/"$name"/*; do
      [[ -f $log ]] && { echo "== $log"; tail -n 20 "$log" | strings; }
    done
    continue
  fi
  echo "$name: $(subsysls -s "$name" | tail -1)"
done

step "peerdomd's class Zyb.PeerDomain"
# Made at peerdomd's start or at this first request, whichever comes first:
# the node is in no domain, so there is no resource.
out=$(reslister -s Zyb.PeerDomain:: 2>&1) && bad "resources of Zyb.PeerDomain: $out"
[[ $out == *"2612-023 No resources found."* ]] || bad "reslister -s Zyb.PeerDomain::: $out"
out=$(reslister -c Zyb.PeerDomain::Variety 2>&1) || bad "reslister -c Zyb.PeerDomain::Variety: $out"
[[ $out == 1 ]] || bad "Zyb.PeerDomain's Variety: $out"
active Zyb.ReroruVO || bad "peerdomd ended: $(subsysls -s Zyb.ReroruVO)"

step "nodekeeperd's audit record of a refused setting"
out=$(reschanger -s "Zyb.DmsCtrl::::Frequency::900" 2>&1) && bad "900 was taken: $out"
[[ $out == *2655-066* ]] || bad "the refusal: $out"
found() { auditrecs -S CLOG | grep -q '\[_DMD\] 2655-066'; }
if ! eventually 60 found; then
  bad "no audit record of the refusal"
  auditrecs -S CLOG || true
fi
step "subsyshalt -s NAME stops each"
for name in $managers qvcas qvrmc; do
  subsyshalt -s "$name" >/dev/null 2>&1 || true
  eventually 60 inactive "$name" || bad "$name did not stop: $(subsysls -s "$name")"
done
exit $fail
