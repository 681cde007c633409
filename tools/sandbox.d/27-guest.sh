# The unprivileged user "guest" (uid and gid 4100, home /var/qv/home/guest),
# whom the sensor manager's commands run as when a sensor names no user; it
# goes into the private account files of 26-users.sh.  A host that has its
# own "guest" keeps it.

qv_guest_setup() {
  mkdir -p /var/qv/home/guest
  # A nested sandbox has the account already; its fixed directories are new.
  if ((!${nested:-0})) && ! getent passwd guest >/dev/null 2>&1; then
    printf 'guest:x:4100:4100:sensor commands:/var/qv/home/guest:/bin/sh\n' >>/etc/passwd
    getent group guest >/dev/null 2>&1 || printf 'guest:x:4100:\n' >>/etc/group
  fi
  chown guest:guest /var/qv/home/guest 2>/dev/null || true
}

qv_guest_setup
unset -f qv_guest_setup
