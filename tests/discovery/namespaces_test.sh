#!/usr/bin/env bash
# Discovery across hosts: three network namespaces of this test, joined by a bridge in a
# fourth, each running a responder for a listener on [::]:4040 (UDP port 9999). Each one's
# discovery client must find the other two, by IPv4 broadcast and by IPv6 multicast, and
# never itself. Addresses come from the documentation ranges 192.0.2.0/24 and 2001:db8::/32.
set -euo pipefail

probe=$TARND_BUILD_DIR/tools/discovery-probe/discovery-probe
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "skipped: network namespaces need root and the ip command"
  exit 77
fi

tag=tndisc$$
bridge=$tag-br
nodes=("$tag-n1" "$tag-n2" "$tag-n3")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$bridge" "${nodes[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$bridge" 2>/dev/null; then
  echo "skipped: network namespaces cannot be made here"
  exit 77
fi
ip -n "$bridge" link add br0 type bridge
ip -n "$bridge" link set br0 up
for i in 1 2 3; do
  ns=${nodes[$((i - 1))]}
  ip netns add "$ns"
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  ip -n "$ns" link set lo up
  ip link add "v$i" netns "$bridge" type veth peer name eth0 netns "$ns"
  ip -n "$bridge" link set "v$i" master br0 up
  ip -n "$ns" addr add "192.0.2.1$i/24" dev eth0
  ip -n "$ns" addr add "2001:db8::$i/64" dev eth0 nodad
  ip -n "$ns" link set eth0 up
done

# Link-local addresses come with the link; wait until they can be used.
link_local() { ip -n "$1" -6 -o addr show dev eth0 scope link | awk '{ sub("/.*", "", $4); print $4 }'; }
for ns in "${nodes[@]}"; do
  for _ in $(seq 50); do
    if [ -n "$(link_local "$ns")" ] && [ -z "$(ip -n "$ns" -6 addr show dev eth0 tentative)" ]; then break; fi
    sleep 0.1
  done
done

for ns in "${nodes[@]}"; do
  ip netns exec "$ns" "$probe" respond 9999 :: 4040 > "$work/$ns.responder" &
  pids+=($!)
done
for ns in "${nodes[@]}"; do
  for _ in $(seq 50); do [ -s "$work/$ns.responder" ] && break; sleep 0.1; done
  grep -qx 'listening at \[::\]:9999' "$work/$ns.responder"
done

finders=()
for ns in "${nodes[@]}"; do
  ip netns exec "$ns" "$probe" discover 9999 3 :: 4040 > "$work/$ns.found" &
  finders+=($!)
done
for pid in "${finders[@]}"; do wait "$pid"; done

status=0
for i in 1 2 3; do
  ns=${nodes[$((i - 1))]}
  echo "== node $i found:"; cat "$work/$ns.found"
  for j in 1 2 3; do
    other=${nodes[$((j - 1))]}
    ll=$(link_local "$other")
    if [ "$i" -eq "$j" ]; then
      for own in "192.0.2.1$i:4040" "[$ll%eth0]:4040" "[2001:db8::$i]:4040" "127.0.0.1:4040" "[::1]:4040"; do
        if grep -qxF "$own" "$work/$ns.found"; then echo "FAIL: node $i found itself at $own"; status=1; fi
      done
    else
      for expected in "192.0.2.1$j:4040" "[$ll%eth0]:4040"; do
        if ! grep -qxF "$expected" "$work/$ns.found"; then echo "FAIL: node $i did not find $expected"; status=1; fi
      done
    fi
  done
  if [ "$(wc -l < "$work/$ns.found")" -ne 4 ]; then echo "FAIL: node $i found other endpoints too"; status=1; fi
done
exit $status
