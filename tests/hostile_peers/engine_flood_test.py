"""Downstream nodes that ask too much of a node's engine channel (engine-flood, a node of the
test's own, against node B with the scanning-engine stand-in): aux sessions and engine sessions
beyond a channel's share are refused with their alarms, peers' aux files leave the node its
reserve of descriptors, aux data stops at the temporary directory's free-space floor. In each
case B stays small, a scan of an honest node A (a local scanning client on A's adaptor) is
served, and SIGTERM ends B in its usual time with the flood still there."""

import os
import shutil
import signal
import subprocess
import sys
import time

import daemon_harness as harness
import engine_nodes as en
import hostile_support as hs
import standins

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'se-client'))
import se_client  # noqa: E402

FLOOD = harness.tool('engine-flood')
MARKER = b'TARND-TEST-MARKER'
# The serving side's shares (one channel's engine and aux sessions).
CHANNEL_SHARE = 256


def open_descriptors(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def answered_counts(flood):
    """The alarms (engine, aux, other) a flood started with --answered had received when B
    answered the call it sent after its starts: all that B will refuse of them."""
    line = flood.wait_line(r'^answered with engine alarms (\d+) aux alarms (\d+) other (\d+)$', timeout=240)
    return tuple(int(count) for count in line.groups())


class engine_flood_test(en.engine_nodes_case):
    work_prefix = 'tarnd-engine-flood-'

    def setUp(self):
        super().setUp()
        self.mounted = None

    def tearDown(self):
        super().tearDown()
        if self.mounted:
            subprocess.run(['umount', '-l', self.mounted], capture_output=True)
            # The mount point was busy while the work folder went: it goes now.
            shutil.rmtree(self.work, ignore_errors=True)

    def flood(self, *switches, node_id=0x0F100D00):
        # From an address of its own: A's scans are not counted on the flood's share.
        flood = standins.RecordedProcess([FLOOD, '--port', str(self.port_b), '--node-id', str(node_id),
                                          '--source', '127.0.0.2'] + list(switches), ready=r'^channel open$', timeout=60)
        self.floods.append(flood)
        return flood

    def assert_honest_scan_served(self):
        data = bytearray(os.urandom(1 << 20))
        data[600000:600000 + len(MARKER)] = MARKER
        with open(self.path('honest.bin'), 'wb') as f:
            f.write(data)
        client = se_client.SeClient(self.path('a-se.sock'), timeout=60)
        self.clients.append(client)
        report = client.scan_file(len(self.clients), self.path('honest.bin')).scan_report
        self.assertFalse(report.HasField('error'), str(report))
        self.assertEqual([v.name for v in report.virus], ['Test.Marker'])

    def assert_sigterm_ends_b(self):
        started = time.monotonic()
        harness.stop(self.node_b, timeout=10)
        self.assertLess(time.monotonic() - started, 10)

    def aux_files(self):
        return os.listdir(self.path('b-tmp'))

    def test_aux_sessions_beyond_the_channel_share_are_refused(self):
        # 1,024 descriptors, as many as the flood's 3,000 aux sessions used to take.
        node_b = self.start_b(descriptor_limit=1024)
        flood = self.flood('--aux-sessions', '3000', '--aux-size', '1000000', '--answered')
        self.assertEqual(answered_counts(flood), (0, 3000 - CHANNEL_SHARE, 0))
        self.assertEqual(len(self.aux_files()), CHANNEL_SHARE)
        descriptors = open_descriptors(node_b.process.pid)
        print('B holds %d descriptors with 3,000 aux sessions asked' % descriptors)
        self.assertLess(descriptors, 1024 * 3 // 4)
        refusals = hs.count_lines(node_b, r': refusing aux session [0-9A-F]{16}: the channel\'s aux sessions are at '
                                          r'their limit')
        self.assertGreaterEqual(refusals, 1)
        self.assertLess(refusals, 20)  # at most one line every 10 s

        self.start_a()
        self.assert_honest_scan_served()
        self.assertIsNone(flood.process.poll())
        self.assert_sigterm_ends_b()

    def test_peers_aux_files_leave_the_descriptor_reserve(self):
        # 256 descriptors: peers may hold them up to 192, a quarter stays for the node.
        node_b = self.start_b(descriptor_limit=256)
        flood = self.flood('--aux-sessions', '250', '--aux-size', '1000', '--answered')
        engine_alarms, refused, other = answered_counts(flood)
        # B kept room for its own engine session: it answered.
        self.assertEqual((engine_alarms, other), (0, 0))
        # Every aux session is either a file or refused.
        self.assertGreater(refused, 0)
        self.assertEqual(refused + len(self.aux_files()), 250)
        self.assertGreater(len(self.aux_files()), 100)
        # The peer's files up to the reserve, and B's connection to its engine for the answer.
        self.assertLessEqual(open_descriptors(node_b.process.pid), 192 + 1)
        node_b.wait_line(r': Cannot create aux session: aux file: Too many open files', timeout=60)

        # The node still takes links while the peer holds all it may; A's scan is served once
        # the flood's channel is gone, and its files with it.
        hs.assert_handshake_succeeds(self, node_b, self.port_b, hs.make_key(self.path('probe.pem')))
        self.start_a()
        flood.send_signal(signal.SIGUSR1)
        flood.wait_line(r'^channel closed$')
        harness.wait_for(lambda: not self.aux_files(), timeout=20)
        self.assert_honest_scan_served()
        again = self.flood('--aux-sessions', '250', '--aux-size', '1000', node_id=0x0F100D01)
        again.wait_line(r'^received engine alarms 0 aux alarms [1-9]\d* other 0$', timeout=60)
        self.assert_sigterm_ends_b()

    def test_aux_data_stops_at_the_free_space_floor(self):
        # A file system of 100 MiB whose floor is 5 % of it: about 95 MiB may be written.
        os.makedirs(self.path('b-tmp'))
        mount = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=100m', 'tarnd-test', self.path('b-tmp')],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            self.skipTest('cannot mount a tmpfs: ' + mount.stderr.strip())
        self.mounted = self.path('b-tmp')
        node_b = self.start_b()
        # 8 TiB announced, then data until the session is aborted.
        flood = self.flood('--aux-sessions', '1', '--aux-size', str(8 << 40), '--fill')
        stopped = flood.wait_line(r'^fill stopped at (\d+): Internal server error$', timeout=180)
        print('aux data stopped after %d MiB' % (int(stopped.group(1)) >> 20))
        # What the flooder had sent when the alarm came: up to what was on its way, never the
        # whole file system.
        self.assertGreater(int(stopped.group(1)), 85 << 20)
        self.assertLess(int(stopped.group(1)), 99 << 20)
        node_b.wait_line(r': aux session 0000000000000000 aborted: free space floor: No space left on device')
        harness.wait_for(lambda: not self.aux_files(), timeout=20)
        free = shutil.disk_usage(self.path('b-tmp')).free
        self.assertGreater(free, 95 << 20)

        self.start_a()
        self.assert_honest_scan_served()
        self.flood('--aux-sessions', '1', '--aux-size', str(8 << 40), '--fill', node_id=0x0F100D01)
        self.assert_sigterm_ends_b()

    def test_engine_sessions_beyond_the_channel_share_are_refused(self):
        node_b = self.start_b()
        self.start_a()
        self.assert_honest_scan_served()
        time.sleep(1)
        before = hs.rss_kib(node_b.process.pid)

        flood = self.flood('--engine-sessions', '100000', '--answered')
        self.assertEqual(answered_counts(flood), (100000 - CHANNEL_SHARE, 0, 0))
        self.assertLessEqual(hs.count_lines(node_b, r': session \d+ started by client$'), CHANNEL_SHARE + 5)
        refusals = hs.count_lines(node_b, r': refusing session \d+: the channel\'s sessions are at their limit')
        self.assertGreaterEqual(refusals, 1)
        self.assertLess(refusals, 30)  # at most one line every 10 s
        self.assert_honest_scan_served()
        during = hs.rss_kib(node_b.process.pid)

        flood.send_signal(signal.SIGUSR1)
        flood.wait_line(r'^channel closed$')
        node_b.wait_line(r'ENGINE channel client 0F100D00 127\.0\.0\.2:\d+: Channel has been closed', timeout=20)
        time.sleep(1)
        after = hs.rss_kib(node_b.process.pid)
        print('resident memory of B: %d KiB before, %d KiB with 100,000 sessions asked, %d KiB after the close'
              % (before, during, after))
        if not hs.sanitized_build():
            # It took 127 MB, kept after the close, when every session was taken.
            self.assertLess(during - before, 32 << 10, (before, during, after))
            self.assertLess(after - before, 32 << 10, (before, during, after))

        self.flood('--engine-sessions', '100000', node_id=0x0F100D01)
        node_b.wait_line(r'ENGINE channel client 0F100D01 127\.0\.0\.2:\d+: started', timeout=20)
        self.assert_sigterm_ends_b()


if __name__ == '__main__':
    import unittest
    unittest.main()
