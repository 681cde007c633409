# Message security loads its cipher modules from fixed paths
# ("/usr/lib/qvmss_des.cm" and the others).  A test that sets
# QV_MSS_MODULE_DIR to the build's library directory gets a private,
# writable /usr/lib (an overlay on the real one) with the built modules
# copied in; other sandboxes are left as they are.
if [[ -n ${QV_MSS_MODULE_DIR:-} && -d ${QV_MSS_MODULE_DIR} ]]; then
  _upper=$(mktemp -d /tmp/.qvsandbox-usrlib.XXXXXX)
  mount -t tmpfs -o mode=0755 qvsandbox "$_upper"
  mkdir "$_upper/upper" "$_upper/work"
  if ! mount -t overlay overlay \
      -o "lowerdir=/usr/lib,upperdir=$_upper/upper,workdir=$_upper/work" /usr/lib 2>/dev/null; then
    shadow_dir /usr/lib
  fi
  for _m in "$QV_MSS_MODULE_DIR"/qvmss_*.cm; do
    [[ -e $_m ]] && cp "$_m" /usr/lib/
  done
  unset _m _upper
fi
