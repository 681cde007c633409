# The console's partition-capability tool that the partition-command manager
# (pym/LparCmdRM/) runs by its fixed path, as a script of the sandbox:
# "/opt/vyt/bin/setlparcap" logs its argument vector with the time it ran
# (seconds and nanoseconds, then every argument in brackets) to
# "/var/qv/console/setlparcap.log", then sleeps the seconds written in
# "/var/qv/console/setlparcap.sleep" when that file exists (the pacing tests
# tell a run waited for from one left in the background).

qv_lparcmd_setup() {
  mkdir -p /var/qv/console /opt/vyt/bin
  cat >/opt/vyt/bin/setlparcap <<'EOS'
#!/bin/sh
{ printf '%s ' "$(date +%s.%N)"; printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/setlparcap.log
[ -f /var/qv/console/setlparcap.sleep ] && sleep "$(cat /var/qv/console/setlparcap.sleep)"
{ printf '%s end ' "$(date +%s.%N)"; printf '[%s]' "$@"; printf '\n'; } >>/var/qv/console/setlparcap.log
exit 0
EOS
  chmod 0755 /opt/vyt/bin/setlparcap
}

if ((!${nested:-0})); then
  qv_lparcmd_setup
fi
unset -f qv_lparcmd_setup
