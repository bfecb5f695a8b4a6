# sshd starts re-keys while it sends to our client: with RekeyLimit low, 16 MiB of command output
# arrives whole through several key exchanges that sshd began, and the transfer goes on across them.
source "$(dirname "$0")/../ssh_interop/common.bash"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
skip_unless "$sshd" ssh-keygen

make_host_keys
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/user_rsa"
cp "$work/user_rsa.pub" "$work/authorized_keys"
port=$(free_port)
mkdir -p /run/sshd
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/rsa_host
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AuthorizedKeysFile $work/authorized_keys
StrictModes no
KexAlgorithms diffie-hellman-group14-sha1
HostKeyAlgorithms ssh-rsa
PubkeyAcceptedAlgorithms ssh-rsa
Ciphers aes128-ctr
MACs hmac-sha1
RekeyLimit 2M
LogLevel DEBUG1
CONFIG
"$sshd" -t -f "$work/sshd_config"
"$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
started_pids+=($!)
wait_for_port "$port"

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
