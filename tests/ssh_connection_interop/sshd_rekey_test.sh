# sshd starts re-keys while it sends to our client: with RekeyLimit low, 16 MiB of command output
# arrives whole through several key exchanges that sshd began, and the transfer goes on across them.
source "$(dirname "$0")/../ssh_interop/common.bash"
skip_unless "$(command -v sshd || echo /usr/sbin/sshd)" ssh-keygen

make_host_keys
start_private_sshd diffie-hellman-group14-sha1 aes128-ctr 'RekeyLimit 2M'

# The probe prints its own status lines around the output: count the command's bytes alone.
size=16777216
got=$(timeout 60 "$probe" client --port "$port" --kex diffie-hellman-group14-sha1 --hostkey ssh-rsa \
      --user "$(id -un)" --key "$work/user_rsa" --exec "head -c $size /dev/zero | tr '\\0' z" \
      2>"$work/stderr" | tr -cd z | wc -c)
[ "$got" -eq "$size" ] || fail "$got of $size bytes arrived; stderr: $(cat "$work/stderr")"
sleep 0.2
exchanges=$(grep -c "kex: algorithm: diffie-hellman-group14-sha1" "$work/sshd.log" || true)
[ "$exchanges" -ge 4 ] || fail "only $exchanges key exchanges in sshd's log: $(grep -i rekey "$work/sshd.log")"
echo "16 MiB arrived whole across $((exchanges - 1)) re-keys started by sshd"
