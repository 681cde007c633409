# System log for tests: daemons log to "/dev/log"; the recording listener
# (platform/syslogd, program qvsyslogd) appends each message as one line to
# "/var/adm/syslog.log".  Set QV_SYSLOGD to the built program to have it
# started here; tests that need it start it themselves otherwise.
if [[ -n ${QV_SYSLOGD:-} && -x ${QV_SYSLOGD} ]]; then
  "$QV_SYSLOGD" /var/adm/syslog.log /dev/log </dev/null >/dev/null 2>&1 &
  # Ready once the log file exists (it is made after the socket is bound);
  # a loaded machine may take a while, a listener that died does not.
  _until=$((SECONDS + 60))
  while [[ ! -e /var/adm/syslog.log ]] && kill -0 $! 2>/dev/null && ((SECONDS < _until)); do
    sleep 0.05
  done
  [[ -S /dev/log && -e /var/adm/syslog.log ]] || echo "sandbox: qvsyslogd did not start" >&2
  unset _until
fi
