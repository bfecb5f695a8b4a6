"""The file channel end to end under the BrannD stand-in, with the network-check stand-in as the
node's network-check daemon: a local client gets `detect` and `clean` for two files whose pieces
it serves itself, and `unknown` when the network-check daemon is away; a second node asks the
first for the same verdicts over a file channel; the service follows reloads of its switch,
its socket path (changed and emptied) and its uplink setting."""

import grp
import hashlib
import os
import re
import socket
import signal
import sys
import time
import unittest

import daemon_harness as harness
import standins

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'file-client'))
import file_client  # noqa: E402

OWN_GROUP = grp.getgrgid(os.getgid()).gr_name
EICAR = b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
FILE_NODE = harness.tool('file-node', 'tarnd-file-node')
PREFIX = 'Notice: FILE channel: '


def file_config(socket_path, uplink=None, channel=True):
    text = 'file_channel: %s\ntrusted_group: "%s"\n' % ('true' if channel else 'false', OWN_GROUP)
    if socket_path is not None:
        text += 'file_channel_socket_path: "%s"\n' % socket_path
    if uplink is not None:
        text += 'file_uplink { %s }\n' % uplink
    return text


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest()


class file_channel_test(harness.daemon_test_case):
    work_prefix = 'tarnd-file-'

    def setUp(self):
        super().setUp()
        self.checker = None
        self.infected = os.path.join(self.work, 'infected.bin')
        self.infected_data = b'\0' * 40000 + EICAR + b'\1' * 30000  # three pieces, the marker inside the second
        with open(self.infected, 'wb') as f:
            f.write(self.infected_data)
        self.plain = os.path.join(self.work, 'plain.bin')
        self.plain_data = os.urandom(70000)
        with open(self.plain, 'wb') as f:
            f.write(self.plain_data)
        self.empty = os.path.join(self.work, 'empty.bin')
        open(self.empty, 'wb').close()
        self.checker_path = os.path.join(self.work, 'ncheck.sock')

    def tearDown(self):
        if self.checker:
            self.checker.stop()
        super().tearDown()

    def start_checker(self, *switches):
        self.checker = standins.ncheck(self.checker_path, *switches)
        return self.checker

    def start_node(self, config_text, name='a', **settings):
        return self.start_daemon(config_text, name,
                                 socket_paths={harness.ToBrannd.GET_NCHECK_REQUEST: self.checker_path}, **settings)

    def judge(self, socket_path, *paths):
        client = file_client.FileClient(socket_path)
        try:
            return client.judge(list(paths)), client.pieces
        finally:
            client.close()

    def assert_pieces_streamed(self, jobs):
        """Per job of the stand-in: INIT, DATA_CHUNKs of at most 32,768 bytes, SCAN_REQUEST, RESET."""
        for job in jobs:
            self.checker.wait_line(r'^\d+ <-- RESET job_id: %d$' % job)
            lines = [m.group(1) for m in self.checker.matching(r'^\d+ <-- (\S+ job_id: %d\b.*)$' % job)]
            self.assertEqual(lines[0], 'INIT job_id: %d' % job)
            self.assertEqual(lines[-2:], ['SCAN_REQUEST job_id: %d scan_options { }' % job,
                                          'RESET job_id: %d' % job])
            sizes = []
            for line in lines[1:-2]:
                m = re.match(r'DATA_CHUNK job_id: %d (?:data: "(.*)"|data: <(\d+) bytes>)?$' % job, line)
                self.assertTrue(m, line)
                sizes.append(int(m.group(2)) if m.group(2) else len(m.group(1) or ''))
            self.assertTrue(sizes and all(size <= 32768 for size in sizes), sizes)

    def test_local_client_gets_detect_clean_and_unknown(self):
        self.start_checker()
        path = os.path.join(self.work, 'file.sock')
        node = self.start_node(file_config(path))
        node.wait_line(r'^Notice: FILE channel: enabled$')
        self.assertIn('Notice: FILE channel: accepting local clients at ' + path, node.lines)

        verdicts, pieces = self.judge(path, self.infected, self.plain, self.empty)
        self.assertEqual(verdicts, {self.infected: 'detect EICAR-Test-File', self.plain: 'clean',
                                    self.empty: 'clean'})
        # Pieces of 32,768 bytes in order, one request at a time per file; the empty file as one empty piece.
        by_file = {}
        for sha1, offset, size in pieces:
            by_file.setdefault(sha1, []).append((offset, size))
        self.assertEqual(by_file[hashlib.sha1(self.plain_data).digest()], [(0, 32768), (32768, 32768), (65536, 4464)])
        self.assertEqual(by_file[hashlib.sha1(b'').digest()], [(0, 0)])
        self.checker.wait_line(r'^1 <-- HELLO origin: 52 origin_pid: \d+ flow_control: false$')
        self.assert_pieces_streamed([0, 1, 2])
        node.wait_line(r'^Info: FILE channel local client 0: assist for file %s requested$'
                       % sha1_hex(self.infected_data))

        # The network-check daemon goes: unknown, and the log says why.
        self.checker.stop()
        self.checker = None
        verdicts, _ = self.judge(path, self.plain)
        self.assertEqual(verdicts, {self.plain: 'unknown'})
        node.wait_line(r'^Error: Netcheck: Cannot connect to %s: ' % re.escape(self.checker_path))

    def test_second_node_asks_over_a_file_channel(self):
        self.start_checker()
        port_a = harness.free_port()
        node_a = self.start_node(harness.listen_config(self.work, 'a', port_a) + file_config(None))
        node_a.wait_line(r'^Notice: FILE channel: enabled$')
        probe_path = os.path.join(self.work, 'probe.sock')
        b_text = file_config(None, 'socket { address: "127.0.0.1" port: %d }' % port_a)
        first_key = harness.make_rsa_key(os.path.join(self.work, 'b1.pem'))
        node_b = self.start_daemon(b_text + 'rsa_key_path: "%s"\n' % first_key, 'b', revision=None,
                                   program=FILE_NODE, env={'TARND_FILE_PROBE_SOCKET': probe_path})
        node_b.wait_message(harness.ToBrannd.MY_INFO_NOTIFICATION)  # every service has applied it
        node_b_id = node_b.wait_line(r'^Info: Node ID: ([0-9A-F]{8})$').group(1)

        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.settimeout(30)
        probe.connect(probe_path)
        reader = probe.makefile('r')
        probe.sendall(('%s\n%s\n' % (self.infected, self.plain)).encode())
        answers = sorted(reader.readline().rstrip('\n') for _ in range(2))
        self.assertEqual(answers, sorted(['%s: detect EICAR-Test-File' % self.infected, '%s: clean' % self.plain]))
        node_a.wait_line(r'^Info: FILE channel client %s 127\.0\.0\.1:\d+: started$' % node_b_id)
        self.assert_pieces_streamed([0, 1])

        # Without its network-check daemon node A answers unknown over the channel as well.
        self.checker.stop()
        self.checker = None
        probe.sendall(('%s\n' % self.plain).encode())
        self.assertEqual(reader.readline().rstrip('\n'), '%s: unknown' % self.plain)
        node_a.wait_line(r'^Error: Netcheck: Cannot connect to ')

        # New credentials on B: a new provider, quietly; the next file goes over a new channel.
        self.start_checker()
        second_key = harness.make_rsa_key(os.path.join(self.work, 'b2.pem'))
        self.assertEqual(self.reload(node_b, b_text + 'rsa_key_path: "%s"\n' % second_key), [])
        probe.sendall(('%s\n' % self.infected).encode())
        self.assertEqual(reader.readline().rstrip('\n'), '%s: detect EICAR-Test-File' % self.infected)
        self.assertEqual(node_b.lines.count('Debug: FILE channel uplink: channel created'), 2)
        probe.close()

    def reload(self, node, text):
        """Applies a new configuration and returns the file channel's notices it logged, without their prefix."""
        with open(node.config_path, 'w', encoding='utf-8') as f:
            f.write(harness.STDERR_LOG + text)
        before = len(node.lines)
        infos = node.count(harness.ToBrannd.MY_INFO_NOTIFICATION)
        node.send_signal(signal.SIGHUP)
        node.wait_message(harness.ToBrannd.MY_INFO_NOTIFICATION, count=infos + 1)
        time.sleep(0.1)  # standard error is read on a thread of its own
        return [line[len(PREFIX):] for line in node.lines[before:] if line.startswith(PREFIX)]

    def assert_listening(self, path, listening):
        if listening:
            self.assertEqual(self.judge(path, self.plain)[0], {self.plain: 'clean'})
            return
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.assertNotEqual(probe.connect_ex(path), 0)
        finally:
            probe.close()

    def test_reloads_follow_switch_path_and_uplink(self):
        self.start_checker()
        first = os.path.join(self.work, 'first.sock')
        second = os.path.join(self.work, 'second.sock')
        uplink = 'socket { address: "127.0.0.1" port: 9 }'
        node = self.start_node(file_config(first, uplink), revision=None)
        node.wait_message(harness.ToBrannd.MY_INFO_NOTIFICATION)
        time.sleep(0.1)
        self.assertEqual([line for line in node.lines if line.startswith(PREFIX)],
                         [PREFIX + 'accepting local clients at ' + first, PREFIX + 'using uplink ' + uplink,
                          PREFIX + 'enabled'])
        self.assertIn('Info: FILE channel: protocol version 1.0', node.lines)
        self.assertEqual(os.stat(first).st_mode & 0o777, 0o771)
        # A client connected before the reloads keeps its connection across path changes.
        kept = file_client.FileClient(first)
        self.addCleanup(kept.close)
        self.assertEqual(kept.judge([self.plain]), {self.plain: 'clean'})

        cases = [
            # name, configuration, notices, sockets that answer (True) or not (False)
            ('same settings', file_config(first, uplink), [], {first: True}),
            ('traces on', file_config(first, uplink) + 'file_debug_ipc: true\n', [], {first: True}),
            ('path changed', file_config(second, uplink), ['accepting local clients at ' + second],
             {second: True}),
            ('path emptied', file_config('', uplink), ['not accepting local clients'], {second: False}),
            ('uplink dropped', file_config('', None), ['using uplink '], {}),
            ('path again', file_config(first, None), ['accepting local clients at ' + first], {first: True}),
            ('off', file_config(first, None, channel=False), ['disabled'], {first: False}),
            ('off again', file_config(first, None, channel=False), [], {first: False}),
            ('on again', file_config(first, None), ['accepting local clients at ' + first, 'enabled'],
             {first: True}),
        ]
        for name, text, notices, sockets in cases:
            with self.subTest(name):
                self.assertEqual(self.reload(node, text), notices)
                for path, listening in sockets.items():
                    self.assert_listening(path, listening)
                if name == 'traces on':  # at once for a client connected before
                    self.assertEqual(kept.judge([self.plain]), {self.plain: 'clean'})
                    node.wait_line(r'^Debug: FILE channel local client 0: --> ASSIST pair: \{ sha1: %s size: 70000 \}$'
                                   % sha1_hex(self.plain_data))
                    node.wait_line(r'^Debug: FILE channel local client 0: --> FILE sha1: %s buffer: \{ data: '
                                   r'\(32768 bytes\) offset: 0 \}$' % sha1_hex(self.plain_data))
                if name == 'path emptied':
                    self.assertEqual(kept.judge([self.infected]), {self.infected: 'detect EICAR-Test-File'})
                if name == 'off':
                    self.assertIsNone(kept.receive())  # switched off: every client is gone
        # Local clients are numbered from 0 again after the channel came back on.
        self.assertEqual(node.lines.count('Info: FILE channel local client 0: started'), 2)
        harness.stop(node)


if __name__ == '__main__':
    unittest.main()
