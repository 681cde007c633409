#!/bin/sh
# Stands in for the switch manager's command-line client: "dump -d" prints
# the device lines the test left in /tmp/swnetcli.lines, or nothing.
[ "$1" = dump ] && [ "$2" = -d ] && cat /tmp/swnetcli.lines 2>/dev/null
exit 0
