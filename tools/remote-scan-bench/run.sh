#!/usr/bin/env bash
# The remote scan benchmark, on loopback: node A's engine uplink is node B, both velto-tarnd
# under the BrannD stand-in; B's engine is the scanning-engine stand-in reading whole files
# (sequential 64 KiB chunks, every missing range fetched from A by region faults). Local
# scanning clients on A (scan_load.py) scan files of A through A's scan-engine adaptor, so every
# byte goes A's file -> A -> SSH link -> B's aux file -> the engine. Measured:
#  - one 100 MiB file: MB/s of the scan (request to result) and CPU per MB of A, B and the
#    engine; beside it in the same run, OpenSSH's `ssh B cat file > /dev/null` of the same file
#    through a private sshd with the node link's cipher and MAC (aes128-ctr, hmac-sha1), its data
#    phase timed by the reader (first byte to end of file);
#  - scans per second of 4 KiB files with 1, 8 and 64 clients, one scan outstanding each;
#  - RSS per running scan on A and B: VmRSS with 64 scans held open (the engine hangs after its
#    first chunk) against the idle daemons;
#  - system calls per MB of one more 100 MiB scan (A and B, `perf stat`) and of one more
#    `ssh B cat` (sshd and its session, `strace -c -f`);
#  - with PERF=1, `perf record` of A and B during one 100 MiB scan (reports in the work folder,
#    kept with KEEP_WORK=1).
# Every process runs on a core of its own (taskset), so that none waits for a core another one
# holds: A on CPU_A (1), B on CPU_B (2), the engine stand-in on CPU_ENGINE (3), sshd with its
# session (`cat`) on CPU_SSHD (4), the scanning client (scan_load.py) on CPU_CLIENT (5), the ssh
# client on CPU_SSH (6) and the reader of its output on CPU_READER (7); the defaults in
# brackets. The big file is scanned and sent through ssh in ROUNDS interleaved rounds (7, and
# never fewer), its figures given as min / median / max.
# Runs as root (sshd logs the user in by key) unattended, and ends with a compact summary. Not a
# test. Needs `perf` and `strace` for the system-call counts (Debian: linux-perf, strace), beside
# what scripts/install-deps installs.
# Usage: [ROUNDS=n] [CPU_A=c ...] tools/remote-scan-bench/run.sh [build dir] [MiB] [seconds per load]
set -euo pipefail
for tool in perf strace; do
    command -v "$tool" > /dev/null || { echo "$0: needs $tool (Debian: apt install linux-perf strace)" >&2; exit 1; }
