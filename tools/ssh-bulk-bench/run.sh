#!/usr/bin/env bash
# Bulk throughput of one channel over loopback: our client to our server, and OpenSSH's ssh to
# a private sshd ('cat > /dev/null'), in the same run, for aes128-ctr and aes256-ctr with
# hmac-sha1; CPU per MB of both ends; the bound 1 / (1/cipher + 1/MAC) of one core from
# `openssl speed`; and the server memory that one idle authenticated connection with one open
# channel costs. Runs as root (sshd logs the user in by key). Not a test.
# Usage: tools/ssh-bulk-bench/run.sh [build dir] [MiB per transfer]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-2048}
bench="$build/tools/ssh-bulk-bench/ssh-bulk-bench"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
work=$(mktemp -d /tmp/ssh-bulk.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# CPU seconds of a process and of its reaped children.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"; }
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {print a - b}'; }

ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/host"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/user"
cp "$work/user.pub" "$work/authorized_keys"

sshd_port=$(free_port)
mkdir -p /run/sshd
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $work/host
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
Ciphers aes128-ctr,aes256-ctr
MACs hmac-sha1
CONFIG
"$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
pids+=($sshd_pid)

our_port=$(free_port)
"$bench" server --port "$our_port" --rsa "$work/host" --authorized "$work/authorized_keys" > "$work/server.out" &
server_pid=$!
pids+=($server_pid)
sleep 0.5

bytes=$((mib << 20))
: > "$work/results"
for cipher in aes128-ctr aes256-ctr; do
    for round in 1 2 3; do
        before=$(cpu_of "$server_pid")
        line=$("$bench" client --port "$our_port" --key "$work/user" --cipher "$cipher" --mac hmac-sha1 --bytes "$bytes")
        after=$(cpu_of "$server_pid")
        read -r _ _ _ seconds _ _ _ client_cpu <<<"$line"
        echo "ours $cipher $seconds $client_cpu $(minus "$after" "$before")" >> "$work/results"

        before=$(cpu_of "$sshd_pid")
        start=$(now)
        /usr/bin/python3 - "$bytes" "$cipher" "$sshd_port" "$work/user" > "$work/ssh_cpu" <<'PY'
import resource, subprocess, sys
size, cipher, port, key = sys.argv[1:]
ssh = ["ssh", "-F", "/dev/null", "-p", port, "-l", "root", "-i", key, "-o", "IdentitiesOnly=yes",
       "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
       "-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "HostKeyAlgorithms=ssh-rsa",
       "-o", "PubkeyAcceptedAlgorithms=ssh-rsa", "-o", "LogLevel=ERROR", "-c", cipher, "-m", "hmac-sha1", "127.0.0.1", "cat > /dev/null"]
source = subprocess.Popen(["head", "-c", size, "/dev/zero"], stdout=subprocess.PIPE)
subprocess.run(ssh, stdin=source.stdout, check=True)
source.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(usage.ru_utime + usage.ru_stime)
PY
        end=$(now)
        sleep 0.2  # let sshd reap its session processes
        after=$(cpu_of "$sshd_pid")
        echo "openssh $cipher $(minus "$end" "$start") $(cat "$work/ssh_cpu") $(minus "$after" "$before")" \
            >> "$work/results"
    done
done

speed() {  # openssl speed options
    taskset -c 2 openssl speed -mr -seconds 3 -bytes 16384 $1 2>/dev/null | awk -F: '/^\+F:/ {print $4}'
}
echo "aes128-ctr $(speed "-evp aes-128-ctr")" > "$work/speed"
echo "aes256-ctr $(speed "-evp aes-256-ctr")" >> "$work/speed"
echo "hmac-sha1 $(speed "-hmac sha1")" >> "$work/speed"

rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
connections=200
rss_before=$(rss)
coproc idle { "$bench" idle --port "$our_port" --key "$work/user" --count "$connections"; }
read -r ready <&"${idle[0]}"
sleep 0.5
rss_after=$(rss)
exec {idle[1]}>&-
wait "$idle_PID" || true

/usr/bin/python3 - "$work/results" "$work/speed" "$mib" "$rss_before" "$rss_after" "$connections" "$ready" <<'PY'
import statistics, sys
results, speed_file, mib, rss_before, rss_after, connections, ready = sys.argv[1:]
mb = int(mib) * 1048576 / 1e6
rows = {}
for line in open(results):
    who, cipher, seconds, client_cpu, server_cpu = line.split()
    rows.setdefault((who, cipher), []).append((float(seconds), float(client_cpu), float(server_cpu)))
speed = {name: float(rate) for name, rate in (line.split() for line in open(speed_file))}
print(f"one channel over loopback, {mib} MiB per transfer, median of 3 runs")
print(f"{'':8} {'cipher':11} {'MB/s':>7} {'client ms/MB':>13} {'server ms/MB':>13} {'bound MB/s':>11} {'of bound':>9}")
for cipher in ("aes128-ctr", "aes256-ctr"):
    bound = 1 / (1 / speed[cipher] + 1 / speed["hmac-sha1"]) / 1e6
    rates = {}
    for who in ("ours", "openssh"):
        runs = rows[(who, cipher)]
        seconds = statistics.median(r[0] for r in runs)
        client = statistics.median(r[1] for r in runs) / mb * 1000
        server = statistics.median(r[2] for r in runs) / mb * 1000
        rates[who] = mb / seconds
        print(f"{who:8} {cipher:11} {rates[who]:7.1f} {client:13.2f} {server:13.2f} {bound:11.1f} {rates[who] / bound:9.2f}")
    print(f"{'':8} {cipher:11} ours / OpenSSH = {rates['ours'] / rates['openssh']:.2f}, "
          f"ours / (bound / 2) = {rates['ours'] / (bound / 2):.2f}")
print(f"server memory per idle connection ({ready.strip()} connections, one channel each): "
      f"{(int(rss_after) - int(rss_before)) / int(connections):.1f} KiB")
PY
