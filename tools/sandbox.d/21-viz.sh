# The client API reaches the hub over TCP on the port of service "viz" (peer
# hubs use it over UDP); the host may not define it, so the sandbox's
# services file gets it (qv_sandbox_service of 20-src.sh).  TCP tests reach
# the hub as "qvremote" (26-users.sh).
qv_sandbox_service viz 4657
