# The audit-log commands write their traces under "/var/log/dyx"
# (auditpost.trc): a private directory of the sandbox's own.
private_dir /var/log/dyx