done
build=$(cd "${1:-build}" && pwd)
mib=${2:-100}
seconds=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/velto-tarnd"
standin="$build/tools/brannd-standin/brannd_standin.py"
engine="$build/tools/scan-engine-standin/scan_engine_standin.py"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
cpu_a=${CPU_A:-1}
cpu_b=${CPU_B:-2}
cpu_engine=${CPU_ENGINE:-3}
cpu_sshd=${CPU_SSHD:-4}
cpu_client=${CPU_CLIENT:-5}
cpu_ssh=${CPU_SSH:-6}
cpu_reader=${CPU_READER:-7}
rounds=${ROUNDS:-7}
[ "$rounds" -ge 7 ] || { echo "$0: ROUNDS must be 7 or more" >&2; exit 1; }
on() { local cpu=$1; shift; taskset -c "$cpu" "$@"; }
load="taskset -c $cpu_client /usr/bin/python3 $here/scan_load.py --build $build"
work=$(mktemp -d /tmp/remote-scan-bench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"; }
rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {print a - b}'; }
group=$(id -gn)
port_b=$(free_port)
openssl genrsa -out "$work/b.pem" 2048 2>/dev/null
mkdir -p "$work/files"

start_engine() {  # extra switches of the stand-in
    rm -f "$work/se.sock"
    taskset -c "$cpu_engine" /usr/bin/python3 "$engine" --socket "$work/se.sock" --pattern whole "$@" > "$work/engine.log" 2>&1 &
    engine_pid=$!
    pids+=($engine_pid)
    for _ in $(seq 200); do [ -S "$work/se.sock" ] && break; sleep 0.05; done
}
start_node() {  # name cpu config [stand-in switches]; sets node_pid (the stand-in) and daemon_pid
    local name=$1 cpu=$2 config=$3
    shift 3
    printf 'log_level: LOG_LEVEL_NOTICE\nactual_log { type: STDERR }\n%s\n' "$config" > "$work/$name.conf"
    : > "$work/$name.log"
    taskset -c "$cpu" /usr/bin/python3 "$standin" --config "$work/$name.conf" "$@" -- "$bin" > "$work/$name.log" 2>&1 &
    node_pid=$!
    pids+=($node_pid)
    for _ in $(seq 200); do
        grep -q 'ENGINE channel: enabled' "$work/$name.log" && break
        sleep 0.05
    done
    grep -q 'ENGINE channel: enabled' "$work/$name.log" || { cat "$work/$name.log"; exit 1; }
    daemon_pid=$(pgrep -P "$node_pid" -x velto-tarnd)
}

start_engine --fault hang --record "$work/hold.jsonl"
start_node b "$cpu_b" "listen_address { socket { address: \"127.0.0.1\" port: $port_b } }
rsa_key_path: \"$work/b.pem\"
discovery_responder_port: $(free_udp_port)
engine_channel: true
temp_dir: \"$work/b-tmp\"" --se-socket "$work/se.sock"
b_daemon=$daemon_pid
start_node a "$cpu_a" "engine_channel: true
engine_uplink { socket { address: \"127.0.0.1\" port: $port_b } }
scan_engine_adaptor_path: \"$work/a.sock\"
trusted_group: \"$group\"
temp_dir: \"$work/a-tmp\""
a_daemon=$daemon_pid

# --- memory per running scan ----------------------------------------------------------------
# VmRSS with 8 and with 64 scans running (the engine holds each after its first chunk); the
# difference over 56 leaves out what the first scans set up once (channel, link, buffers).
head -c $((1 << 20)) /dev/urandom > "$work/files/held"
held() {  # count: waits until the engine holds that many scans in all
    for _ in $(seq 200); do
        [ "$(grep -c '"hanging"' "$work/hold.jsonl" 2>/dev/null || true)" -ge "$1" ] && break
        sleep 0.1
    done
    sleep 0.5
}
hold() {  # count; sets holder (the client process)
    $load hold "$work/a.sock" "$1" "$work/files/held" > "$work/hold-$1.out" &
    holder=$!
    pids+=($holder)
}
: > "$work/results"
hold 8; first=$holder
held 8
a_8=$(rss_of "$a_daemon"); b_8=$(rss_of "$b_daemon")
hold 56; second=$holder
held 64
a_64=$(rss_of "$a_daemon"); b_64=$(rss_of "$b_daemon")
echo "rss $a_8 $a_64 $b_8 $b_64 $(grep -c '"hanging"' "$work/hold.jsonl" || true)" >> "$work/results"
kill "$first" "$second"; wait "$first" "$second" || true
kill "$engine_pid"; wait "$engine_pid" 2>/dev/null || true
start_engine

# --- one big file ---------------------------------------------------------------------------
head -c $((mib << 20)) /dev/urandom > "$work/files/big"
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
Ciphers aes128-ctr
MACs hmac-sha1
CONFIG
taskset -c "$cpu_sshd" "$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
pids+=($sshd_pid)
sleep 0.3
# `ssh B cat FILE` with the ssh client on a core of its own, its output read by this reader
# (on another core) that drops it and prints its data phase; then the ssh client's CPU seconds.
cat > "$work/ssh_cat.py" <<'PY'
import resource, subprocess, sys, time
port, key, path, ssh_cpu = sys.argv[1:]
ssh = subprocess.Popen(["taskset", "-c", ssh_cpu, "ssh", "-F", "/dev/null", "-p", port, "-l", "root", "-i", key, "-o", "IdentitiesOnly=yes",
                        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "LogLevel=ERROR", "-c", "aes128-ctr", "-m", "hmac-sha1", "127.0.0.1", "cat " + path],
                       stdout=subprocess.PIPE)
out = ssh.stdout
out.read(1)
t = time.monotonic()
while out.read1(1 << 20):
    pass
elapsed = time.monotonic() - t
ssh.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(elapsed, usage.ru_utime + usage.ru_stime)
PY
for round in $(seq "$rounds"); do
    a0=$(cpu_of "$a_daemon"); b0=$(cpu_of "$b_daemon"); e0=$(cpu_of "$engine_pid")
    read -r bytes scan_seconds client_cpu < <($load one "$work/a.sock" "$work/files/big" "$work/files/held")
    a1=$(cpu_of "$a_daemon"); b1=$(cpu_of "$b_daemon"); e1=$(cpu_of "$engine_pid")
    echo "scan $bytes $scan_seconds $client_cpu $(minus "$a1" "$a0") $(minus "$b1" "$b0") $(minus "$e1" "$e0")" >> "$work/results"
    s0=$(cpu_of "$sshd_pid")
    read -r ssh_seconds ssh_cpu < <(on "$cpu_reader" /usr/bin/python3 "$work/ssh_cat.py" "$sshd_port" "$work/user" \
        "$work/files/big" "$cpu_ssh")
    sleep 0.2  # let sshd reap its session processes
    s1=$(cpu_of "$sshd_pid")
    echo "openssh $bytes $ssh_seconds $ssh_cpu $(minus "$s1" "$s0") 0 0" >> "$work/results"
done
# System calls of one more scan (A and B) and of one more `ssh B cat` (sshd with its session).
perf stat -e 'raw_syscalls:sys_enter,syscalls:sys_enter_*' -x, -o "$work/syscalls-a.txt" -p "$a_daemon" &
stat_a=$!
perf stat -e 'raw_syscalls:sys_enter,syscalls:sys_enter_*' -x, -o "$work/syscalls-b.txt" -p "$b_daemon" &
stat_b=$!
sleep 0.5
$load one "$work/a.sock" "$work/files/big" "$work/files/held" > /dev/null
kill -INT "$stat_a" "$stat_b"; wait "$stat_a" "$stat_b" || true
strace -c -f -q -o "$work/syscalls-sshd.txt" -p "$sshd_pid" &
strace_pid=$!
sleep 0.5
on "$cpu_reader" /usr/bin/python3 "$work/ssh_cat.py" "$sshd_port" "$work/user" "$work/files/big" "$cpu_ssh" > /dev/null
sleep 0.5
kill -INT "$strace_pid"; wait "$strace_pid" || true
{
    echo "syscalls $(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' "$work/syscalls-a.txt") \
$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' "$work/syscalls-b.txt") \
$(awk '$NF == "total" {print $4}' "$work/syscalls-sshd.txt")"
} >> "$work/results"
if [ -n "${PERF:-}" ]; then
    perf record -g -o "$work/perf-a.data" -p "$a_daemon" 2> /dev/null &
    perf_a=$!
    perf record -g -o "$work/perf-b.data" -p "$b_daemon" 2> /dev/null &
    perf_b=$!
    sleep 0.5
    $load one "$work/a.sock" "$work/files/big" "$work/files/held" > /dev/null
    kill -INT "$perf_a" "$perf_b"; wait "$perf_a" "$perf_b" || true
    for n in a b; do
        perf report -i "$work/perf-$n.data" --no-children --sort dso,sym --percent-limit 1.5 --stdio 2>/dev/null \
            | grep -E '^ +[0-9.]+%' | cut -c1-160 > "$work/perf-$n.txt" || true
    done
fi
rm -f "$work/files/big"

# --- many small files -----------------------------------------------------------------------
for n in $(seq 64); do head -c 4096 /dev/urandom > "$work/files/small-$n"; done
for clients in 1 8 64; do
    a0=$(cpu_of "$a_daemon"); b0=$(cpu_of "$b_daemon"); e0=$(cpu_of "$engine_pid")
    read -r scans load_seconds client_cpu < <($load many "$work/a.sock" "$clients" "$seconds" "$work"/files/small-*)
    a1=$(cpu_of "$a_daemon"); b1=$(cpu_of "$b_daemon"); e1=$(cpu_of "$engine_pid")
    echo "small$clients $scans $load_seconds $client_cpu $(minus "$a1" "$a0") $(minus "$b1" "$b0") $(minus "$e1" "$e0")" >> "$work/results"
done

/usr/bin/python3 - "$work" "$mib" "$rounds" <<'PY'
import statistics, sys
work, mib, rounds = sys.argv[1:]
rows = {}
for line in open(work + '/results'):
    who, *values = line.split()
    rows.setdefault(who, []).append([float(v) for v in values])


def spread(values, form='{:.1f}'):
    values = sorted(values)
    return ' / '.join(form.format(v) for v in (values[0], statistics.median(values), values[-1]))


print(f"{mib} MiB file scanned on A through the adaptor on B's engine (stand-in reading whole files), beside "
      f"`ssh B cat file > /dev/null`; min / median / max of {rounds} rounds, data phase only")
mb = rows['scan'][0][0] / 1e6
rates = {who: [mb / r[1] for r in rows[who]] for who in ('scan', 'openssh')}
for who, label in (('scan', 'scan MB/s'), ('openssh', 'ssh cat MB/s')):
    print(f"  {label:22} {spread(rates[who])}")
print(f"  {'ratio scan / ssh cat':22} {spread([s / o for s, o in zip(rates['scan'], rates['openssh'])], '{:.2f}')}"
      " (round by round)")
print("  CPU ms per MB:")
for who, index, label in (('scan', 3, 'A (velto-tarnd)'), ('scan', 4, 'B (velto-tarnd)'),
                          ('scan', 5, 'engine stand-in'), ('scan', 2, 'scan client'),
                          ('openssh', 3, 'sshd with cat'), ('openssh', 2, 'ssh client')):
    print(f"    {label:20} {spread([r[index] / mb * 1000 for r in rows[who]], '{:.2f}')}")
if 'syscalls' in rows:
    a, b, sshd = (rows['syscalls'][0] + [0, 0, 0])[:3]
    big = int(mib) * 1048576 / 1e6
    print(f"  system calls per MB: A {a / big:.0f}, B {b / big:.0f}, sshd with cat {sshd / big:.0f}")
    for n in ('a', 'b'):
        calls = []
        for line in open(f'{work}/syscalls-{n}.txt'):
            fields = line.strip().split(',')
            if len(fields) > 2 and fields[2].startswith('syscalls:sys_enter_') and fields[0].isdigit():
                calls.append((int(fields[0]), fields[2][len('syscalls:sys_enter_'):]))
        calls.sort(reverse=True)
        print(f"    {n.upper()}: " + ", ".join(f"{name} {count / big:.0f}" for count, name in calls[:6] if count))
print()
print(f"{'4 KiB files':12} {'scans/s':>8} {'A ms/scan':>10} {'B ms/scan':>10} {'engine ms/scan':>15}")
for clients in (1, 8, 64):
    scans, seconds, _, a, b, e = rows[f'small{clients}'][0]
    print(f"{clients:>3} clients  {scans / seconds:8.1f} {a / scans * 1000:10.3f} {b / scans * 1000:10.3f} "
          f"{e / scans * 1000:15.3f}")
a_8, a_64, b_8, b_64, hanging = rows['rss'][0]
print()
print(f"VmRSS with 8 -> 64 running scans of 1 MiB files ({hanging:.0f} held by the engine): "
      f"A {a_8:.0f} -> {a_64:.0f} KiB ({(a_64 - a_8) / 56:.1f} KiB/scan), "
      f"B {b_8:.0f} -> {b_64:.0f} KiB ({(b_64 - b_8) / 56:.1f} KiB/scan)")
for n in ('a', 'b'):
    try:
        lines = open(f'{work}/perf-{n}.txt').read().splitlines()
    except OSError:
        continue
    print(f"\nperf, node {n.upper()} (self time, >= 1.5%):")
    print('\n'.join(lines[:45]))
PY
