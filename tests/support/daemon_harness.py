"""What the script tests share: the tree's places, the daemon and the echo test node
(tarnd-echo-node, velto-tarnd with the test-only echo channel) started under the BrannD
stand-in, free ports, RSA keys, the settings of a listening node, a local client of the echo
channel, and the independent computation of node identifiers.

ctest puts this folder on PYTHONPATH and names the build in TARND_BUILD_DIR; by hand:
    TARND_BUILD_DIR=build-test TARND_SOURCE_DIR=. TARND_BIN=build-test/velto-tarnd \\
    PYTHONPATH=tests/support /usr/bin/python3 tests/<area>/<name>_test.py

    import daemon_harness as harness

    class my_test(harness.daemon_test_case):
        def test_ready(self):
            daemon = self.start_daemon('url_channel: true\\n')
            harness.wait_ready(daemon)
            harness.stop(daemon)          # SIGTERM, then checks the status 107
"""

import os
import random
import signal
import socket
import struct
import subprocess
import shutil
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.environ['TARND_BUILD_DIR']
SOURCE_DIR = os.environ.get('TARND_SOURCE_DIR', os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
BIN = os.environ.get('TARND_BIN', os.path.join(BUILD_DIR, 'velto-tarnd'))
PYTHON3 = os.environ.get('PYTHON3', '/usr/bin/python3')
STANDIN_DIR = os.path.join(BUILD_DIR, 'tools', 'brannd-standin')
ECHO_NODE = os.path.join(BUILD_DIR, 'tools', 'echo-node', 'tarnd-echo-node')

sys.path.insert(0, STANDIN_DIR)
import brannd_standin as bs  # noqa: E402

ToBrannd = bs.ToBrannd
ToDaemon = bs.ToDaemon

# The debug log on standard error, where the stand-in keeps every line in `lines`.
STDERR_LOG = 'log_level: LOG_LEVEL_DEBUG\nactual_log { type: STDERR }\n'
READY = r'^Notice: TarnD \S+: Ready for service$'
NODE_ID = r'^Info: Node ID: ([0-9A-F]{8})$'
ECHO_TYPE = 'echo@tarnd.example'
ECHO_READY = r'Echo channel: accepting local clients at '
# The status of a daemon ended by SIGTERM or SIGINT.
TERMINATED = 107


def tool(name, program=None):
    """The path of a program built in tools/<name>/ (named `name` unless told)."""
    return os.path.join(BUILD_DIR, 'tools', name, program or name)


def clean_env(extra=None):
    """This process's environment without the supervisor's variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in ('COM_VELTO_MONITOR', 'COM_VELTO_ADD_LOG_PIPE')}
    env.update(extra or {})
    return env


def ephemeral_ports():
    """The kernel's range of ports for outgoing connections, (low, high)."""
    with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
        low, high = f.read().split()
    return int(low), int(high)


def free_port(host='127.0.0.1', kind=socket.SOCK_STREAM):
    """A port of `host` nobody uses (just released); UDP with kind=socket.SOCK_DGRAM. It lies
    below the range of ephemeral ports, so no outgoing connection of a test running beside
    this one can take it before the daemon binds it."""
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    below = ephemeral_ports()[0]
    while True:
        port = random.randrange(max(1024, below - 16384), below)
        with socket.socket(family, kind) as probe:
            try:
                probe.bind((host, port))
            except OSError:
                continue
            return port


def free_udp_port():
    """A UDP port free on every address (for a discovery responder)."""
    return free_port('::', socket.SOCK_DGRAM)


def make_rsa_key(path, bits=2048):
    subprocess.run(['openssl', 'genrsa', '-out', path, str(bits)], check=True, capture_output=True)
    return path


def listen_config(work, name, port):
    """The settings of a node listening on 127.0.0.1:port: its own RSA key <work>/<name>.pem
    and a free discovery responder port."""
    key = make_rsa_key(os.path.join(work, name + '.pem'))
    return ('listen_address { socket { address: "127.0.0.1" port: %d } }\nrsa_key_path: "%s"\n'
            'discovery_responder_port: %d\n' % (port, key, free_port(kind=socket.SOCK_DGRAM)))


def start_daemon(config_text, work, name='tarnd', revision=1, debug_log=True, program=None, env=None, prefix=(),
                 **settings):
    """velto-tarnd (or `program`) under the stand-in, its configuration <work>/<name>.conf at
    `revision` (None: the file is read anew and its revision counted on every request, see
    bs.ConfigFile; the path is kept in `config_path`): the debug log on standard error (unless debug_log=False), then `config_text`.
    `env` adds to the clean environment; `prefix` goes in front of the program (for instance
    ['ip', 'netns', 'exec', ns]); `settings` go to the stand-in (answer_config, log_pipe, ...)."""
    path = os.path.join(work, name + '.conf')
    with open(path, 'w', encoding='utf-8') as f:
        f.write((STDERR_LOG if debug_log else '') + config_text)
    daemon = bs.Standin(list(prefix) + [program or BIN], bs.ConfigFile(path, revision), env=clean_env(env), **settings)
    daemon.config_path = path
    return daemon


def start_echo_node(work, name, config_text, uplink='', version='1.0', prefix=()):
    """An echo node with its debug log on standard error; its echo channel is served at
    `version` with `uplink` as its uplink, and its local clients connect to `echo_socket`,
    <work>/<name>.echo."""
    socket_path = os.path.join(work, name + '.echo')
    node = start_daemon(config_text, work, name, program=ECHO_NODE, prefix=prefix,
                        env={'TARND_ECHO_SOCKET': socket_path, 'TARND_ECHO_VERSION': version,
                             'TARND_ECHO_UPLINK': uplink})
    node.echo_socket = socket_path
    return node


def wait_ready(daemon, timeout=5.0):
    """Waits for the daemon's "Ready for service" line."""
    return daemon.wait_line(READY, timeout=timeout)


def wait_for(condition, timeout=10.0):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError('condition not met within %.1f s' % timeout)


def stop(daemon, signum=signal.SIGTERM, status=TERMINATED, timeout=10.0):
    """Ends the daemon with the signal and checks its exit status; returns its lines."""
    daemon.send_signal(signum)
    got = daemon.wait_exit(timeout)
    if got != status:
        raise AssertionError('exit status %d, expected %d; last lines: %r' % (got, status, daemon.lines[-20:]))
    return daemon.lines


class daemon_test_case(unittest.TestCase):
    """A test case with a fresh work folder (`work`) and the daemons it started, which are
    killed if still running and removed with the folder at the end."""

    work_prefix = 'tarnd-test-'

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix=self.work_prefix)
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            if daemon.process.poll() is None:
                daemon.process.send_signal(signal.SIGCONT)
            daemon.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_daemon(self, config_text, name='tarnd', **settings):
        daemon = start_daemon(config_text, self.work, name, **settings)
        self.daemons.append(daemon)
        return daemon

    def start_echo_node(self, name, config_text, **settings):
        node = start_echo_node(self.work, name, config_text, **settings)
        self.daemons.append(node)
        return node


