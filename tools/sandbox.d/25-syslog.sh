# System log for tests: daemons log to "/dev/log"; the recording listener
# (platform/syslogd, program qvsyslogd) appends each message as one line to
# "/var/adm/syslog.log".  Set QV_SYSLOGD to the built program to have it
# started here; tests that need it start it themselves otherwise.
if [[ -n ${QV_SYSLOGD:-} && -x ${QV_SYSLOGD} ]]; then
  "$QV_SYSLOGD" /var/adm/syslog.log /dev/log </dev/null >/dev/null 2>&1 &
  for _i in 1 2 3 4 5 6 7 8 9 10; do [[ -S /dev/log ]] && break; sleep 0.1; done
  unset _i
fi
