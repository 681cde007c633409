# The console commands the managed-node manager runs by their fixed paths,
# as the stand-ins of dms/vivid/test/console/, only when QV_DYX_CONSOLE=1:
# a private "/opt/dyx" gets "bin/getcimstatus", "bin/setkeyoncec" and
# "dyxbin/remoteshell.expect", and "/opt/vyt/bin/lsvyt" makes the sandbox
# the console.  The copies are root's and not writable by others, as the
# console's own are.

if [[ ${QV_DYX_CONSOLE:-} == 1 ]]; then
  qv_dyx_console_setup() {
    local src=$here/../dms/vivid/test/console
    private_dir /opt/dyx
    mkdir -p /opt/dyx/bin /opt/dyx/dyxbin /opt/vyt/bin /var/qv/dyxconsole
    install -m 0755 "$src/getcimstatus" "$src/setkeyoncec" /opt/dyx/bin/
    install -m 0755 "$src/remoteshell.expect" /opt/dyx/dyxbin/
    install -m 0755 "$src/lsvyt" /opt/vyt/bin/
  }
  qv_dyx_console_setup
  unset -f qv_dyx_console_setup
fi
