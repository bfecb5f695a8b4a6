#!/usr/bin/env bash
# Handshake benchmark, all in one run on 127.0.0.1 with diffie-hellman-group14-sha1, ssh-rsa,
# aes128-ctr and hmac-sha1: connect-to-service-accept time of (1) our client against our
# server, (2) our client against a private OpenSSH sshd, (3) OpenSSH's ssh against the same
# sshd. Prints the median of each and the ratios. Argument: the build directory; COUNT runs each.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
count=${COUNT:-50}
work=$(mktemp -d /tmp/ssh-bench.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/rsa_host"
probe_port=$(free_port)
"$build/tools/ssh-probe/ssh-probe" server --port "$probe_port" --rsa "$work/rsa_host" --connections "$count" \
    > "$work/probe.out" 2>&1 &
pids+=($!)
sshd_port=$(free_port)
mkdir -p /run/sshd
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $work/rsa_host
PidFile none
UsePAM no
KexAlgorithms diffie-hellman-group14-sha1
HostKeyAlgorithms ssh-rsa
Ciphers aes128-ctr
MACs hmac-sha1
MaxStartups 100
CONFIG
"$(command -v sshd || echo /usr/sbin/sshd)" -D -f "$work/sshd_config" -E "$work/sshd.log" &
pids+=($!)
for _ in $(seq 100); do
    grep -q "listening on port" "$work/probe.out" 2>/dev/null &&
        /usr/bin/python3 -c "import socket,sys; sys.exit(socket.socket().connect_ex(('127.0.0.1',$sshd_port)))" && break
    sleep 0.05
done

"$build/tools/ssh-handshake-bench/ssh-handshake-bench" "$probe_port" "$count" > "$work/ours_ours.txt"
"$build/tools/ssh-handshake-bench/ssh-handshake-bench" "$sshd_port" "$count" > "$work/ours_sshd.txt"
# OpenSSH's client: from its "Connecting to" line to "SSH2_MSG_SERVICE_ACCEPT received" in its
# own -vvv trace, read as it is written; the client is stopped right after.
/usr/bin/python3 - "$sshd_port" "$count" > "$work/ssh_sshd.txt" <<'PY'
import subprocess, sys, time
port, count = sys.argv[1], int(sys.argv[2])
for _ in range(count):
    p = subprocess.Popen(["ssh", "-vvv", "-F", "/dev/null", "-p", port, "-o", "BatchMode=yes",
                          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "HostKeyAlgorithms=ssh-rsa",
                          "-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1", "-l", "nobody", "127.0.0.1", "true"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    start = None
    for line in p.stderr:
        if b"Connecting to 127.0.0.1" in line:
            start = time.monotonic()
        elif b"SSH2_MSG_SERVICE_ACCEPT received" in line:
            print((time.monotonic() - start) * 1000)
            break
    p.kill()
    p.wait()
PY

/usr/bin/python3 - "$work" <<'PY'
import statistics, sys
work = sys.argv[1]
median = {name: statistics.median(float(x) for x in open(f"{work}/{name}.txt"))
          for name in ("ours_ours", "ours_sshd", "ssh_sshd")}
print(f"our client -> our server : {median['ours_ours']:.2f} ms (median)")
print(f"our client -> sshd       : {median['ours_sshd']:.2f} ms (median)")
print(f"OpenSSH ssh -> sshd      : {median['ssh_sshd']:.2f} ms (median)")
print(f"ratio ours/ours vs ssh/sshd : {median['ours_ours'] / median['ssh_sshd']:.2f}")
print(f"ratio ours/sshd vs ssh/sshd : {median['ours_sshd'] / median['ssh_sshd']:.2f}")
PY
