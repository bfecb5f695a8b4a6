# A peer that stops (kill -STOP) gets three keep-alive requests, one a second, and the
# connection then ends with "connection lost" without SSH_MSG_DISCONNECT: once resumed, OpenSSH's
# client finds the connection closed and reports no disconnect message.
source "$(dirname "$0")/../ssh_interop/common.bash"
skip_unless ssh ssh-keygen

make_host_keys
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/user_rsa"
port=$(free_port)
"$probe" server --port "$port" --rsa "$work/rsa_host" --authorized "$work/user_rsa.pub" --keepalive 1000 --log 2 \
    > "$work/server.out" 2>&1 &
server=$!
started_pids+=($server)
wait_for_line "$work/server.out" "listening on port"
ssh -v -N -F /dev/null -p "$port" -l tarnd -i "$work/user_rsa" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o KexAlgorithms=diffie-hellman-group14-sha1 \
    -o HostKeyAlgorithms=ssh-rsa -o PubkeyAcceptedAlgorithms=ssh-rsa 127.0.0.1 > "$work/ssh.out" 2>&1 &
client=$!
started_pids+=($client)
wait_for_line "$work/server.out" "authenticated: user tarnd"
sleep 2.5  # the answered keep-alives of a live peer keep the connection up
grep -q "^failed:" "$work/server.out" && fail "a live peer lost its connection: $(cat "$work/server.out")"

kill -STOP "$client"
stopped=$(date +%s.%N)
for _ in $(seq 100); do
    grep -q "^failed:" "$work/server.out" && break
    sleep 0.1
done
ended=$(date +%s.%N)
kill -CONT "$client"
wait "$server" || fail "server failed: $(cat "$work/server.out")"
for _ in $(seq 50); do
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
done
kill "$client" 2>/dev/null || true
wait "$client" || true

grep -q "failed: Disconnected: connection lost" "$work/server.out" || fail "no connection loss: $(cat "$work/server.out")"
elapsed=$(/usr/bin/python3 -c "print(round($ended - $stopped, 1))")
/usr/bin/python3 -c "import sys; sys.exit(not 2.8 <= $elapsed <= 5.5)" || fail "connection lost after $elapsed s"
requests=$(grep -c "sending SSH_MSG_GLOBAL_REQUEST (type=keep-alive@" "$work/server.out")
[ "$requests" -ge 4 ] || fail "only $requests keep-alive requests: $(cat "$work/server.out")"
grep -q "Received disconnect" "$work/ssh.out" && fail "ssh received a disconnect: $(cat "$work/ssh.out")"
grep -Eq "Connection closed|Connection reset|Broken pipe" "$work/ssh.out" || fail "ssh saw no closed connection: $(cat "$work/ssh.out")"
echo "a stopped peer lost its connection after $elapsed s without a disconnect message"
