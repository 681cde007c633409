# The client API reaches the hub over TCP on the port of service "viz" (peer
# hubs use it over UDP); the host may not define it, so the sandbox's
# services file gets it, the way 20-src.sh adds "src".  TCP tests reach the
# hub as "qvremote", a second loopback address.

qv_viz_services() {
  getent services viz/tcp >/dev/null 2>&1 && getent services viz/udp >/dev/null 2>&1 && return 0
  local services
  services=$(mktemp /tmp/.qvsandbox-services.XXXXXX)
  cat /etc/services >"$services" 2>/dev/null || true
  printf 'viz\t\t4657/tcp\nviz\t\t4657/udp\n' >>"$services"
  chmod 0644 "$services"
  mount --bind "$services" /etc/services
}

qv_viz_services
printf '127.0.0.2\tqvremote\n' >>"$hosts"
unset -f qv_viz_services
