#!/usr/bin/env bash
# Measures packet encrypt+MAC and decrypt+verify with hmac-sha1 for each cipher and compares them
# with what `openssl speed` gives for the cipher and for HMAC-SHA1 in the same run, on one CPU:
# the bound is 1 / (1/cipher + 1/mac).
# Usage: tools/ssh-crypto-bench/run.sh [build dir] [cpu]
set -euo pipefail
build=${1:-build}
cpu=${2:-2}
bench="$build/tools/ssh-crypto-bench/ssh-crypto-bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

speed() {  # algorithm options, bytes
    taskset -c "$cpu" openssl speed -mr -seconds 3 -bytes "$2" $1 2>/dev/null | awk -F: '/^\+F:/ {print $4}'
}
for bytes in 16384 32768; do
    for c in aes-128-ctr aes-192-ctr aes-256-ctr des-ede3-cbc; do
        echo "$c $bytes $(speed "-evp $c" $bytes)" >> "$out/speed"
    done
    echo "hmac-sha1 $bytes $(speed "-hmac sha1" $bytes)" >> "$out/speed"
done
taskset -c "$cpu" "$bench" --benchmark_min_time=2 --benchmark_format=json > "$out/bench.json"

/usr/bin/python3 - "$out/speed" "$out/bench.json" <<'PY'
import json, sys
speed = {}
for line in open(sys.argv[1]):
    name, size, rate = line.split()
    speed[(name, int(size))] = float(rate)
evp = {'aes128-ctr': 'aes-128-ctr', 'aes192-ctr': 'aes-192-ctr', 'aes256-ctr': 'aes-256-ctr', '3des-cbc': 'des-ede3-cbc'}
print(f"{'benchmark':34} {'MB/s':>9} {'cipher MB/s':>12} {'hmac MB/s':>10} {'bound MB/s':>11} {'ratio':>6}")
for b in json.load(open(sys.argv[2]))['benchmarks']:
    kind, rest = b['name'].split('/', 1)
    cipher, size = rest.split('/')
    size = int(size)
    c, m = speed[(evp[cipher], size)], speed[('hmac-sha1', size)]
    bound = 1 / (1 / c + 1 / m)
    rate = b['bytes_per_second']
    print(f"{b['name']:34} {rate/1e6:9.1f} {c/1e6:12.1f} {m/1e6:10.1f} {bound/1e6:11.1f} {rate/bound:6.2f}")
PY
