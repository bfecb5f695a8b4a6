"""Length fields of huge messages, and nothing more, sent from one source address (127.0.0.2),
or from five, on many links and channels to node B, which serves an honest downstream node C
(from 127.0.0.1) and is itself the downstream node of an honest uplink U. The length fields
hold nothing of B's receive budgets, so in the same run C's 32 KiB update chunk reaches a
client on B, a 10 MiB file of C is scanned on B's engine, and the chunk of a client on U
reaches B over B's own uplink, each in about the time it takes without the flood."""

import grp
import os
import shutil
import tempfile
import time
import unittest

import sys

import daemon_harness as harness
import hostile_support as hs
import standins

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'se-client'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'update-client'))
import se_client  # noqa: E402
import update_client  # noqa: E402

FRAME_PROBE = harness.tool('frame-probe')
OWN_GROUP = grp.getgrgid(os.getgid()).gr_name
# (kind, links, channels per link, announced length), every length at most the kind's largest
# message. Were the announced lengths held, the engine channels would take the whole share of
# their address (136 MiB).
ONE_ADDRESS_FLOOD = [
    ('engine', 4, 2, 64 << 20),
    ('update', 2, 2, 16 << 20),
    ('update', 1, 40, 512 << 10),
]
# The same from each of five addresses: were the announced lengths held, these would fill each
# address's share down to less than a chunk, and the accepted links' pool (512 MiB) with them.
PER_ADDRESS_FLOOD = [
    ('update', 1, 9, 16 << 20),
    ('update', 1, 20, 512 << 10),
    ('update', 1, 40, 16 << 10),
]
FIVE_ADDRESSES = ['127.0.0.%d' % n for n in range(2, 7)]
CHUNK = update_client.CHUNK_SIZE
SCANNED_SIZE = 10 << 20
# What a step may take beyond the time it took without the flood (a loaded machine varies).
SLACK_S = 10


def update_config(socket_path, uplink_port=None):
    text = 'update_channel: true\nupdate_channel_socket_path: "%s"\ntrusted_group: "%s"\n' % (socket_path, OWN_GROUP)
    if uplink_port is not None:
        text += 'update_uplink { socket { address: "127.0.0.1" port: %d } }\n' % uplink_port
    return text


