# The switch manager names its installed package with "rpm -qa" (request 241
# of port 9293).  This machine keeps no package database of that kind, so a
# stand-in comes first on PATH: it prints one package line, or nothing while
# the file $QV_FAKE_RPM_EMPTY exists (a test's way of asking for no package).
export QV_FAKE_RPM_EMPTY=/tmp/.qvsandbox-rpm-empty
mkdir -p /tmp/.qvsandbox-bin
cat >/tmp/.qvsandbox-bin/rpm <<'RPM'
#!/bin/sh
[ -e /tmp/.qvsandbox-rpm-empty ] && exit 0
echo ZybVyt.SNM-1.4.2-7
RPM
chmod 0755 /tmp/.qvsandbox-bin/rpm
export PATH=/tmp/.qvsandbox-bin:$PATH
