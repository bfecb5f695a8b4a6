"""Authenticated peers that flood want-reply global requests and never read: the node stops
reading from each once its queued output passes the mark, keep-alive then finds it quiet and
ends the link, and the node's resident memory stays within a bound meanwhile."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import hostile_support as hs

FLOODERS = 4
# Per flooder the node queues its output up to the 2 MiB pause mark (counted with a packet
# overhead above the real one), about 5 MiB as allocated; 48 MiB for four leaves room for the
# allocator. Without the mark one flooder took 500 MB within half a minute.
RSS_GROWTH_BOUND_KIB = 48 * 1024


class never_reading_peer_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnd-flood-')
        self.node, self.port = hs.start_listening_node(self.work)

    def tearDown(self):
        self.node.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_flooders_are_cut_by_keepalive_and_memory_stays_bounded(self):
        keys = [hs.make_key(os.path.join(self.work, 'flooder%d.pem' % i)) for i in range(FLOODERS)]
        time.sleep(0.5)
        with hs.rss_peak(self.node.process.pid) as memory:
            flooders = [subprocess.Popen([hs.PROBE, 'client', '--port', str(self.port), '--key', key, '--until',
                                          'flood', '--hold', '40000'], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
                        for key in keys]
            outputs = [f.communicate(timeout=60)[0] for f in flooders]
        for flooder, output in zip(flooders, outputs):
            self.assertEqual(flooder.returncode, 0, output)
            self.assertIn('flood: ended by the peer after', output)
        self.assertIsNone(self.node.process.poll())
        lost = hs.count_lines(self.node, r'^Info: Link store: link [0-9A-F]{8} 127\.0\.0\.1:\d+: SSH connection: '
                                         r'Disconnected: connection lost')
        self.assertEqual(lost, FLOODERS, '\n'.join(self.node.lines[-40:]))
        hs.assert_rss_growth_below(self, memory, RSS_GROWTH_BOUND_KIB, 'with %d flooders' % FLOODERS)


if __name__ == '__main__':
    unittest.main(verbosity=2)
