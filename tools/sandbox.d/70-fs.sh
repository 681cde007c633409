# The file-system manager's tests (rm/FS/), with QV_FS_SANDBOX=1 only:
# - "/etc" becomes a directory of the sandbox's own (its entries bound back,
#   or an overlay), holding a private copy of "/etc/fstab" as a regular file
#   and "/etc/mtab" as a symbolic link to "/proc/self/mounts"; a test may
#   write the copy and put a regular file (or another link) in the place of
#   "/etc/mtab", and neither reaches the host;
# - "/dev/loop-control" in the sandbox's private /dev (20-src.sh), so that a
#   test can attach its images to loop devices; it makes the node of each
#   loop device it attaches itself, so that the manager's harvest sees only
#   those (the kernel's list "/proc/partitions" names every loop device of
#   the machine).  Where the nodes cannot be made (an unprivileged user
#   namespace) the mount tests skip.

qv_fs_setup() {
  [[ ${QV_FS_SANDBOX:-} == 1 ]] || return 0
  ((${nested:-0})) && return 0
  local fstab
  fstab=$(mktemp /tmp/.qvsandbox-fstab.XXXXXX)
  cat /etc/fstab >"$fstab" 2>/dev/null || : >"$fstab"
  [[ -n ${shadowed[/etc]:-} ]] || shadow_dir /etc
  # A bound entry goes, so that what is written below stays the sandbox's.
  umount /etc/fstab 2>/dev/null || true
  umount /etc/mtab 2>/dev/null || true
  rm -f /etc/fstab /etc/mtab
  cat "$fstab" >/etc/fstab
  chmod 0644 /etc/fstab
  rm -f "$fstab"
  ln -s /proc/self/mounts /etc/mtab
  [[ -e /dev/loop-control ]] || mknod -m 0600 /dev/loop-control c 10 237 2>/dev/null || true
}

qv_fs_setup
unset -f qv_fs_setup
