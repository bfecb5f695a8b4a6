"""The URL channel end to end: a local client on node A's URL-check adaptor gets the categories
of node B's URL checker (the stand-in) through A's uplink; a decoded request reaches B's checker
as URL text; without an uplink every answer is error 116; losing B fails the pending checks and
the next check after B is back opens a new channel."""

import os
import time
import unittest

import daemon_harness as harness
import standins
from url_nodes import EC_NO_URL_CHECK, UC_ADULT_CONTENT, UC_OWNERS_NOTICE, adaptor_path, url_client, url_config


class two_daemons_test(harness.daemon_test_case):
    work_prefix = 'tarnd-url-'

    def setUp(self):
        super().setUp()
        self.clients = []
        self.checker = None

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.checker:
            self.checker.stop()
        super().tearDown()

    def start(self, name, config_text, **settings):
        node = self.start_daemon(config_text, name, **settings)
        node.wait_line(r'^Notice: URL channel: enabled$')
        node.wait_line(r'^Notice: UrlCheck adaptor: accepting local clients at ')
        return node

    def start_b(self, text):
        return self.start('b', text, socket_paths={harness.ToBrannd.GET_URL_CHECK_REQUEST: self.checker_path})

    def client(self, name):
        client = url_client.UrlClient(adaptor_path(self.work, name))
        self.clients.append(client)
        return client

    def test_checks_through_the_uplink_nodes_url_checker(self):
        self.checker_path = os.path.join(self.work, 'checker.sock')
        # Answers come 1 s late, so that a check is still pending when B goes.
        self.checker = standins.urlcheck(self.checker_path, '--delay', '1000')
        port_b = harness.free_port()
        b_text = harness.listen_config(self.work, 'b', port_b) + url_config(self.work, 'b')
        node_b = self.start_b(b_text)
        node_a = self.start('a', url_config(self.work, 'a', 'socket { address: "127.0.0.1" port: %d }' % port_b))
        node_a_id = node_a.wait_line(r'^Info: Node ID: ([0-9A-F]{8})$').group(1)
        self.assertIn('Notice: URL channel: using uplink socket { address: "127.0.0.1" port: %d }' % port_b,
                      node_a.lines)

        on_a = self.client('a')
        # A raw URL with both kinds of address: B's categories under the client's own serial.
        self.assertEqual(on_a.check(7, raw_url='http://adult.example/', addresses=['192.0.2.1', '2001:db8::1'],
                                    categories=[UC_ADULT_CONTENT, UC_OWNERS_NOTICE]),
                         (7, 0, [UC_ADULT_CONTENT], None))
        self.checker.wait_line(r'^1 <-- CHECK_URL_REQUEST serial: 1 raw_url: "http://adult\.example/" '
                               r'addresses \{ ip \{ address: "192\.0\.2\.1" \} ip \{ address: "2001:db8::1" \} \}$')
        node_b.wait_line(r'^Info: URL channel client %s 127\.0\.0\.1:\d+: started$' % node_a_id)
        node_a.wait_line(r'^Info: UrlCheck adaptor client 0: check URL: http://adult\.example/$')

        # A decoded request travels as its encoded text.
        self.assertEqual(on_a.check(8, host='b\u00fccher.example', path='/a b', parameters=[('q', 'x y')]),
                         (8, 0, [], None))
        self.checker.wait_line(r'^1 <-- CHECK_URL_REQUEST serial: 2 '
                               r'raw_url: "xn--bcher-kva\.example/a%20b\?q=x%20y" addresses \{ \}$')

        # User-info stays out of A's log.
        self.assertEqual(on_a.check(9, raw_url='http://me:secret@pirate.example/x'),
                         (9, 0, [UC_OWNERS_NOTICE], 'https://legal.example/'))
        self.assertIn('Info: UrlCheck adaptor client 0: check URL: http://pirate.example/x', node_a.lines)
        self.assertFalse([line for line in node_a.lines if 'secret' in line])

        # B goes while a check waits for its checker: the check fails.
        on_a.send(10, raw_url='http://casino.example/')
        self.checker.wait_line(r'^1 <-- CHECK_URL_REQUEST serial: 4 raw_url: "http://casino\.example/"')
        node_b.stop()
        serial, error, categories, legal_url = on_a.receive()
        self.assertEqual(serial, 10)
        self.assertNotIn(error, (0, EC_NO_URL_CHECK))
        self.assertEqual((categories, legal_url), ([], None))
        # While B is away no channel can be had.
        self.assertEqual(on_a.check(11, raw_url='http://casino.example/'), (11, EC_NO_URL_CHECK, [], None))

        # B is back: the next check opens a new channel.
        requests = sum(line == 'Debug: URL channel uplink: requesting channel' for line in node_a.lines)
        node_b = self.start_b(b_text)
        answer = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            answer = on_a.check(12, raw_url='http://casino.example/')
            if answer[1] != EC_NO_URL_CHECK:
                break
            time.sleep(0.2)
        self.assertEqual(answer, (12, 0, [6], None))
        self.assertGreater(sum(line == 'Debug: URL channel uplink: requesting channel' for line in node_a.lines),
                           requests)
        self.assertGreaterEqual(sum(line == 'Debug: URL channel uplink: channel created' for line in node_a.lines), 2)

    def test_without_uplink_every_answer_is_116(self):
        self.start('a', url_config(self.work, 'a'))
        on_a = self.client('a')
        for serial in (1, 2):
            on_a.send(serial, raw_url='http://adult.example/', addresses=['192.0.2.1'])
        on_a.send(3, host='example.org', path='/')
        answers = sorted(on_a.receive() for _ in range(3))
        self.assertEqual(answers, [(s, EC_NO_URL_CHECK, [], None) for s in (1, 2, 3)])

    def test_a_request_breaking_the_protocol_ends_that_client_only(self):
        node = self.start('a', url_config(self.work, 'a'))
        bad, good = self.client('a'), self.client('a')
        bad.send_payload(url_client.uc.ClientMessage(tag=1, raw_url='http://x.example/').SerializeToString())
        self.assertIsNone(bad.receive())  # no serial: the connection ends
        self.assertEqual(good.check(5, raw_url='http://x.example/'), (5, EC_NO_URL_CHECK, [], None))
        node.wait_line(r'^Info: UrlCheck adaptor client 0: Protocol violation')


if __name__ == '__main__':
    unittest.main()
