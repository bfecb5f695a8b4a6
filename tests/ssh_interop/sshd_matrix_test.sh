# Our client against a private OpenSSH sshd: every key exchange, cipher and MAC reaches the
# service accept, and sshd's own log names the algorithms that were negotiated.
source "$(dirname "$0")/common.bash"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
skip_unless "$sshd" ssh-keygen

make_host_keys
port=$(free_port)
mkdir -p /run/sshd  # the privilege-separation directory sshd expects
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/rsa_host
PidFile none
UsePAM no
KexAlgorithms diffie-hellman-group1-sha1,diffie-hellman-group14-sha1
HostKeyAlgorithms ssh-rsa
Ciphers aes128-ctr,aes192-ctr,aes256-ctr,3des-cbc
MACs hmac-sha1,hmac-sha1-96
LogLevel DEBUG1
CONFIG
"$sshd" -t -f "$work/sshd_config"
"$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
started_pids+=($!)
wait_for_port "$port"

rows=0
for kex in diffie-hellman-group1-sha1 diffie-hellman-group14-sha1; do
    for cipher in aes128-ctr aes192-ctr aes256-ctr 3des-cbc; do
        for mac in hmac-sha1 hmac-sha1-96; do
            lines_before=$(wc -l < "$work/sshd.log")
            out=$("$probe" client --port "$port" --kex "$kex" --cipher "$cipher" --mac "$mac" \
                  --hostkey ssh-rsa --traffic 200000) || fail "$kex $cipher $mac: probe failed: $out"
            grep -q "service ssh-userauth accepted by peer" <<<"$out" || fail "$kex $cipher $mac: $out"
            sleep 0.1  # let sshd's child finish its log lines
            new_log=$(tail -n +"$((lines_before + 1))" "$work/sshd.log")
            grep -q "kex: algorithm: $kex" <<<"$new_log" || fail "$kex not in sshd's log: $new_log"
            grep -q "kex: client->server cipher: $cipher MAC: $mac compression: none" <<<"$new_log" ||
                fail "$cipher $mac (client to server) not in sshd's log"
            grep -q "kex: server->client cipher: $cipher MAC: $mac compression: none" <<<"$new_log" ||
                fail "$cipher $mac (server to client) not in sshd's log"
            rows=$((rows + 1))
        done
    done
done
[ "$rows" -eq 16 ] || fail "only $rows rows ran"
echo "all $rows combinations reached the service accept"
