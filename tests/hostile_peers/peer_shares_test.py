"""One downstream host (engine-flood from 127.0.0.2, one node id on several links and channels)
asks node B for more than its share of what all downstream nodes share: engine sessions, aux
sessions, links. It gets its share and the refusals, and in the same run an honest node A,
linking from 127.0.0.1, has its scan served on B's engine (the scanning-engine stand-in)."""

import concurrent.futures
import os
import sys

import daemon_harness as harness
import engine_nodes as en
import hostile_support as hs
import standins

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'se-client'))
import se_client  # noqa: E402

FLOOD = harness.tool('engine-flood')
MARKER = b'TARND-TEST-MARKER'
HOSTILE = '127.0.0.2'
# What one source address may hold of B (engine sessions, aux sessions; links).
SESSION_SHARE = 256
LINK_SHARE = 64
# The flood's links and channels: together they would take all of B's 1,024 sessions.
LINKS = 2
CHANNELS = 2
ASKED = LINKS * CHANNELS * SESSION_SHARE


class peer_shares_test(en.engine_nodes_case):
    work_prefix = 'tarnd-peer-shares-'

    def flood(self, *switches, ready=r'^channel open$'):
        flood = standins.RecordedProcess([FLOOD, '--port', str(self.port_b), '--source', HOSTILE]
                                         + list(switches), ready=ready, timeout=120)
        self.floods.append(flood)
        return flood

    def assert_honest_scan_served(self, scans=1):
        """`scans` scans of A's at once, each of a file of its own."""
        paths = []
        for n in range(scans):
            data = bytearray(os.urandom(1 << 20))
            data[600000:600000 + len(MARKER)] = MARKER
            paths.append(self.path('honest-%d.bin' % n))
            with open(paths[-1], 'wb') as f:
                f.write(data)
        clients = [se_client.SeClient(self.path('a-se.sock'), timeout=60) for _ in paths]
        self.clients.extend(clients)
        with concurrent.futures.ThreadPoolExecutor(max_workers=scans) as pool:
            reports = list(pool.map(lambda job: job[0].scan_file(1, job[1]).scan_report, zip(clients, paths)))
        for report in reports:
            self.assertFalse(report.HasField('error'), str(report))
            self.assertEqual([v.name for v in report.virus], ['Test.Marker'])
        # The scan came over a link of A's own address.
        self.assertGreaterEqual(hs.count_lines(self.node_b, r'ENGINE channel client [0-9A-F]+ 127\.0\.0\.1:\d+: '
                                                            r'session \d+ started by client$'), 1)

    def alarms(self, flood, kind):
        reports = flood.matching(r'^received engine alarms (\d+) aux alarms (\d+) other 0$')
        return int(reports[-1].group(kind)) if reports else 0

    def flood_sessions(self):
        return hs.count_lines(self.node_b, r'ENGINE channel client 0F100D00 127\.0\.0\.2:\d+: session \d+ started by '
                                           r'client$')

    def aux_files(self):
        return len(os.listdir(self.path('b-tmp')))

    def wait_until_every_start_is_answered(self, flood, engine=0, aux=0):
        """Until each start of the flood is a session of B or refused."""
        harness.wait_for(lambda: self.flood_sessions() + self.alarms(flood, 1) == engine
                         and self.aux_files() + self.alarms(flood, 2) == aux, timeout=120)

    def test_engine_sessions_beyond_the_peers_share_are_refused(self):
        node_b = self.start_b()
        self.start_a()
        flood = self.flood('--links', str(LINKS), '--channels', str(CHANNELS),
                           '--engine-sessions', str(SESSION_SHARE))
        self.wait_until_every_start_is_answered(flood, engine=ASKED)
        self.assertEqual(self.flood_sessions(), SESSION_SHARE)
        self.assertEqual(self.alarms(flood, 1), ASKED - SESSION_SHARE)
        self.assertGreaterEqual(hs.count_lines(node_b, r': refusing session \d+: the sessions of 127\.0\.0\.2 are at '
                                                       r'their limit$'), 1)
        self.assert_honest_scan_served()
        self.assertIsNone(flood.process.poll())

    def test_aux_sessions_beyond_the_peers_share_are_refused(self):
        self.start_b()
        self.start_a()
        flood = self.flood('--links', str(LINKS), '--channels', str(CHANNELS),
                           '--aux-sessions', str(SESSION_SHARE), '--aux-size', '1000000')
        self.wait_until_every_start_is_answered(flood, aux=ASKED)
        self.assertEqual(self.aux_files(), SESSION_SHARE)
        self.assertEqual(self.alarms(flood, 2), ASKED - SESSION_SHARE)
        self.assertGreaterEqual(hs.count_lines(self.node_b, r': refusing aux session [0-9A-F]{16}: the aux sessions '
                                                            r'of 127\.0\.0\.2 are at their limit$'), 1)
        self.assert_honest_scan_served()
        self.assertIsNone(flood.process.poll())

    def test_an_honest_node_with_64_scans_at_once_is_served_beside_a_flood_at_its_shares(self):
        self.start_b()
        self.start_a()
        flood = self.flood('--links', str(LINKS), '--channels', str(CHANNELS), '--engine-sessions',
                           str(SESSION_SHARE), '--aux-sessions', str(SESSION_SHARE), '--aux-size', '1000')
        self.wait_until_every_start_is_answered(flood, engine=ASKED, aux=ASKED)
        self.assert_honest_scan_served(scans=64)
        self.assertEqual(hs.count_lines(self.node_b, r'refusing (aux )?session [0-9A-F]+: the (aux )?sessions of '
                                                     r'127\.0\.0\.1 '), 0)

    def test_links_beyond_the_addresss_share_are_refused_at_once(self):
        node_b = self.start_b()
        asked = LINK_SHARE + 16
        flood = self.flood('--links', str(asked), '--channels', '0', ready=None)
        outcome = flood.wait_line(r'^links open (\d+) refused (\d+) slowest refusal (\d+) ms$', timeout=240)
        print(outcome.group(0))
        self.assertEqual(int(outcome.group(1)), LINK_SHARE, '\n'.join(flood.lines))
        self.assertEqual(int(outcome.group(2)), asked - LINK_SHARE)
        # Closed as soon as accepted, never held until the handshake deadline (30 s).
        self.assertLess(int(outcome.group(3)), 5000)
        self.assertGreaterEqual(hs.count_lines(node_b, r'Node acceptor: refusing 127\.0\.0\.2:\d+: the share of 64 '
                                                       r'links of 127\.0\.0\.2 is reached'), 1)

        # Another address links and is served while the flood's links stay; the flooding
        # address is still refused.
        self.start_a()
        self.assert_honest_scan_served()
        again = self.flood('--links', '1', '--channels', '0', ready=None)
        self.assertEqual(again.wait_line(r'^links open (\d+) refused', timeout=60).group(1), '0')
        self.assertIsNone(flood.process.poll())


if __name__ == '__main__':
    import unittest
    unittest.main()
