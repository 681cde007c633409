# The switch-management programs write their logs and traces under
# "/var/vyt/log", a directory the console always has.
mkdir -p -m 0755 /var/vyt/log
