"""Helpers of the script tests of the channel providers: tarnd-echo-node (velto-tarnd with the
test-only echo channel, tools/echo-node) under the BrannD stand-in, and a local client of its
echo channel speaking the length-prefixed framing itself."""

import os
import socket
import struct
import subprocess
import sys

BUILD_DIR = os.environ['TARND_BUILD_DIR']
ECHO_NODE = os.path.join(BUILD_DIR, 'tools', 'echo-node', 'tarnd-echo-node')
sys.path.insert(0, os.path.join(BUILD_DIR, 'tools', 'brannd-standin'))

import brannd_standin as bs  # noqa: E402

ECHO_TYPE = 'echo@tarnd.example'


def make_rsa_key(path):
    subprocess.run(['openssl', 'genrsa', '-out', path, '2048'], check=True, capture_output=True)
    return path


def start_echo_node(work, name, config_text, uplink='', version='1.0', prefix=()):
    """An echo node with its debug log on standard error; `prefix` goes in front of the program
    (for instance ['ip', 'netns', 'exec', ns]). Its echo socket is <work>/<name>.echo."""
    path = os.path.join(work, name + '.conf')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('log_level: LOG_LEVEL_DEBUG\nactual_log { type: STDERR }\n' + config_text)
    env = {k: v for k, v in os.environ.items() if k not in ('COM_VELTO_MONITOR', 'COM_VELTO_ADD_LOG_PIPE')}
    env.update({'TARND_ECHO_SOCKET': os.path.join(work, name + '.echo'), 'TARND_ECHO_VERSION': version,
                'TARND_ECHO_UPLINK': uplink})
    node = bs.Standin(list(prefix) + [ECHO_NODE], bs.ConfigFile(path, 1), env=env)
    node.echo_socket = env['TARND_ECHO_SOCKET']
    return node


class echo_client:
    """One local client of a node's echo channel: one request, then its answer."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)

    def close(self):
        self.sock.close()

    def ask(self, text, timeout=None):
        if timeout is not None:
            self.sock.settimeout(timeout)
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
