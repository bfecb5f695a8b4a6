"""A downstream node that opens eight URL channels and on each announces a 48 MiB message and
sends only half of it: the link's receive budget admits two such messages at a time, the other
channels are read no further than their length fields (the SSH window then holds their data
back), the node's resident memory stays within a bound, and a URL check from another node is
answered meanwhile."""

import grp
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import daemon_harness as harness
import hostile_support as hs
import standins

FRAME_PROBE = harness.tool('frame-probe')
CHANNELS = 8
ANNOUNCED = 48 << 20
SENT = 24 << 20
# 136 MiB per link holds two announced messages of 48 MiB (with their length fields), not three.
ADMITTED = 2
# A channel that is not read past its length field takes at most its first window (192 KiB).
WINDOW_BYTES = 196608
# Two half-sent messages are 48 MiB, with buffers grown as the bytes arrived; before the
# budget the eight channels held 427 MB.
RSS_GROWTH_BOUND_KIB = 96 * 1024
OWN_GROUP = grp.getgrgid(os.getgid()).gr_name


class unfinished_frames_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnd-frames-')
        self.port = harness.free_port()
        checker_path = os.path.join(self.work, 'checker.sock')
        self.checker = standins.urlcheck(checker_path)
        self.node = harness.start_daemon(
            harness.listen_config(self.work, 'node', self.port)
            + 'url_channel: true\nurl_check_adaptor_path: "%s"\ntrusted_group: "%s"\n'
            % (os.path.join(self.work, 'url.sock'), OWN_GROUP),
            self.work, 'node', socket_paths={harness.ToBrannd.GET_URL_CHECK_REQUEST: checker_path})
        self.node.wait_line(r'Node acceptor: listening at 127\.0\.0\.1:%d$' % self.port, timeout=20)
        self.node.wait_line(r'^Notice: URL channel: enabled$', timeout=20)
        self.flooder = None

    def tearDown(self):
        if self.flooder is not None:
            self.flooder.stop()
        self.node.stop()
        self.checker.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_half_sent_frames_are_held_back_and_another_node_is_served(self):
        time.sleep(0.5)
        with hs.rss_peak(self.node.process.pid) as memory:
            self.flooder = standins.RecordedProcess([FRAME_PROBE, 'partial', '--port', str(self.port), '--channels',
                                                     str(CHANNELS), '--announce', str(ANNOUNCED), '--send', str(SENT)])
            self.flooder.wait_line(r'^channel \d+: open$', timeout=60, count=CHANNELS)
            self.flooder.wait_line(r'^channel \d+: all %d bytes taken$' % (SENT + 4), timeout=180, count=ADMITTED)

            honest = subprocess.run([FRAME_PROBE, 'check-url', '--port', str(self.port), '--url',
                                     'http://example.test/'], capture_output=True, text=True, timeout=60)
            self.assertEqual(honest.returncode, 0, honest.stdout + honest.stderr)
            self.assertRegex(honest.stdout, r'answer 1: ')

            # However long the held channels wait, the window lets no more of theirs through.
            time.sleep(1)
            self.assertEqual(self.flooder.stop(timeout=60), 0, '\n'.join(self.flooder.lines))
        taken = [int(m.group(1)) for m in self.flooder.matching(r'^channel \d+: (\d+) of %d bytes taken$' % (SENT + 4))]
        self.assertEqual(len(taken), CHANNELS, '\n'.join(self.flooder.lines))
        self.assertEqual(sum(1 for t in taken if t == SENT + 4), ADMITTED, taken)
        self.assertTrue(all(t == SENT + 4 or t <= WINDOW_BYTES for t in taken), taken)
        self.assertIsNone(self.node.process.poll())
        hs.assert_rss_growth_below(self, memory, RSS_GROWTH_BOUND_KIB, 'with bytes taken per channel %s' % taken)


if __name__ == '__main__':
    unittest.main(verbosity=2)