class echo_client:
    """One local client of a node's echo channel: one request, then its answer, in the
    length-prefixed framing written here."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout * bs.DEADLINE_SCALE)
        self.sock.connect(path)

    def close(self):
        self.sock.close()

    def ask(self, text, timeout=None):
        if timeout is not None:
            self.sock.settimeout(timeout * bs.DEADLINE_SCALE)
        payload = text.encode()
        self.sock.sendall(struct.pack('<I', len(payload)) + payload)
        (size,) = struct.unpack('<I', self._read(4))
        return self._read(size).decode()

    def _read(self, size):
        data = b''
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError('the echo channel closed the socket')
            data += chunk
        return data


# --- node identifiers, computed independently of the daemon --------------------------------

_MULTIPLIER = 0xC6A4A7935BD1E995
_MASK = (1 << 64) - 1
_SEED = 0xC70F6907


def _shift_mix(value):
    return value ^ (value >> 47)


def hash64(data):
    h = (_SEED ^ (len(data) * _MULTIPLIER)) & _MASK
    whole = len(data) // 8
    for i in range(whole):
        word = int.from_bytes(data[8 * i:8 * i + 8], 'little')
        h = ((h ^ ((_shift_mix((word * _MULTIPLIER) & _MASK) * _MULTIPLIER) & _MASK)) * _MULTIPLIER) & _MASK
    tail = data[8 * whole:]
    if tail:
        h = ((h ^ int.from_bytes(tail, 'little')) * _MULTIPLIER) & _MASK
    return _shift_mix((_shift_mix(h) * _MULTIPLIER) & _MASK)


def node_id(data):
    return '%08X' % (hash64(data) & 0xFFFFFFFF)


def minimal_bytes(number):
    return number.to_bytes((number.bit_length() + 7) // 8, 'big')
