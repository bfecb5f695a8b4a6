#!/usr/bin/env bash
# The URL channel benchmark, on loopback: node A's URL uplink is node B, both velto-tarnd under
# the BrannD stand-in; B answers with the URL checker stand-in. url-bench checks one URL with two
# addresses, in the same run, straight at the stand-in (direct) and at A's URL-check adaptor
# (uplink: A's adaptor -> A's uplink -> SSH link -> B's serving side -> B's client of the
# stand-in), with 1, 16 and 256 checks outstanding. Then, with perf (when present), where A and
# B spend their CPU on the uplink path at 256 outstanding, and the system calls they make per
# check. Runs as root (perf). Not a test; on a busy machine, run it under `nice -n -10` so that
# the five processes of the uplink path are not kept waiting for a core more than the two of
# the direct path.
# Usage: tools/url-bench/run.sh [build dir] [checks] [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
checks=${2:-20000}
rounds=${3:-3}
bin="$build/velto-tarnd"
bench="$build/tools/url-bench/url-bench"
standin="$build/tools/brannd-standin/brannd_standin.py"
checker="$build/tools/urlcheck-standin/urlcheck_standin.py"
work=$(mktemp -d /tmp/url-bench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
free_port() {  # STREAM or DGRAM
    /usr/bin/python3 -c "import socket, sys
s = socket.socket(socket.AF_INET, getattr(socket, 'SOCK_' + sys.argv[1]))
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1])" "$1"
}
group=$(id -gn)
port_b=$(free_port STREAM)
openssl genrsa -out "$work/b.pem" 2048 2>/dev/null

node_conf() {  # name [extra]
    cat > "$work/$1.conf" <<CONF
log_level: LOG_LEVEL_NOTICE
actual_log { type: STDERR }
url_channel: true
url_check_adaptor_path: "$work/$1-url.sock"
trusted_group: "$group"
${2:-}
CONF
}
node_conf b "listen_address { socket { address: \"127.0.0.1\" port: $port_b } }
rsa_key_path: \"$work/b.pem\"
discovery_responder_port: $(free_port DGRAM)"
node_conf a "url_uplink { socket { address: \"127.0.0.1\" port: $port_b } }"

start_node() {  # name [stand-in options]; sets daemon_pid
    local name=$1
    shift
    /usr/bin/python3 "$standin" --config "$work/$name.conf" "$@" -- "$bin" > "$work/$name.log" 2>&1 &
    pids+=($!)
    local node_pid=$!
    for _ in $(seq 200); do
        grep -q 'UrlCheck adaptor: accepting local clients' "$work/$name.log" && break
        sleep 0.05
    done
    grep -q 'URL channel: enabled' "$work/$name.log" || { echo "node $name did not start" >&2; cat "$work/$name.log" >&2; exit 1; }
    daemon_pid=$(pgrep -P "$node_pid" -x velto-tarnd)
}

# Its line per message goes nowhere; it is the same on both paths.
/usr/bin/python3 "$checker" --socket "$work/checker.sock" > /dev/null 2>&1 &
checker_pid=$!
pids+=($checker_pid)
for _ in $(seq 200); do [ -S "$work/checker.sock" ] && break; sleep 0.05; done
start_node b --url-check-socket "$work/checker.sock"; b_daemon=$daemon_pid
start_node a; a_daemon=$daemon_pid

echo "URL checks of http://adult.example/page with 192.0.2.1 and 2001:db8::1, one client (the daemon's"
echo "URL-checker client); direct: to the stand-in; uplink: to A's adaptor, A -> B -> the same stand-in."
echo "Data phase only; latency from check_url to its callback; CPU per check: client = url-bench"
echo "(client, loop, framing), standin = the Python stand-in (parse, table, answer, its line per message),"
echo "A and B = each velto-tarnd (all threads)."
"$bench" "$checks" "$rounds" "path:direct=$work/checker.sock" "path:uplink=$work/a-url.sock" \
    "cpu:standin=$checker_pid" "cpu:A=$a_daemon" "cpu:B=$b_daemon"

if command -v perf > /dev/null; then
    perf_pids=()
    for who in a b; do
        pid=$([ "$who" = a ] && echo "$a_daemon" || echo "$b_daemon")
        perf record -q -F 2999 -o "$work/perf-$who.data" -p "$pid" > /dev/null 2>&1 &
        perf_pids+=($!)
    done
    sleep 0.5
    "$bench" "$checks" 1 "path:uplink=$work/a-url.sock" out:256 > /dev/null
    for pid in "${perf_pids[@]}"; do kill -INT "$pid"; wait "$pid" || true; done
    # Counted in a run of their own: the tracepoints would show in the profile.
    perf_pids=()
    for who in a b; do
        pid=$([ "$who" = a ] && echo "$a_daemon" || echo "$b_daemon")
        perf stat -x, -o "$work/stat-$who.csv" -e raw_syscalls:sys_enter,context-switches \
            -e "$(printf 'syscalls:sys_enter_%s,' sendmsg recvmsg recvfrom sendto read readv writev epoll_wait epoll_ctl getpid \
                  timerfd_settime | sed 's/,$//')" -p "$pid" 2> /dev/null &
        perf_pids+=($!)
    done
    sleep 0.5
    "$bench" "$checks" 1 "path:uplink=$work/a-url.sock" out:256 > /dev/null
    for pid in "${perf_pids[@]}"; do kill -INT "$pid"; wait "$pid" || true; done
    echo
    # Each url-bench run makes its 512 warm-up checks, then `checks` at 256 outstanding.
    for who in a b; do
        awk -F, -v who="${who^^}" -v n=$((checks + 512)) '
            $3 == "raw_syscalls:sys_enter" {total = $1}
            $3 == "context-switches" {switches = $1}
            $3 ~ /^syscalls:sys_enter_/ {
                listed += $1
                if ($1 / n >= 0.01) {sub("syscalls:sys_enter_", "", $3); calls = calls sprintf(" %s %.2f", $3, $1 / n)}
            }
            END {printf "node %s per check: %.2f system calls (%s, others %.2f), %.2f context switches\n",
                        who, total / n, calls, (total - listed) / n, switches / n}' \
            "$work/stat-$who.csv"
    done
    report() {  # node, then perf report's options
        local who=$1
        shift
        perf report -q -i "$work/perf-$who.data" --stdio "$@" 2> /dev/null | grep -v '^$'
    }
    for who in a b; do
        echo
        echo "--- node ${who^^}, uplink path at 256 outstanding: its CPU by library (perf, self time) ---"
        report "$who" --sort dso | head -8
        echo "--- node ${who^^}: functions of 1 % and more ---"
        report "$who" --sort dso,sym --percent-limit 1 | cut -c1-160 | head -30
    done
fi
