# Test accounts and network names for the subsystem controller:
# - users qvtest1 and qvtest2 (passwords "qvpass1" and "qvpass2", SHA-512
#   crypt hashes) in private copies of the account files;
# - a user QVTEST2 (uid and gid 4103, no password), another account whose
#   name differs from qvtest2's only in case;
# - a user qvrun (uid and gid 4242, home /tmp/qvrun) for the command runner;
# - groups qvgrp1 (4201) and qvgrp2 (4202) that list qvtest1 as a member, so
#   that qvtest1's groups are known: qvtest1, qvgrp1, qvgrp2;
# - a second loopback address, 127.0.0.2, named "qvremote", standing for a
#   remote host.

qv_users_private_copy() {
  local file=$1 copy
  copy=$(mktemp /tmp/.qvsandbox-${file##*/}.XXXXXX)
  cat "$file" >"$copy" 2>/dev/null || : >"$copy"
  chmod --reference="$file" "$copy" 2>/dev/null || true
  mount --bind "$copy" "$file"
  echo "$copy"
}

qv_users_setup() {
  local pw sh gr
  # A nested sandbox (--nested) already has the accounts and the address;
  # its own fixed directories need the home directories again.
  if ((${nested:-0})); then
    mkdir -p /var/qv/home/qvtest1 /var/qv/home/qvtest2 /tmp/qvrun
    chown 4101:4101 /var/qv/home/qvtest1 2>/dev/null || true
    chown 4102:4102 /var/qv/home/qvtest2 2>/dev/null || true
    chown 4242:4242 /tmp/qvrun 2>/dev/null || true
    return
  fi
  pw=$(qv_users_private_copy /etc/passwd)
  sh=$(qv_users_private_copy /etc/shadow)
  gr=$(qv_users_private_copy /etc/group)
  mkdir -p /var/qv/home/qvtest1 /var/qv/home/qvtest2
  printf 'qvtest1:x:4101:4101:qv test user 1:/var/qv/home/qvtest1:/bin/sh\n' >>"$pw"
  printf 'qvtest2:x:4102:4102:qv test user 2:/var/qv/home/qvtest2:/bin/sh\n' >>"$pw"
  printf 'QVTEST2:x:4103:4103:qv test user 2 in capitals:/tmp:/bin/sh\n' >>"$pw"
  printf 'qvrun:x:4242:4242:command runner tests:/tmp/qvrun:/bin/sh\n' >>"$pw"
  printf 'qvtest1:x:4101:\nqvtest2:x:4102:\nQVTEST2:x:4103:\nqvrun:x:4242:\n' >>"$gr"
  printf 'qvgrp1:x:4201:qvtest1\nqvgrp2:x:4202:qvtest2,qvtest1\n' >>"$gr"
  printf '%s\n' 'qvtest1:$6$qvtestsalt$juRWOtdZ/KvcL1.2rH2pn14rbIKQ4TgtmTKqzDoMpyIMHLGUNZ4uzNXVZ1IoYnPbhJeDwdilYH7Y7RJepmeAd/:19000:0:99999:7:::' >>"$sh"
  printf '%s\n' 'qvtest2:$6$rounds=6000$qvsalt2$zk5j8Lt8MulB/KUyN7pJz4G1tupX0D5R2bpcjDxnMtNpe7PTWg0NUM.EYq05nFt1OrTO2ZafI9nYdy2w7nnsc1:19000:0:99999:7:::' >>"$sh"
  chown 4101:4101 /var/qv/home/qvtest1 2>/dev/null || true
  chown 4102:4102 /var/qv/home/qvtest2 2>/dev/null || true
  mkdir -p /tmp/qvrun && chown 4242:4242 /tmp/qvrun 2>/dev/null || true
  printf '127.0.0.2\tqvremote\n' >>"$hosts"
  ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
}

qv_users_setup
unset -f qv_users_setup qv_users_private_copy
