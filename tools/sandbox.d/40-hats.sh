# Topology services ("qvhats", the heartbeat daemon and its simulator hbsimd)
# and group services ("qvhags") use the ports of their services; the host may
# not define them, so the sandbox's services file gets them
# (qv_sandbox_service of 20-src.sh).  The nodes of tools/lab share this file.
qv_sandbox_service qvhats 12347
qv_sandbox_service qvhags 12348
