# Shared by the interop tests: a private work directory, free ports, the probe, host keys
# and clean-up of every daemon a test starts (by its process id).
set -euo pipefail

probe="${TARND_BUILD_DIR:?}/tools/ssh-probe/ssh-probe"
work=$(mktemp -d /tmp/ssh-interop.XXXXXX)
started_pids=()

cleanup() {
    for pid in "${started_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

skip_unless() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
            echo "skipped: $tool is not installed"
            exit 77
        fi
    done
}

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    local port=$1
    for _ in $(seq 100); do
        if /usr/bin/python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1', $port)))"; then
            return 0
        fi
        sleep 0.05
    done
    echo "nothing listens on port $port" >&2
    return 1
}

# Waits until a file holds a line matching a pattern (a probe server announcing its port).
wait_for_line() {
    local file=$1 pattern=$2
    for _ in $(seq 100); do
        if grep -q "$pattern" "$file" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "no line '$pattern' in $file" >&2
    return 1
}

# PEM host keys as both OpenSSH and the probe read them.
make_host_keys() {
    ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/rsa_host"
    ssh-keygen -q -t dsa -m PEM -N '' -f "$work/dsa_host"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A private sshd on 127.0.0.1 that lets the current user in with the RSA key $work/user_rsa
# (made here), with the given key exchanges, ciphers and further configuration lines; sets
# $port and logs to $work/sshd.log.
start_private_sshd() {
    local kex=$1 ciphers=$2 extra=${3:-}
    local sshd
    sshd=$(command -v sshd || echo /usr/sbin/sshd)
    ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$work/user_rsa"
    cp "$work/user_rsa.pub" "$work/authorized_keys"
    port=$(free_port)
    mkdir -p /run/sshd
    cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $work/rsa_host
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AuthorizedKeysFile $work/authorized_keys
StrictModes no
KexAlgorithms $kex
HostKeyAlgorithms ssh-rsa
PubkeyAcceptedAlgorithms ssh-rsa
Ciphers $ciphers
MACs hmac-sha1
LogLevel DEBUG1
$extra
CONFIG
    "$sshd" -t -f "$work/sshd_config"
    "$sshd" -D -f "$work/sshd_config" -E "$work/sshd.log" &
    started_pids+=($!)
    wait_for_port "$port"
}
