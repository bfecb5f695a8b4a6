# dropbear in both roles: its server against our client and its client against our server,
# with group14, AES-CTR and hmac-sha1 (what dropbear shares with us).
source "$(dirname "$0")/common.bash"
skip_unless dropbear dbclient dropbearkey ssh-keygen

dropbearkey -t rsa -s 2048 -f "$work/db_rsa" > /dev/null 2>&1
for cipher in aes128-ctr aes256-ctr; do
    port=$(free_port)
    dropbear -F -E -s -p "127.0.0.1:$port" -r "$work/db_rsa" -P "$work/dropbear.pid" 2> "$work/dropbear.log" &
    started_pids+=($!)
    wait_for_port "$port"
    out=$("$probe" client --port "$port" --cipher "$cipher" --mac hmac-sha1 --log 1 --traffic 100000 2>&1) ||
        fail "our client against dropbear ($cipher): $out"
    grep -q "service ssh-userauth accepted by peer" <<<"$out" || fail "$out"
    grep -q "Kex: selected KEX algorithm diffie-hellman-group14-sha1 with hostkey algorithm ssh-rsa" <<<"$out" ||
        fail "unexpected key exchange: $out"
    grep -q "Kex: selected client-to-server encryption algorithm: $cipher" <<<"$out" || fail "$out"
    kill "${started_pids[-1]}"
done

make_host_keys
port=$(free_port)
"$probe" server --port "$port" --rsa "$work/rsa_host" --log 3 > "$work/server.out" 2>&1 &
server=$!
started_pids+=($server)
wait_for_line "$work/server.out" "listening on port"
HOME=$work timeout 20 dbclient -y -y -p "$port" -c aes256-ctr -m hmac-sha1 -l tarnd 127.0.0.1 true \
    < /dev/null > "$work/dbclient.out" 2>&1 || true
wait "$server" || fail "our server against dbclient: $(cat "$work/server.out")"
grep -q "service ssh-userauth accepted" "$work/server.out" || fail "$(cat "$work/server.out") $(cat "$work/dbclient.out")"
grep -q "Kex: selected client-to-server encryption algorithm: aes256-ctr" "$work/server.out" || fail "cipher"
# dbclient guesses curve25519 and sends its guessed packet at once; exactly that one is dropped.
grep -q "Kex: remote side made a wrong KEX algorithm guess" "$work/server.out" || fail "no wrong guess seen"
grep -q "Kex: ignoring KEX packet due to remote side's wrong guess" "$work/server.out" || fail "guess not dropped"
echo "dropbear interoperates in both roles"
