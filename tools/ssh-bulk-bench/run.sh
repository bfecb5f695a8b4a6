#!/usr/bin/env bash
# Bulk throughput of one channel over loopback: our client to our server, and OpenSSH's ssh to
# a private sshd, in the same run, for aes128-ctr and aes256-ctr with hmac-sha1. Three rounds,
# each running every pair in turn (interleaved), each side of a pair pinned to its own core:
#  - ours: the client times from the channel's opening to the reply to a request sent after the
#    last byte; its CPU is its own over that time (rusage); the server's CPU is its process's over
#    the whole connection (handshake included, /proc/PID/stat);
#  - OpenSSH: `ssh ... "bash -c ..."` fed by `head -c N /dev/zero` on a third core; the remote
#    bash times from the first byte (read by dd) to the end of the data (`cat > /dev/null`); the
#    client's CPU is ssh's alone (wait4), the server's is sshd's with its session processes,
#    bash, dd and cat;
#  - with BASE=<ssh-bulk-bench of another build>, that build's client and server as a third pair;
# and the bound of one core, 1 / (1/cipher + 1/MAC) from `openssl speed` (16 KiB blocks) on the
# client's core; the server memory that one idle authenticated connection with one channel costs.
# Prints min / median / max of the rounds. Runs as root (sshd logs the user in by key). Not a test.
# Usage: tools/ssh-bulk-bench/run.sh [build dir] [MiB per transfer]
#   CPUS="client server source" pins the sides (default "2 3 4"); BASE=path adds the base pair;
#   PERF=1 records `perf record -g` of our client and server during one more transfer
#   (reports in the work folder, kept with KEEP_WORK=1).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-1024}
bench="$build/tools/ssh-bulk-bench/ssh-bulk-bench"
base=${BASE:-}
read -r client_cpu server_cpu source_cpu <<<"${CPUS:-2 3 4}"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
work=$(mktemp -d /tmp/ssh-bulk.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# CPU seconds of a process and of its reaped children.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"; }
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
taskset -c "$server_cpu" "$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
pids+=($sshd_pid)

start_server() {  # binary; prints the port
    local port
    port=$(free_port)
    taskset -c "$server_cpu" "$1" server --port "$port" --rsa "$work/host" --authorized "$work/authorized_keys" \
        > /dev/null &
    echo "$port $!"
}
read -r our_port server_pid < <(start_server "$bench")
pids+=($server_pid)
if [ -n "$base" ]; then
    read -r base_port base_pid < <(start_server "$base")
    pids+=($base_pid)
fi
sleep 0.5

bytes=$((mib << 20))
ours() {  # label binary port server-pid cipher
    local before after line seconds cpu
    before=$(cpu_of "$4")
    line=$(taskset -c "$client_cpu" "$2" client --port "$3" --key "$work/user" --cipher "$5" --mac hmac-sha1 \
        --bytes "$bytes")
    after=$(cpu_of "$4")
    read -r _ _ _ seconds _ _ _ cpu <<<"$line"
    echo "$1 $5 $seconds $cpu $(minus "$after" "$before")" >> "$work/results"
}
openssh() {  # cipher
    local before after line
    before=$(cpu_of "$sshd_pid")
    line=$(/usr/bin/python3 - "$bytes" "$1" "$sshd_port" "$work/user" "$client_cpu" "$source_cpu" <<'PY'
import os, subprocess, sys
size, cipher, port, key, client_cpu, source_cpu = sys.argv[1:]
# The remote side times the data: from its first byte to the end, both read by bash's builtins.
remote = "bash -c 'dd bs=1 count=1 of=/dev/null status=none; start=$EPOCHREALTIME; cat > /dev/null; echo $start $EPOCHREALTIME'"
ssh = ["taskset", "-c", client_cpu, "ssh", "-F", "/dev/null", "-p", port, "-l", "root", "-i", key,
       "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
       "-o", "UserKnownHostsFile=/dev/null", "-o", "KexAlgorithms=diffie-hellman-group14-sha1",
       "-o", "HostKeyAlgorithms=ssh-rsa", "-o", "PubkeyAcceptedAlgorithms=ssh-rsa", "-o", "LogLevel=ERROR",
       "-c", cipher, "-m", "hmac-sha1", "127.0.0.1", remote]
source = subprocess.Popen(["taskset", "-c", source_cpu, "head", "-c", size, "/dev/zero"], stdout=subprocess.PIPE)
client = subprocess.Popen(ssh, stdin=source.stdout, stdout=subprocess.PIPE)
source.stdout.close()
output = client.stdout.read().decode()
_, status, usage = os.wait4(client.pid, 0)
source.wait()
if status != 0:
    sys.exit("ssh failed")
start, end = (float(x.replace(",", ".")) for x in output.split())
print(end - start, usage.ru_utime + usage.ru_stime)
PY
    )
    sleep 0.2  # let sshd reap its session processes
    after=$(cpu_of "$sshd_pid")
    echo "openssh $1 $line $(minus "$after" "$before")" >> "$work/results"
}

: > "$work/results"
for round in 1 2 3; do
    for cipher in aes128-ctr aes256-ctr; do
        ours ours "$bench" "$our_port" "$server_pid" "$cipher"
        [ -z "$base" ] || ours base "$base" "$base_port" "$base_pid" "$cipher"
        openssh "$cipher"
    done
done

if [ -n "${PERF:-}" ]; then
    perf record -q -g -o "$work/server.perf" -p "$server_pid" 2> /dev/null &
    recorder=$!
    sleep 0.2
    perf record -q -g -o "$work/client.perf" -- taskset -c "$client_cpu" "$bench" client --port "$our_port" \
        --key "$work/user" --cipher aes128-ctr --mac hmac-sha1 --bytes "$bytes" > /dev/null
    kill -INT "$recorder"
    wait "$recorder" || true
    for side in client server; do
        for sort in dso dso,symbol; do
            perf report -i "$work/$side.perf" --no-children --sort "$sort" --stdio -g none > "$work/$side.$sort" \
                2> /dev/null || true
        done
    done
fi

speed() {  # openssl speed options
    taskset -c "$client_cpu" openssl speed -mr -seconds 3 -bytes 16384 $1 2>/dev/null | awk -F: '/^\+F:/ {print $4}'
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
who_all = [w for w in ("ours", "base", "openssh") if any(k[0] == w for k in rows)]
def spread(values, form):
    values = sorted(values)
    return "/".join(form.format(v) for v in (values[0], statistics.median(values), values[-1]))
print(f"one channel over loopback, {mib} MiB per transfer, min/median/max of {len(rows[(who_all[0], 'aes128-ctr')])} rounds")
print(f"{'':8} {'cipher':11} {'MB/s':>17} {'of bound':>14} {'client ms/MB':>16} {'server ms/MB':>16}")
for cipher in ("aes128-ctr", "aes256-ctr"):
    bound = 1 / (1 / speed[cipher] + 1 / speed["hmac-sha1"]) / 1e6
    for who in who_all:
        runs = rows[(who, cipher)]
        rates = [mb / r[0] for r in runs]
        print(f"{who:8} {cipher:11} {spread(rates, '{:.0f}'):>17} {spread([r / bound for r in rates], '{:.2f}'):>14} "
              f"{spread([r[1] / mb * 1000 for r in runs], '{:.2f}'):>16} "
              f"{spread([r[2] / mb * 1000 for r in runs], '{:.2f}'):>16}")
    print(f"{'':8} {cipher:11} bound {bound:.0f} MB/s ({1000 / bound:.2f} ms/MB); ours / OpenSSH by round: "
          + " ".join(f"{s[0] / o[0]:.2f}" for o, s in zip(rows[('ours', cipher)], rows[('openssh', cipher)])))
print(f"server memory per idle connection ({ready.strip()} connections, one channel each): "
      f"{(int(rss_after) - int(rss_before)) / int(connections):.1f} KiB")
PY
if [ -n "${PERF:-}" ]; then
    for side in client server; do
        echo "perf, our $side (aes128-ctr): by object; the first symbols outside libcrypto"
        grep -E '^ +[0-9]' "$work/$side.dso" | sed -n 1,5p || true
        grep -E '^ +[0-9]' "$work/$side.dso,symbol" | grep -v libcrypto | sed -n 1,10p | cut -c1-110 || true
    done
fi
