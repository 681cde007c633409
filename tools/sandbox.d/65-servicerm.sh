# The console commands that the service resource manager (rm/ServiceRM/)
# runs by fixed paths, as scripts of the sandbox, each logging its argument
# vector (one line per run, every argument in brackets) under
# "/var/qv/console":
# - "/usr/sbin/telk/bin/addrmcacl CLASS IDENTITY PERMISSIONS" adds the entry
#   " IDENTITY * PERMISSIONS" to the stanza CLASS of the hub's ACL file
#   "/var/qv/cfg/qvrmc.acls" (the stanza is made at its end when missing);
# - "/opt/vyt/bin/lshwres" prints "/var/qv/console/lshwres.out";
# - "/opt/vyt/bin/chhwres" ends with the status in
#   "/var/qv/console/chhwres.status" (0 without it).
# - "/opt/vyt/bin/gktutil VytCimQuery MTM SERIAL" copies the fixture
#   "/var/qv/console/vytinfo/SERIAL" to "/var/vyt/vytinfo.SERIAL" (nothing
#   without it) and ends with the status in
#   "/var/qv/console/vytinfo/SERIAL.status" (0 without it).
# - "/opt/vyt/bin/lsvyt -cMT_MS -w -fPATH" writes the fixture partition map
#   "/var/qv/console/pmap" (a one-line map without it) to PATH and logs its
#   start time (seconds and nanoseconds since the epoch) before its
#   arguments in "lsvyt.log"; only with QV_SERVICERM_LSVYT set (nodekeeperd
#   takes a sandbox with lsvyt for the console).
# - "/opt/vyt/bin/lsswmanprop -t man -F ip:uptime:" prints the fixture
#   switch-manager list "/var/qv/console/swman" of "ip:uptime:" lines
#   (nothing without it) and ends with the status in
#   "/var/qv/console/swman.status" (0 without it); "/var/vyt/tmp" is made
#   for its temporary list files.
# "/etc/sysconfig" is a private directory (tests write its "i18n").
# "/usr/bin/refresh" exists as an empty file of the sandbox's own, for a test
# to put the built `refresh` there.  With QV_SERVICERM_SANDBOX set,
# "/usr/lpp" is an empty private directory (the diagnostics program is
# looked for below it).

qv_servicerm_script() {
  mkdir -p "$(dirname "$1")"
  cat >"$1"
  chmod 0755 "$1"
}

qv_servicerm_setup() {
  mkdir -p /var/qv/console
  qv_servicerm_script /usr/sbin/telk/bin/addrmcacl <<'EOF'
#!/bin/sh
{ printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/addrmcacl.log
[ $# -eq 3 ] || exit 1
acls=/var/qv/cfg/qvrmc.acls
mkdir -p /var/qv/cfg
[ -f "$acls" ] || : >"$acls"
# The entry goes last in its stanza, so entries keep the order they came in.
awk -v c="$1" -v e=" $2 * $3" '
  function close_stanza() { if (open && !done) { print e; done = 1 } open = 0 }
  /^[ \t]/ { print; next }
  { close_stanza(); if ($1 == c) open = 1; print }
  END { close_stanza(); if (!done) { print c; print e } }' "$acls" >"$acls.new" &&
  mv "$acls.new" "$acls"
EOF
  qv_servicerm_script /opt/vyt/bin/lshwres <<'EOF'
#!/bin/sh
{ printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/lshwres.log
[ -f /var/qv/console/lshwres.out ] && cat /var/qv/console/lshwres.out
exit 0
EOF
  qv_servicerm_script /opt/vyt/bin/chhwres <<'EOF'
#!/bin/sh
{ printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/chhwres.log
status=0
[ -f /var/qv/console/chhwres.status ] && status=$(cat /var/qv/console/chhwres.status)
exit "$status"
EOF
  qv_servicerm_script /opt/vyt/bin/gktutil <<'EOF'
#!/bin/sh
{ printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/gktutil.log
[ $# -eq 3 ] && [ "$1" = VytCimQuery ] || exit 2
case $3 in */* | . | .. | '') exit 3 ;; esac
fixture=/var/qv/console/vytinfo/$3
[ -f "$fixture" ] && cp "$fixture" "/var/vyt/vytinfo.$3"
status=0
[ -f "$fixture.status" ] && status=$(cat "$fixture.status")
exit "$status"
EOF
  # Only on request: nodekeeperd takes a sandbox that has lsvyt for a console.
  if [[ -n ${QV_SERVICERM_LSVYT:-} ]]; then
  qv_servicerm_script /opt/vyt/bin/lsvyt <<'EOF'
#!/bin/sh
{ printf '%s ' "$(date +%s.%N)"; printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/lsvyt.log
out=
for a in "$@"; do
  case $a in -f*) out=${a#-f} ;; esac
done
[ -n "$out" ] || exit 2
if [ -f /var/qv/console/pmap ]; then
  cp /var/qv/console/pmap "$out"
else
  printf 'partition map\n' >"$out"
fi
EOF
  fi
  qv_servicerm_script /opt/vyt/bin/lsswmanprop <<'EOF'
#!/bin/sh
{ printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/lsswmanprop.log
[ -f /var/qv/console/swman ] && cat /var/qv/console/swman
status=0
[ -f /var/qv/console/swman.status ] && status=$(cat /var/qv/console/swman.status)
exit "$status"
EOF
  mkdir -p -m 0755 /var/vyt/tmp
  # A file of the sandbox's own at "/usr/bin/refresh", never the host's.
  local dir stage
  dir=$(readlink -f /usr/bin)
  if [[ -e $dir/refresh ]]; then
    stage=$(mktemp /tmp/.qvsandbox-refresh.XXXXXX)
    chmod 0755 "$stage"
    mount --bind "$stage" "$dir/refresh"
  else
    # A shadowed directory takes the new file as it is (an overlay on it
    # would hide its bound entries).
    if [[ -z ${shadowed[$dir]:-} ]]; then
      stage=$(mktemp -d /tmp/.qvsandbox-ovl.XXXXXX)
      mkdir -p "$stage/upper" "$stage/work"
      mount -t overlay qvsandbox \
        -o "lowerdir=$dir,upperdir=$stage/upper,workdir=$stage/work" "$dir" 2>/dev/null ||
        shadow_dir "$dir"
    fi
    : >"$dir/refresh"
    chmod 0755 "$dir/refresh"
  fi
  private_dir /etc/sysconfig
  if [[ -n ${QV_SERVICERM_SANDBOX:-} ]]; then
    private_dir /usr/lpp
  fi
}

if ((!${nested:-0})); then
  qv_servicerm_setup
fi
unset -f qv_servicerm_setup qv_servicerm_script
