"""The URL channel switched on and off on the answering node B under the BrannD stand-in, with
two downstream nodes A1 and A2 whose uplink is B: off from the start, B takes no URL channel
(the downstream checks get 116) and logs neither "enabled" nor "disabled"; switched on, it
answers both; switched off with both channels and one local client of its own adaptor, it
counts all three out, closes them, and takes no channel again."""

import os
import signal
import time
import unittest

import daemon_harness as harness
import standins
from url_nodes import EC_NO_URL_CHECK, UC_ADULT_CONTENT, adaptor_path, url_client, url_config

SWITCH_LINES = ('Notice: URL channel: enabled', 'Notice: URL channel: disabled')


class answering_node_on_off_test(harness.daemon_test_case):
    work_prefix = 'tarnd-url-'

    def client(self, name):
        client = url_client.UrlClient(adaptor_path(self.work, name))
        self.addCleanup(client.close)
        return client

    def reload(self, node, config_text, line):
        """Applies a new configuration and waits for the line it must log."""
        with open(node.config_path, 'w', encoding='utf-8') as f:
            f.write(harness.STDERR_LOG + config_text)
        node.send_signal(signal.SIGHUP)
        node.wait_line('^%s$' % line)

    @staticmethod
    def check_until_answered(client, serial):
        """A check repeated while no channel can be had (the uplink does not retry by itself)."""
        deadline = time.monotonic() + 20
        while True:
            answer = client.check(serial, raw_url='http://adult.example/')
            if answer[1] != EC_NO_URL_CHECK or time.monotonic() > deadline:
                return answer
            time.sleep(0.2)

    def url_counts(self, node, expected, timeout=10.0):
        """The URL clients counted in and out in the node's reports, once they reach `expected`."""
        deadline = time.monotonic() + timeout
        while True:
            stats = [m.stat.url for m in list(node.received) if m.tag == harness.ToBrannd.MY_STAT_NOTIFICATION]
            counts = (sum(getattr(s, 'in') for s in stats), sum(s.out for s in stats))
            if counts == expected or time.monotonic() > deadline:
                return counts
            time.sleep(0.1)

    def test_switching_the_answering_node(self):
        checker_path = os.path.join(self.work, 'checker.sock')
        checker = standins.urlcheck(checker_path)
        self.addCleanup(checker.stop)
        port_b = harness.free_port()
        b_listen = harness.listen_config(self.work, 'b', port_b)
        node_b = self.start_daemon(b_listen + url_config(self.work, 'b', on=False), 'b', revision=None,
                                   socket_paths={harness.ToBrannd.GET_URL_CHECK_REQUEST: checker_path})
        harness.wait_ready(node_b)
        uplink = 'socket { address: "127.0.0.1" port: %d }' % port_b
        downstream = []
        for name in ('a1', 'a2'):
            node = self.start_daemon(url_config(self.work, name, uplink), name)
            node.wait_line(r'^Notice: UrlCheck adaptor: accepting local clients at ')
            downstream.append(self.client(name))

        # Off from the start: no URL channel is taken.
        self.assertEqual(downstream[0].check(1, raw_url='http://adult.example/'), (1, EC_NO_URL_CHECK, [], None))
        self.assertEqual([line for line in node_b.lines if line in SWITCH_LINES], [])
        self.assertFalse(os.path.exists(adaptor_path(self.work, 'b')))

        # On: both downstream nodes are answered over a channel each.
        self.reload(node_b, b_listen + url_config(self.work, 'b'), SWITCH_LINES[0])
        for serial, client in enumerate(downstream, 2):
            self.assertEqual(self.check_until_answered(client, serial), (serial, 0, [UC_ADULT_CONTENT], None))
        self.assertEqual(sum(1 for line in node_b.lines if ': started' in line and 'URL channel client ' in line), 2)
        local = self.client('b')
        node_b.wait_line(r'^Info: UrlCheck adaptor client 0: started$')

        # Off: every client is counted out and closed; no channel is taken any more.
        self.reload(node_b, b_listen + url_config(self.work, 'b', on=False), SWITCH_LINES[1])
        self.assertIsNone(local.receive())
        self.assertEqual(self.url_counts(node_b, (3, 3)), (3, 3))
        for serial, client in enumerate(downstream, 4):
            self.assertEqual(client.check(serial, raw_url='http://adult.example/'),
                             (serial, EC_NO_URL_CHECK, [], None))
        self.assertEqual([line for line in node_b.lines if line in SWITCH_LINES], list(SWITCH_LINES))


if __name__ == '__main__':
    unittest.main()
