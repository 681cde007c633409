#!/bin/sh
# A sensor whose behaviour the test writes into files beside the one given:
# FILE is printed as the command's output, FILE.code (when there) is its exit
# code, and while FILE.hang exists it first sleeps as long as a run may not.
file=$1
while [ -e "$file.hang" ]; do
  sleep 600
done
cat "$file"
[ -r "$file.code" ] && exit "$(cat "$file.code")"
exit 0
