"""A flood of connections before authentication, each holding an unfinished 32 KB packet:
only the capped number of handshakes run at once, each holding its input buffer, so the
node's resident memory grows by little; the rest are refused at once, and a handshake
succeeds once the flood is gone."""

import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

import hostile_support as hs

CONNECTIONS = 2000
# 128 unfinished handshakes with a 64 KiB input buffer each are 8 MiB, with the key exchange
# state of each beside it; before the cap, 2000 such connections took 89 MB.
RSS_GROWTH_BOUND_KIB = 24 * 1024


class unfinished_packets_test(unittest.TestCase):
    def setUp(self):
        hs.raise_own_descriptor_limit(CONNECTIONS + 256)
        self.work = tempfile.mkdtemp(prefix='tarnd-unfinished-')
        self.client_key = hs.make_key(os.path.join(self.work, 'client.pem'))
        self.node, self.port = hs.start_listening_node(self.work)
        self.peers = []

    def tearDown(self):
        for s in self.peers:
            s.close()
        self.node.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_unfinished_packets_stay_within_the_cap(self):
        time.sleep(0.5)
        baseline = hs.rss_kib(self.node.process.pid)
        # The identification line, then the start of a packet that claims 32 KB and stops
        # 1 KB short of it.
        unfinished = b'SSH-2.0-flood\r\n' + struct.pack('>IB', 32764, 4) + bytes(31 * 1024)
        for n in range(CONNECTIONS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            s.bind((hs.flood_source(n), 0))
            try:
                s.connect(('127.0.0.1', self.port))
                s.sendall(unfinished)
            except OSError:
                pass  # refused at once: the send may find the connection closed
            self.peers.append(s)
        time.sleep(1)
        peak = hs.rss_kib(self.node.process.pid)
        self.assertIsNone(self.node.process.poll())
        self.node.wait_line(r'Node acceptor: refusing 127\.1\.\d+\.\d+:\d+: 128 handshakes are unfinished',
                            timeout=10)
        self.assertLessEqual(hs.count_lines(self.node, r'Node acceptor: refusing '), 3)
        growth = peak - baseline
        print('resident memory: %d KiB before, %d KiB with %d unfinished packets (+%d KiB)'
              % (baseline, peak, CONNECTIONS, growth))
        if not hs.sanitized_build():
            self.assertLess(growth, RSS_GROWTH_BOUND_KIB)
        for s in self.peers:
            s.close()
        self.peers = []
        hs.assert_handshake_succeeds(self, self.node, self.port, self.client_key)


if __name__ == '__main__':
    unittest.main(verbosity=2)
