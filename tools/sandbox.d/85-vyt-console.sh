# Whether the sandbox is the console: programs that behave differently there
# look for the console's command "/opt/vyt/bin/lsvyt" (the managed-node
# manager reads it once at start).  "/opt/vyt" is a private tree, so the
# host's console programs are never seen.  With QV_VYT_CONSOLE=1 the
# command exists (a script that lists nothing); otherwise it does not, and a
# test may make or remove it itself before it starts a daemon.

if ((!${nested:-0})) && [[ ${QV_VYT_CONSOLE:-} == 1 ]]; then
  mkdir -p /opt/vyt/bin
  printf '#!/bin/sh\nexit 0\n' >/opt/vyt/bin/lsvyt
  chmod 0755 /opt/vyt/bin/lsvyt
fi
