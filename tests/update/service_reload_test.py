"""The update channel service across reloads under the BrannD stand-in: what the first reload
logs, a reload that changes nothing, a moved socket that keeps its clients, an emptied socket
path that closes the listener, switching off and on again, and settings that refuse the
configuration."""

import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import update_nodes as un

UpdateClient = un.update_client.UpdateClient
ToBrannd = un.bs.ToBrannd
PREFIX = 'Notice: UPDATE channel: '


def wait_count(node, line, count, timeout=5.0):
    """Whether `count` lines equal to `line` arrive within the time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sum(1 for seen in list(node.lines) if seen == line) >= count:
            return True
        time.sleep(0.01)
    return False


class service_reload_test(unittest.TestCase):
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

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self, config_text):
        node = un.start_node(self.work, 'node', config_text)
        self.nodes.append(node)
        return node

    def reload(self, node, config_text):
        """Applies a new configuration and returns the update channel's notice lines it logged."""
        un.write_config(node.config_path, config_text)
        before = len(node.lines)
        infos = node.count(ToBrannd.MY_INFO_NOTIFICATION)
        node.send_signal(signal.SIGHUP)
        node.wait_message(ToBrannd.MY_INFO_NOTIFICATION, count=infos + 1)
        time.sleep(0.1)  # standard error is read on a thread of its own
        return [line for line in node.lines[before:] if line.startswith(PREFIX)]

    def client(self, name):
        client = UpdateClient(self.path(name))
        self.clients.append(client)
        return client

    def test_reloads(self):
        uplink = 'socket { address: "127.0.0.1" port: %d }' % un.free_port()
        config = un.update_config(self.path('one.sock'), uplink)
        node = self.start(config)
        node.wait_message(ToBrannd.MY_INFO_NOTIFICATION)
        time.sleep(0.1)
        self.assertEqual([line for line in node.lines if line.startswith(PREFIX)], [
            PREFIX + 'accepting local clients at ' + self.path('one.sock'),
            PREFIX + 'using uplink ' + uplink,
            PREFIX + 'enabled',
        ])
        self.assertIn('Info: UPDATE channel: protocol version 1.0', node.lines)
        self.assertEqual(os.stat(self.path('one.sock')).st_mode & 0o777, 0o771)

        first = self.client('one.sock')
        first.announce([(b'Z', 3, None)])
        node.wait_line(r'^Info: Local client 0: started$')

        # The same settings again: nothing logged, nothing replaced.
        self.assertEqual(self.reload(node, config), [])

        # A new path: the listener moves, the connected client stays.
        self.assertEqual(self.reload(node, un.update_config(self.path('two.sock'), uplink)),
                         [PREFIX + 'accepting local clients at ' + self.path('two.sock')])
        self.assertFalse(os.path.exists(self.path('one.sock')))
        second = self.client('two.sock')
        second.announce([(b'Z', 5, None)])
        self.assertEqual(first.zone_updates(), [(b'Z', 5)])

        # An emptied path closes the listener and keeps the daemon and its clients.
        self.assertEqual(self.reload(node, un.update_config('', uplink)),
                         [PREFIX + 'not accepting local clients'])
        self.assertFalse(os.path.exists(self.path('two.sock')))
        first.announce([(b'Z', 6, None)])
        self.assertEqual(second.zone_updates(), [(b'Z', 6)])

        # Off: every client is removed; on again, local clients are counted from 0.
        self.assertEqual(self.reload(node, un.update_config(self.path('two.sock'), uplink).replace(
            'update_channel: true', 'update_channel: false')), [PREFIX + 'disabled'])
        for client in (first, second):
            with self.assertRaises(ConnectionError):
                client.zone_updates(timeout=5)
        self.assertEqual(self.reload(node, un.update_config(self.path('two.sock'), uplink)), [
            PREFIX + 'accepting local clients at ' + self.path('two.sock'),
            PREFIX + 'using uplink ' + uplink,
            PREFIX + 'enabled',
        ])
        self.client('two.sock')
        self.assertTrue(wait_count(node, 'Info: Local client 0: started', 2), node.lines)

        # Every client arrived and left is counted for BrannD.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            stats = [m.stat.update for m in list(node.received) if m.tag == ToBrannd.MY_STAT_NOTIFICATION]
            if sum(getattr(s, 'in') for s in stats) == 3 and sum(s.out for s in stats) == 2:
                break
            time.sleep(0.1)
        self.assertEqual((sum(getattr(s, 'in') for s in stats), sum(s.out for s in stats)), (3, 2))

        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_exit(), 107)

    def test_settings_that_refuse_the_configuration(self):
        long_path = os.path.join(self.work, 'x' * (104 - len(self.work) - 1))
        self.assertEqual(len(long_path), 104)
        cases = [
            (un.update_config(long_path), 'Cannot bind to %s: File name too long' % long_path),
            (un.update_config(self.path('u.sock')).replace(un.OWN_GROUP, 'no-such-group-here'),
             'Cannot get gid for group no-such-group-here: No such group'),
            (un.update_config(self.path('u.sock'), 'socket { address: "localhost" port: 4040 }'),
             'uplink address "localhost" is no IP address'),
        ]
        for config, text in cases:
            with self.subTest(text=text):
                node = self.start(config)
                self.assertEqual(node.wait_exit(), 102)
                self.assertTrue(any(line.startswith('Error: Cannot apply configuration (revision 1): ' + text)
                                    for line in node.lines), node.lines)


if __name__ == '__main__':
    unittest.main(verbosity=2)
