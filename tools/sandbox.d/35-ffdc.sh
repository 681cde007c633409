# First-failure data capture: error stacks live in "/var/adm/ffdc/stacks" and
# copied detail files in "/var/adm/ffdc/dumps", open to every user as on a
# real node (sticky, so users remove only their own files).
mkdir -p -m 0777 /var/adm/ffdc
mkdir -p -m 1777 /var/adm/ffdc/stacks /var/adm/ffdc/dumps
chmod 1777 /var/adm/ffdc/stacks /var/adm/ffdc/dumps
