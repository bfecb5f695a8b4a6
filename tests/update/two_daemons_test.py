"""The update channel end to end: node A's uplink is node B, each with local update clients.
A client on A gets the zone index and the file chunks that a client on B holds, a newer zone
announced on A reaches B's client, and once B is gone A's clients get the errors of a cloud
without the zone or the file while A keeps retrying with growing gaps. New credentials on A
replace its uplink channel without a new "using uplink" line."""

import os
import re
import shutil
import signal
import tempfile
import time
import unittest

import update_nodes as un

UpdateClient = un.update_client.UpdateClient
CHUNK = un.update_client.CHUNK_SIZE
EC_NO_SUCH_ENTRY = 23
EC_NO_ZONE_IN_CLOUD = 83


class two_daemons_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnd-update-')
        self.nodes = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for node in self.nodes:
            node.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, name, config_text):
        node = un.start_node(self.work, name, config_text)
        self.nodes.append(node)
        node.wait_line(r'^Notice: UPDATE channel: enabled$')
        return node

    def client(self, node_name, files=None):
        client = UpdateClient(os.path.join(self.work, node_name + '.sock'), files)
        self.clients.append(client)
        return client

    def test_zone_and_chunks_from_the_uplink_nodes_client(self):
        port_b = un.free_port()
        node_b = self.start('b', un.listen_config(self.work, 'b', port_b) +
                            un.update_config(os.path.join(self.work, 'b.sock')))
        node_b_id = node_b.wait_line(r'^Info: Node ID: ([0-9A-F]{8})$').group(1)
        node_a = self.start('a', un.update_config(os.path.join(self.work, 'a.sock'),
                                                  'socket { address: "127.0.0.1" port: %d }' % port_b))
        node_a_id = node_a.wait_line(r'^Info: Node ID: ([0-9A-F]{8})$').group(1)
        self.assertIn('Notice: UPDATE channel: using uplink socket { address: "127.0.0.1" port: %d }' % port_b,
                      node_a.lines)
        node_b.wait_line(r'^Info: UPDATE channel client %s 127\.0\.0\.1:\d+: started$' % node_a_id)

        index = b'index of zone Z, version 7'
        data = os.urandom(2 * CHUNK + 1000)
        on_b = self.client('b', {b'I': index, b'F': data})
        on_b.announce([(b'Z', 7, b'I')])

        on_a = self.client('a')
        self.assertEqual(on_a.get_zone_index(b'Z'), ('ok', 7, b'I', len(index)))
        self.assertEqual(on_a.get_chunks(b'I', [0]), {0: index})
        chunks = on_a.get_chunks(b'F', [0, 1, 2])
        self.assertEqual([chunks[i] for i in range(3)], [data[:CHUNK], data[CHUNK:2 * CHUNK], data[2 * CHUNK:]])
        self.assertEqual(sorted(on_b.served), [(b'F', 0), (b'F', 1), (b'F', 2), (b'I', 0)])

        # A newer version announced on A reaches B's holder of the zone.
        newer = self.client('a', {b'I9': b'index of zone Z, version 9'})
        newer.announce([(b'Z', 9, b'I9')])
        self.assertEqual(on_b.zone_updates(), [(b'Z', 9)])
        # And B's client now gets the newer index from A's client, over the same channel.
        self.assertEqual(on_b.get_zone_index(b'Z'), ('ok', 9, b'I9', len(b'index of zone Z, version 9')))
        node_a.wait_line(r'^Debug: UPDATE channel uplink: channel created$')
        self.assertEqual(sum(l == 'Debug: UPDATE channel uplink: channel created' for l in node_a.lines), 1)

        # B goes away: A's clients get the errors of a cloud without zone or file.
        node_b.process.kill()
        node_b.wait_exit()
        node_a.wait_line(r'^Error: UPDATE channel uplink: ')
        self.assertEqual(on_a.get_zone_index(b'N'), ('error', EC_NO_ZONE_IN_CLOUD))
        self.assertEqual(on_a.get_chunks(b'F', [0, 1]), {0: EC_NO_SUCH_ENTRY, 1: EC_NO_SUCH_ENTRY})

        # A keeps asking for a channel, each gap longer than the one before.
        failed = re.compile(r'^Error: UPDATE channel uplink: channel creation failed: Cannot connect to '
                            r'127\.0\.0\.1:%d: .*Connection refused' % port_b)
        times = []
        deadline = time.monotonic() + 20
        while len(times) < 6 and time.monotonic() < deadline:
            count = sum(1 for line in list(node_a.lines) if failed.search(line))
            while len(times) < count:
                times.append(time.monotonic())
            time.sleep(0.005)
        self.assertGreaterEqual(len(times), 6, node_a.lines[-20:])
        gaps = [later - earlier for earlier, later in zip(times[1:], times[2:])]
        # Factors 4, 6, 9, 13 of 50..150 ms: together at least their lower bounds (the lines are
        # read on a thread, so one gap may look shorter when its line was read late), the last
        # the longest.
        self.assertGreaterEqual(sum(gaps), (4 + 6 + 9 + 13) * 0.05, gaps)
        self.assertGreater(gaps[-1], gaps[0], gaps)

        node_a.send_signal(signal.SIGTERM)
        self.assertEqual(node_a.wait_exit(), 107)
        self.assertIsNotNone(node_b_id)

    def test_new_credentials_replace_the_uplink_channel_quietly(self):
        port_b = un.free_port()
        self.start('b', un.listen_config(self.work, 'b', port_b) + un.update_config(os.path.join(self.work, 'b.sock')))
        settings = un.update_config(os.path.join(self.work, 'a.sock'),
                                    'socket { address: "127.0.0.1" port: %d }' % port_b)
        first_key = un.make_rsa_key(os.path.join(self.work, 'a1.pem'))
        node_a = self.start('a', settings + 'rsa_key_path: "%s"\n' % first_key)
        node_a.wait_line(r'^Debug: UPDATE channel uplink: channel created$')

        # Only the key changes: a new provider, a new channel, no "using uplink" line.
        before = len(node_a.lines)
        infos = node_a.count(un.bs.ToBrannd.MY_INFO_NOTIFICATION)
        second_key = un.make_rsa_key(os.path.join(self.work, 'a2.pem'))
        un.write_config(node_a.config_path, settings + 'rsa_key_path: "%s"\n' % second_key)
        node_a.send_signal(signal.SIGHUP)
        node_a.wait_message(un.bs.ToBrannd.MY_INFO_NOTIFICATION, count=infos + 1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and 'Debug: UPDATE channel uplink: channel created' not in node_a.lines[before:]:
            time.sleep(0.01)
        later = node_a.lines[before:]
        self.assertIn('Debug: UPDATE channel uplink: channel created', later)
        self.assertEqual([line for line in later if line.startswith('Notice: UPDATE channel: ')], [])


if __name__ == '__main__':
    unittest.main(verbosity=2)
