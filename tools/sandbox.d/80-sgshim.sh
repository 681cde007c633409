# The SCSI tie-breaker's lab tests (platform/sgshim), with QV_SGSHIM_SANDBOX=1
# only: "/etc" becomes a directory of the sandbox's own holding an empty
# "/etc/ld.so.preload" (the sandbox preloads nothing), over which each lab
# node binds its own when tools/lab starts it with QV_LAB_PRELOAD; and the
# shim's lab-wide directory "/var/ct/sgshim" (a private tree of the sandbox,
# shared by the nodes).

qv_sgshim_setup() {
  [[ ${QV_SGSHIM_SANDBOX:-} == 1 ]] || return 0
  ((${nested:-0})) && return 0
  [[ -n ${shadowed[/etc]:-} ]] || shadow_dir /etc
  [[ -e /etc/ld.so.preload ]] || : >/etc/ld.so.preload
  mkdir -p -m 0777 /var/ct/sgshim
}

qv_sgshim_setup
unset -f qv_sgshim_setup
