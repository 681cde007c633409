# Subsystem controller: the controller's datagram socket lives at "/dev/SRC"
# and requesters' reply sockets under "/dev/.SRC-unix/", so the sandbox gets a
# private /dev holding only the usual device entries; the controller's lock
# key is made from the file "/sbin/subsysmaster", which must exist.

qv_src_private_dev() {
  local old
  old=$(mktemp -d /tmp/.qvsandbox-dev.XXXXXX)
  mount --rbind /dev "$old"
  mount -t tmpfs -o mode=0755 qvsandbox /dev
  # Each entry is a node of the sandbox's own where it may be made, so that
  # a program inside that changes a device's mode (a file rewrite that
  # chmods what stands at its name) changes the sandbox's entry, not the
  # host's; a bound host entry (an unprivileged sandbox) shares its inode.
  local n mode major minor
  for n in null zero full random urandom tty console; do
    if [[ -c $old/$n ]]; then
      mode=0666
      [[ $n == console ]] && mode=0600
      major=$(stat -c '%t' "$old/$n")
      minor=$(stat -c '%T' "$old/$n")
      if ! mknod -m "$mode" "/dev/$n" c "$((16#$major))" "$((16#$minor))" 2>"$old/null"; then
        : >"/dev/$n" && mount --bind "$old/$n" "/dev/$n" 2>/dev/null || rm -f "/dev/$n"
      fi
    fi
  done
  mkdir -p /dev/pts /dev/shm /dev/mqueue
  if mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts 2>/dev/null; then
    ln -s pts/ptmx /dev/ptmx
  else
    mount --rbind "$old/pts" /dev/pts
    [[ -e $old/ptmx ]] && : >/dev/ptmx && mount --bind "$old/ptmx" /dev/ptmx
  fi
  mount -t tmpfs -o mode=1777 qvsandbox /dev/shm
  mount -t mqueue mqueue /dev/mqueue 2>/dev/null || rmdir /dev/mqueue
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  umount -l "$old" 2>/dev/null && rmdir "$old" 2>/dev/null || true
  mkdir -p -m 0755 /dev/.SRC-unix
}

# Make file $1 the sandbox's own: it exists, and what the tests write to it
# (they install subsyswatch there) never reaches a file of that name that
# the host has, such as an installed product's.
qv_src_private_file() {
  local file=$1 dir path
  dir=$(readlink -f "$(dirname "$file")")
  path=$dir/${file##*/}
  # A directory shadowed already (a tmpfs of the sandbox's own, its entries
  # bound back) takes a new entry as it is: an overlay on it would hide the
  # bound entries.
  if [[ -z ${shadowed[$dir]:-} ]]; then
    local stage
    stage=$(mktemp -d /tmp/.qvsandbox-ovl.XXXXXX)
    mkdir -p "$stage/upper" "$stage/work"
    if mount -t overlay qvsandbox \
         -o "lowerdir=$dir,upperdir=$stage/upper,workdir=$stage/work" "$dir" 2>/dev/null; then
      shadowed[$dir]=1
    else
      shadow_dir "$dir"
    fi
  fi
  # In a shadow the host's file is bound back, and a write to it would be a
  # write to the host's; without the binding the shadow's own empty entry
  # is left.  (In an overlay a write copies the file up instead.)
  umount "$path" 2>/dev/null || true
  [[ -e $path ]] || : >"$path"
  chmod 0755 "$path"
}

# qv_sandbox_service NAME PORT: the sandbox's services file gets NAME on
# PORT for UDP and TCP unless the host defines NAME for both.  Later hooks
# use it too, so it stays defined.
qv_sandbox_service() {
  getent services "$1/udp" >/dev/null 2>&1 && getent services "$1/tcp" >/dev/null 2>&1 && return 0
  local services
  services=$(mktemp /tmp/.qvsandbox-services.XXXXXX)
  cat /etc/services >"$services" 2>/dev/null || true
  printf '%s\t\t%s/udp\n%s\t\t%s/tcp\n' "$1" "$2" "$1" "$2" >>"$services"
  chmod 0644 "$services"
  mount --bind "$services" /etc/services
}

qv_src_private_dev
qv_src_private_file /sbin/subsysmaster
qv_src_private_file /sbin/subsyswatch
# The controller's remote requests use the port of service "src".
qv_sandbox_service src 4981
mkdir -p /var/adm/SRC
unset -f qv_src_private_dev qv_src_private_file
