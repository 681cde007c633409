# A third console host for swnetcli's tests: the loopback address 127.0.0.3,
# named "qvconsole3" (127.0.0.2 is "qvremote", 26-users.sh).  127.0.0.4 stays
# without a name: a registered console whose address has none.
if ((!${nested:-0})); then
  printf '127.0.0.3\tqvconsole3\n' >>"$hosts"
  ip addr add 127.0.0.3/8 dev lo 2>/dev/null || true
fi
