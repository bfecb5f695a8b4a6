"""Idle TCP connections against a node's listener with few descriptors: the node keeps
running, refuses what is beyond its cap on unfinished handshakes, pauses accepting while it
has no descriptor left, logs each condition a few times rather than once per attempt, and
completes a handshake once the connections are gone."""

import os
import shutil
import socket
import tempfile
import time
import unittest

import hostile_support as hs

CONNECTIONS = 300


class descriptor_exhaustion_test(unittest.TestCase):
    def setUp(self):
        if shutil.which('prlimit') is None:
            raise unittest.SkipTest('prlimit missing')
        hs.raise_own_descriptor_limit(4096)
        self.work = tempfile.mkdtemp(prefix='tarnd-fds-')
        self.client_key = hs.make_key(os.path.join(self.work, 'client.pem'))
        self.idle = []
        self.node = None

    def tearDown(self):
        for s in self.idle:
            s.close()
        if self.node:
            self.node.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def flood(self, port):
        # Non-blocking: connections the backlog has no room for yet must not stall the test.
        for n in range(CONNECTIONS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind((hs.flood_source(n), 0))
            s.connect_ex(('127.0.0.1', port))
            self.idle.append(s)

    def end_flood(self):
        for s in self.idle:
            s.close()
        self.idle = []

    def test_idle_connections_beyond_the_cap_are_refused_with_256_descriptors(self):
        self.node, port = hs.start_listening_node(self.work, descriptor_limit=256)
        self.flood(port)
        self.node.wait_line(r'Node acceptor: refusing 127\.1\.\d+\.\d+:\d+: 128 handshakes are unfinished$',
                            timeout=20)
        time.sleep(1)
        self.assertIsNone(self.node.process.poll())
        # Logged once for the whole flood, not once per connection.
        self.assertLessEqual(hs.count_lines(self.node, r'Node acceptor: refusing '), 2)
        self.assertEqual(hs.count_lines(self.node, r'out of resources'), 0)
        self.end_flood()
        hs.assert_handshake_succeeds(self, self.node, port, self.client_key)

    def test_a_node_without_descriptors_left_pauses_and_serves_again_afterwards(self):
        if hs.sanitized_build():
            self.skipTest('the sanitizers\' runtime fails without descriptors of its own')
        # Fewer descriptors than the cap: accept itself fails.
        self.node, port = hs.start_listening_node(self.work, descriptor_limit=64)
        self.flood(port)
        self.node.wait_line(r'Node acceptor: out of resources, accepting again in 250 ms: Too many open files$',
                            timeout=20)
        time.sleep(2)
        self.assertIsNone(self.node.process.poll())
        self.assertLessEqual(hs.count_lines(self.node, r'Node acceptor: out of resources'), 2)
        self.end_flood()
        hs.assert_handshake_succeeds(self, self.node, port, self.client_key)
        self.assertIsNone(self.node.process.poll())


if __name__ == '__main__':
    unittest.main(verbosity=2)
