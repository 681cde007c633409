# The call-home agent tools and the service-mode programs (callhome/,
# svcshell/) run system commands by fixed paths and edit fixed files.  A
# test that sets QV_CALLHOME_SANDBOX gets:
# - the agent's directories "/var/tolvane", "/usr/tolvane" and
#   "/home/tolvane", private and empty;
# - each file that the variable lists (absolute paths, blank-separated) as a
#   private copy of itself (of what it leads to, for a link), or an empty
#   file where there was none, in a private layer of its directory: the test may write it, and a program may
#   rename a new file over it ("/etc/inittab"; the stand-ins of useradd,
#   telinit, su, java ...);
# - the agent user tolvane (4301, group root, home "/home/tolvane"), the
#   groups vytagent (4310: tolvane, qvsvc) and VYT_PEMODE (4311), and two
#   users: qvsvc (4302, primary group VYT_PEMODE, in vytagent) and qvother
#   (4303, in neither).
# With QV_CALLHOME_CALLTWL set too, the agent's request program
# "/usr/tolvane/bin/calltwl" is a stand-in: it copies the file named after
# "-f" into "/var/tolvane/spool", then logs its argument vector (one line per
# run, every argument in brackets) to "/var/tolvane/calltwl.log"; nothing
# else.

qv_callhome_private_file() {
  local dir file keep
  dir=$(readlink -f "$(dirname "$1")")
  file=$dir/${1##*/}
  [[ -n ${shadowed[$dir]:-} ]] || shadow_dir "$dir"
  # Shadowed as a tmpfs of bind mounts, an existing file is still the
  # host's: its content is kept, the file becomes our own.  A link (such as
  # /usr/bin/java, through /etc/alternatives) leads out of the private layer:
  # it becomes a copy of what it leads to, or a write through it would reach
  # the host's program.
  if [[ -L $file ]]; then
    keep=$(mktemp /tmp/.qvsandbox-keep.XXXXXX)
    if [[ -e $file ]]; then
      cp -L --preserve=mode,ownership "$file" "$keep"
      rm -f "$file"
      cp -p "$keep" "$file"
    else
      rm -f "$file"
      : >"$file"
    fi
    rm -f "$keep"
  elif mountpoint -q "$file" 2>/dev/null; then
    keep=$(mktemp /tmp/.qvsandbox-keep.XXXXXX)
    cp -p "$file" "$keep"
    umount "$file"
    cp -p "$keep" "$file"
    rm -f "$keep"
  elif [[ ! -e $file ]]; then
    : >"$file"
  fi
}

qv_callhome_setup() {
  local d f
  for d in /var/tolvane /usr/tolvane /home/tolvane; do
    private_dir "$d"
  done
  for f in $QV_CALLHOME_SANDBOX; do
    qv_callhome_private_file "$f"
  done
  printf 'tolvane:x:4301:0:call-home agent:/home/tolvane:/bin/sh\n' >>/etc/passwd
  printf 'qvsvc:x:4302:4311:service-mode user:/tmp:/bin/sh\n' >>/etc/passwd
  printf 'qvother:x:4303:4303:neither group:/tmp:/bin/sh\n' >>/etc/passwd
  printf 'vytagent:x:4310:tolvane,qvsvc\nVYT_PEMODE:x:4311:\nqvother:x:4303:\n' >>/etc/group
  if [[ -n ${QV_CALLHOME_CALLTWL:-} ]]; then
    mkdir -p /usr/tolvane/bin /var/tolvane/spool
    cat >/usr/tolvane/bin/calltwl <<'EOF'
#!/bin/sh
prev=
for a in "$@"; do
  [ "$prev" = -f ] && cp "$a" /var/tolvane/spool/
  prev=$a
done
{ printf '[%s]' "$@"; printf '\n'; } >>/var/tolvane/calltwl.log
EOF
    chmod 0755 /usr/tolvane/bin/calltwl
  fi
}

if [[ -n ${QV_CALLHOME_SANDBOX:-} ]] && ((!${nested:-0})); then
  qv_callhome_setup
fi
unset -f qv_callhome_setup qv_callhome_private_file
