"""Authenticated peers that flood want-reply global requests and never read: the node stops
reading from each once its queued output passes the mark, and the link ends (keep-alive finds
it quiet, or the link store's idle limit comes first on a busy machine: either cuts the
flooder), and the node's resident memory stays within a bound meanwhile."""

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
# Each flooder's link ends one of two ways; whichever timer is first, the link is gone.
LINK = r'link ([0-9A-F]{8} 127\.0\.0\.1:\d+)'
LINK_ENDED = (r'^Info: Link store: %s(?:: SSH connection: Disconnected: connection lost\b'
              r'| reached idle time limit; erasing$)' % LINK)
# Deadlines are generous: on a loaded machine (and in the sanitized build) the keep-alive rounds
# and the handshakes take far longer than on a quiet one; a passing run never waits them out.
FLOODER_DEADLINE = 300


class never_reading_peer_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnd-flood-')
        self.node, self.port = hs.start_listening_node(self.work)

    def tearDown(self):
        self.node.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_flooders_are_cut_and_memory_stays_bounded(self):
        keys = [hs.make_key(os.path.join(self.work, 'flooder%d.pem' % i)) for i in range(FLOODERS)]
        time.sleep(0.5)
        with hs.rss_peak(self.node.process.pid) as memory:
            flooders = [subprocess.Popen([hs.PROBE, 'client', '--port', str(self.port), '--key', key, '--until',
                                          'flood', '--hold', '40000'], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
                        for key in keys]
            outputs = [f.communicate(timeout=FLOODER_DEADLINE)[0] for f in flooders]
        for flooder, output in zip(flooders, outputs):
            self.assertEqual(flooder.returncode, 0, output)
            self.assertIn('flood: ended by the peer after', output)
        self.assertIsNone(self.node.process.poll())
        ended = hs.wait_distinct(self.node, LINK_ENDED, FLOODERS, timeout=FLOODER_DEADLINE)
        self.assertEqual(len(ended), FLOODERS, '\n'.join(self.node.lines[-40:]))
        hs.assert_rss_growth_below(self, memory, RSS_GROWTH_BOUND_KIB, 'with %d flooders' % FLOODERS)


if __name__ == '__main__':
    unittest.main(verbosity=2)
