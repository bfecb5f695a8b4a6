"""A downstream node that opens sixteen update channels and on each announces a 16 MiB message
(the longest an update channel carries) and sends 8 MiB of it, never finishing it: together
they stay within the link's receive budget (136 MiB), so the node takes every byte and no
channel waits for room; the node's resident memory stays within a bound, a URL check from
another node is answered meanwhile, and every unfinished message is ended once it has received
nothing for 30 s. (Channels held back by a full budget are the budget tests' own.)"""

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
CHANNELS = 16
ANNOUNCED = 16 << 20
SENT = 8 << 20
# What the link holds of messages still being received, and what each channel may take beyond
# it: its window (192 KiB) and one read (64 KiB).
LINK_BUDGET = 136 << 20
PER_CHANNEL_SLACK = 196608 + 65536
# The budget, with buffers grown as the bytes arrived; before the budget took arriving bytes
# eight channels of half-sent 48 MiB messages held 427 MB.
RSS_GROWTH_BOUND_KIB = 2 * (LINK_BUDGET >> 10)
# An unfinished message is ended 30 to 35 s after its last byte. The last bytes come within
# seconds of the honest check on a quiet machine, but the node reads its 128 MiB through the
# link's cipher first: on a loaded machine, in the sanitizer build, that may take a minute.
STALL_ENDED_WITHIN_S = 35 + 60
ENDED = r'channel update@\S+ ends: an unfinished message received no byte for 30 s$'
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
            % (os.path.join(self.work, 'url.sock'), OWN_GROUP)
            + 'update_channel: true\nupdate_channel_socket_path: "%s"\n' % os.path.join(self.work, 'update.sock'),
            self.work, 'node', socket_paths={harness.ToBrannd.GET_URL_CHECK_REQUEST: checker_path})
        self.node.wait_line(r'Node acceptor: listening at 127\.0\.0\.1:%d$' % self.port, timeout=20)
        self.node.wait_line(r'^Notice: URL channel: enabled$', timeout=20)
        self.node.wait_line(r'^Notice: UPDATE channel: enabled$', timeout=20)
        self.flooder = None

    def tearDown(self):
        if self.flooder is not None:
            self.flooder.stop()
        self.node.stop()
        self.checker.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_unfinished_frames_are_held_and_ended_and_another_node_is_served(self):
        time.sleep(0.5)
        with hs.rss_peak(self.node.process.pid) as memory:
            self.flooder = standins.RecordedProcess([FRAME_PROBE, 'partial', '--port', str(self.port), '--type',
                                                     'update', '--channels', str(CHANNELS), '--announce',
                                                     str(ANNOUNCED), '--send', str(SENT)])
            self.flooder.wait_line(r'^channel \d+: open$', timeout=60, count=CHANNELS)

            honest = subprocess.run([FRAME_PROBE, 'check-url', '--port', str(self.port), '--url',
                                     'http://example.test/'], capture_output=True, text=True, timeout=60)
            self.assertEqual(honest.returncode, 0, honest.stdout + honest.stderr)
            self.assertRegex(honest.stdout, r'answer 1: ')

            # Not the probe's wait_line: its deadlines are scaled for a loaded machine, and a
            # channel that is never ended must fail the test in about a minute and a half.
            deadline = time.monotonic() + STALL_ENDED_WITHIN_S
            while hs.count_lines(self.node, ENDED) < CHANNELS and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(hs.count_lines(self.node, ENDED), CHANNELS,
                             'channels ended within %d s' % STALL_ENDED_WITHIN_S)
            self.assertEqual(self.flooder.stop(timeout=60), 0, '\n'.join(self.flooder.lines))
        taken = [int(m.group(1)) for m in self.flooder.matching(r'^channel \d+: (\d+) of %d bytes taken$' % (SENT + 4))]
        self.assertEqual(len(taken), CHANNELS, '\n'.join(self.flooder.lines))
        self.assertLessEqual(sum(taken), LINK_BUDGET + CHANNELS * PER_CHANNEL_SLACK, taken)
        self.assertEqual(taken, [SENT + 4] * CHANNELS)
        self.assertIsNone(self.node.process.poll())
        hs.assert_rss_growth_below(self, memory, RSS_GROWTH_BOUND_KIB, 'with bytes taken per channel %s' % taken)


if __name__ == '__main__':
    unittest.main(verbosity=2)
