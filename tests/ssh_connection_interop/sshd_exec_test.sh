# Our client against a private OpenSSH sshd: "none", then "publickey" with an RSA user key,
# then a command on a session channel, for both key exchanges; the command's output and exit
# status come back, and sshd's log names the key exchange and the accepted key.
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
KexAlgorithms diffie-hellman-group1-sha1,diffie-hellman-group14-sha1
HostKeyAlgorithms ssh-rsa
PubkeyAcceptedAlgorithms ssh-rsa
Ciphers aes128-ctr,aes256-ctr
MACs hmac-sha1
LogLevel DEBUG1
CONFIG
"$sshd" -t -f "$work/sshd_config"
"$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
started_pids+=($!)
wait_for_port "$port"

for kex in diffie-hellman-group1-sha1 diffie-hellman-group14-sha1; do
    lines_before=$(wc -l < "$work/sshd.log")
    out=$(timeout 30 "$probe" client --port "$port" --kex "$kex" --hostkey ssh-rsa --user "$(id -un)" \
          --key "$work/user_rsa" --exec 'echo hi; echo oops >&2; exit 3' 2>"$work/stderr") ||
        fail "$kex: probe failed: $out $(cat "$work/stderr")"
    grep -qx "auth none: result 2, methods publickey" <<<"$out" || fail "$kex: no none refusal: $out"
    grep -qx "auth publickey: result 0, methods " <<<"$out" || fail "$kex: publickey not accepted: $out"
    grep -qx "hi" <<<"$out" || fail "$kex: no command output: $out"
    grep -qx "oops" "$work/stderr" || fail "$kex: no standard error output: $(cat "$work/stderr")"
    grep -qx "exit status 3" <<<"$out" || fail "$kex: no exit status: $out"
    out=$(timeout 30 "$probe" client --port "$port" --kex "$kex" --hostkey ssh-rsa --user "$(id -un)" \
          --key "$work/user_rsa" --exec 'echo hi') || fail "$kex: probe failed: $out"
    grep -qx "hi" <<<"$out" || fail "$kex: no command output: $out"
    grep -qx "exit status 0" <<<"$out" || fail "$kex: no exit status 0: $out"
    sleep 0.1
    new_log=$(tail -n +"$((lines_before + 1))" "$work/sshd.log")
    grep -q "kex: algorithm: $kex" <<<"$new_log" || fail "$kex not in sshd's log: $new_log"
    grep -q "Accepted publickey for $(id -un)" <<<"$new_log" || fail "$kex: no accepted key in sshd's log"
done
echo "echo hi ran through sshd with both key exchanges"
