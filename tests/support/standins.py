"""The network-check, URL-checker and scanning-engine stand-ins run as processes of their own, with every
line they print kept for the test to wait on.

    with standins.ncheck(path, '--reply', 'report,report') as checker:
        ...
        checker.wait_line(r'^1 <-- RESET job_id: 0$')

Each stand-in prints "listening PATH" (or "refusing PATH") once its socket is bound; the
constructors return only after that line. The lines' forms are described in the stand-ins'
own files (tools/ncheck-standin, tools/urlcheck-standin).
"""

import os
import re
import signal
import socket
import struct
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get('TARND_BUILD_DIR', os.path.join(HERE, '..', '..', 'build'))
PYTHON3 = os.environ.get('PYTHON3', '/usr/bin/python3')

NCHECK_STANDIN = os.path.join(BUILD_DIR, 'tools', 'ncheck-standin', 'ncheck_standin.py')
URLCHECK_STANDIN = os.path.join(BUILD_DIR, 'tools', 'urlcheck-standin', 'urlcheck_standin.py')
SCAN_ENGINE_STANDIN = os.path.join(BUILD_DIR, 'tools', 'scan-engine-standin', 'scan_engine_standin.py')
# A wait for a line ends as soon as the line is there; its deadline is stretched by this factor
# (as the BrannD stand-in's are) so that a loaded machine makes a slow line a wait, not a failure.
DEADLINE_SCALE = 6


class Peer:
    """The client's end of one connection to a stand-in, with framing of its own (a 4-byte
    little-endian length, then the payload); `receive` parses what comes as `server_type`."""

    def __init__(self, path, server_type):
        self.server_type = server_type
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5 * DEADLINE_SCALE)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise

    def send(self, *messages):
        for message in messages:
            payload = message if isinstance(message, bytes) else message.SerializeToString()
            self.sock.sendall(struct.pack('<I', len(payload)) + payload)

    def receive_bytes(self):
        header = self.sock.recv(4, socket.MSG_WAITALL)
        if not header:
            return None
        (size,) = struct.unpack('<I', header)
        return self.sock.recv(size, socket.MSG_WAITALL)

    def receive(self):
        payload = self.receive_bytes()
        if payload is None:
            return None
        message = self.server_type()
        message.ParseFromString(payload)
        return message

    def close(self):
        self.sock.close()


class RecordedProcess:
    """A program whose standard output and error lines are kept in `lines`, in order."""

    def __init__(self, argv, ready=None, timeout=5.0):
        self.argv = list(argv)
        self.lines = []
        self.condition = threading.Condition()
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        if ready is not None:
            try:
                self.wait_line(ready, timeout)
            except Exception:
                self.stop()
                raise

    def _collect(self):
        for raw in self.process.stdout:
            with self.condition:
                self.lines.append(raw.decode('utf-8', 'replace').rstrip('\n'))
                self.condition.notify_all()
        self.process.stdout.close()
        with self.condition:
            self.condition.notify_all()

    def matching(self, pattern):
        """The matches of the regular expression among the lines so far, in order."""
        regex = re.compile(pattern)
        with self.condition:
            return [m for m in map(regex.search, self.lines) if m]

    def wait_line(self, pattern, timeout=5.0, count=1):
        """Waits until `count` lines match the regular expression; returns the last match."""
        regex = re.compile(pattern)
        timeout *= DEADLINE_SCALE

        def found():
            matches = [m for m in map(regex.search, self.lines) if m]
            return matches[count - 1] if len(matches) >= count else None
        with self.condition:
            if not self.condition.wait_for(lambda: found() is not None or self.process.poll() is not None,
                                           timeout) or found() is None:
                raise TimeoutError('no line #%d matching %r within %.1f s (%s); lines:\n%s'
                                   % (count, pattern, timeout,
                                      'running' if self.process.poll() is None else 'ended',
                                      '\n'.join(self.lines)))
            return found()

    def send_signal(self, signum):
        self.process.send_signal(signum)

    def stop(self, timeout=5.0):
        """Ends the program (SIGTERM, then SIGKILL) and returns its status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def ncheck(socket_path, *switches, **kwargs):
    """The network-check daemon's stand-in on the socket path, with its command's switches."""
    return RecordedProcess([PYTHON3, NCHECK_STANDIN, '--socket', socket_path, *switches],
                           ready=r'^(listening|refusing) ', **kwargs)


def urlcheck(socket_path, *switches, **kwargs):
    """The URL checker's stand-in on the socket path, with its command's switches."""
    return RecordedProcess([PYTHON3, URLCHECK_STANDIN, '--socket', socket_path, *switches],
                           ready=r'^(listening|refusing) ', **kwargs)


def scan_engine(socket_path, record_path, *switches):
    """The local scanning engine's stand-in on the socket path, keeping its record at
    `record_path` (see tools/scan-engine-standin)."""
    return RecordedProcess([PYTHON3, SCAN_ENGINE_STANDIN, '--socket', socket_path, '--record', record_path,
                            *switches], ready=r'^listening on ')