class header_flood_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnd-header-flood-')
        self.nodes = []
        self.clients = []
        self.probes = []
        self.engine = None

    def tearDown(self):
        for probe in self.probes:
            probe.stop()
        for client in self.clients:
            client.close()
        for node in self.nodes:
            node.stop()
        if self.engine:
            self.engine.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self, name, config_text, **settings):
        node = harness.start_daemon(config_text, self.work, name, revision=None, **settings)
        self.nodes.append(node)
        node.wait_line(r'^Notice: UPDATE channel: enabled$', timeout=20)
        return node

    def update_client(self, node_name, files=None):
        client = update_client.UpdateClient(self.path(node_name + '.sock'), files, timeout=60)
        self.clients.append(client)
        return client

    def start_nodes(self):
        port_u = harness.free_port()
        self.start('u', harness.listen_config(self.work, 'u', port_u) + update_config(self.path('u.sock')))
        self.engine = standins.scan_engine(self.path('se.sock'), self.path('se-record.json'))
        os.mkdir(self.path('b-tmp'))
        self.port_b = harness.free_port()
        node_b = self.start('b', harness.listen_config(self.work, 'b', self.port_b)
                            + update_config(self.path('b.sock'), port_u)
                            + 'engine_channel: true\ntemp_dir: "%s"\n' % self.path('b-tmp'),
                            socket_paths={harness.ToBrannd.GET_SE_REQUEST: self.path('se.sock')})
        node_b.wait_line(r'^Notice: ENGINE channel: enabled$', timeout=20)
        node_c = self.start('c', update_config(self.path('c.sock'), self.port_b)
                            + 'engine_channel: true\ntemp_dir: "%s"\nscan_engine_adaptor_path: "%s"\n'
                              'engine_uplink { socket { address: "127.0.0.1" port: %d } }\n'
                            % (self.path('c-tmp'), self.path('c-se.sock'), self.port_b))
        node_c.wait_line(r'^Notice: ENGINE channel: enabled$', timeout=20)
        node_c_id = node_c.wait_line(r'^Info: Node ID: ([0-9A-F]{8})$').group(1)
        node_b.wait_line(r'^Info: UPDATE channel client %s 127\.0\.0\.1:\d+: started$' % node_c_id, timeout=30)
        node_b.wait_line(r'^Debug: UPDATE channel uplink: channel created$', timeout=30)
        return node_b

    def flood(self, addresses, flood):
        """Starts the probes of `flood` from each address and waits until every channel has sent
        its length field; returns the number of channels."""
        expected = []
        for address in addresses:
            for kind, links, channels, announced in flood:
                for _ in range(links):
                    self.probes.append(standins.RecordedProcess(
                        [FRAME_PROBE, 'partial', '--port', str(self.port_b), '--bind', address, '--type', kind,
                         '--channels', str(channels), '--announce', str(announced), '--send', '0']))
                    expected.append(channels)
        for probe, channels in zip(self.probes, expected):
            probe.wait_line(r'^channel \d+: all 4 bytes taken$', timeout=60, count=channels)
        return sum(expected)

    def test_length_fields_from_one_address_leave_every_other_peer_served(self):
        self.check_served_through(['127.0.0.2'], ONE_ADDRESS_FLOOD)

    def test_length_fields_from_five_addresses_leave_every_other_peer_served(self):
        self.check_served_through(FIVE_ADDRESSES, PER_ADDRESS_FLOOD)

    def check_served_through(self, addresses, flood):
        node_b = self.start_nodes()
        downstream_data = os.urandom(CHUNK)
        uplink_data = os.urandom(CHUNK)
        on_c = self.update_client('c', {b'FC': downstream_data})
        on_c.announce([(b'ZC', 1, b'FC')])
        on_u = self.update_client('u', {b'FU': uplink_data})
        on_u.announce([(b'ZU', 1, b'FU')])
        on_b = self.update_client('b')
        scanned = self.path('scanned.bin')
        with open(scanned, 'wb') as f:
            f.write(os.urandom(SCANNED_SIZE))
        scanner = se_client.SeClient(self.path('c-se.sock'), timeout=60)
        self.clients.append(scanner)

        def timed(what):
            began = time.monotonic()
            result = what()
            return result, time.monotonic() - began

        def chunk_of(file_id):
            return lambda: on_b.get_chunks(file_id, [0], timeout=60)

        def scan(serial):
            return lambda: scanner.scan_file(serial, scanned).scan_report

        # B's client learns of both files (the announcements travel up and down first).
        harness.wait_for(lambda: on_b.get_zone_index(b'ZC', timeout=60)[0] == 'ok', timeout=30)
        harness.wait_for(lambda: on_b.get_zone_index(b'ZU', timeout=60)[0] == 'ok', timeout=30)
        usual = {}
        for name, step, expected in (('downstream chunk', chunk_of(b'FC'), {0: downstream_data}),
                                     ('uplink chunk', chunk_of(b'FU'), {0: uplink_data})):
            result, usual[name] = timed(step)
            self.assertEqual(result, expected, name)
        report, usual['scan'] = timed(scan(1))
        self.assertFalse(report.HasField('error'), str(report))

        with hs.rss_peak(node_b.process.pid) as memory:
            channels = self.flood(addresses, flood)
            during = {}
            for name, step, expected in (('downstream chunk', chunk_of(b'FC'), {0: downstream_data}),
                                         ('uplink chunk', chunk_of(b'FU'), {0: uplink_data})):
                result, during[name] = timed(step)
                self.assertEqual(result, expected, name)
            report, during['scan'] = timed(scan(2))
            self.assertFalse(report.HasField('error'), str(report))
            print('seconds without the flood %s, with it %s' % (usual, during))
            for name, took in during.items():
                self.assertLess(took, usual[name] + SLACK_S, name)
            for probe in self.probes:
                self.assertIsNone(probe.process.poll(), 'the flood still stands')
        self.assertIsNone(node_b.process.poll())
        hs.assert_rss_growth_below(self, memory, 64 * 1024, 'with %d flooding channels' % channels)


if __name__ == '__main__':
    unittest.main(verbosity=2)
