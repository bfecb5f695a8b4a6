"""A channel whose uplink is found by DNS SRV, end to end: node A's URL channel has the uplink
`dns { service_name: "tarn" }` and a resolv.conf of the test's own whose first name server is
down (a socket of the test that never answers) and whose second is dnsmasq, both on port 53 of
loopback addresses. dnsmasq answers _tarn._tcp.example.test with a priority-10 target where
nothing listens and a priority-20 target that is node B. A's first check looks in the search
domain other.test and finds nothing; after resolv.conf's search line names example.test and the
same configuration is applied again, the check opens the channel on B after one "cannot
connect" for the first target, each question having waited on the dead server only as long as
resolv.conf's time-out and attempts say. Needs root (port 53); exits 77 otherwise."""

import grp
import os
import random
import re
import shutil
import signal
import socket
import sys
import threading
import time
import unittest

import daemon_harness as harness
import standins

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'urlcheck-standin'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'url-client'))
import url_client  # noqa: E402

OWN_GROUP = grp.getgrgid(os.getgid()).gr_name
EC_NO_URL_CHECK = 116
UC_GAMBLING = 6


def free_on_port_53(address):
    """Whether nobody holds UDP and TCP port 53 of the address."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_INET, kind) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, 53))
            except OSError:
                return False
    return True


def loopback_pair():
    """Two neighbouring loopback addresses free on port 53, the lower one first."""
    for _ in range(50):
        low = random.randrange(100, 250)
        pair = ('127.0.0.%d' % low, '127.0.0.%d' % (low + 1))
        if all(map(free_on_port_53, pair)):
            return pair
    raise RuntimeError('no free pair of loopback addresses on port 53')


def question_of(datagram):
    """The (name, type) of a DNS question message."""
    labels, offset = [], 12
    while datagram[offset]:
        length = datagram[offset]
        labels.append(datagram[offset + 1:offset + 1 + length].decode('ascii', 'replace'))
        offset += 1 + length
    return '.'.join(labels) + '.', int.from_bytes(datagram[offset + 1:offset + 3], 'big')


class dead_name_server:
    """A UDP socket on port 53 of `address` that takes questions and never answers."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.questions = []
        self.running = True
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        while self.running:
            try:
                datagram, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.questions.append(question_of(datagram))

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class dns_uplink_test(harness.daemon_test_case):
    work_prefix = 'tarnd-dns-'

    def setUp(self):
        super().setUp()
        self.servers = []
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        for server in reversed(self.servers):
            server.stop()
        super().tearDown()

    def write_resolv_conf(self, dead, live, search):
        # Only the first option of a line counts: one line each.
        with open(self.resolv_conf, 'w', encoding='ascii') as f:
            f.write('nameserver %s\nnameserver %s\nsearch %s\noptions timeout:1\noptions attempts:1\n'
                    % (dead, live, search))

    def test_channel_opens_on_the_second_target_after_the_first_refuses(self):
        dead, live = loopback_pair()
        refused_port = harness.free_port()
        port_b = harness.free_port()
        self.servers.append(dead_name_server(dead))
        self.servers.append(standins.RecordedProcess(
            ['dnsmasq', '--keep-in-foreground', '--conf-file=/dev/null', '--no-resolv', '--no-hosts', '--no-poll',
             '--bind-interfaces', '--listen-address=' + live, '--port=53', '--pid-file=', '--user=root',
             '--log-facility=-', '--log-queries', '--local=/example.test/', '--local=/other.test/',
             '--srv-host=_tarn._tcp.example.test,nobody.example.test,%d,10,0' % refused_port,
             '--srv-host=_tarn._tcp.example.test,node-b.example.test,%d,20,0' % port_b,
             '--host-record=nobody.example.test,127.0.0.1', '--host-record=node-b.example.test,127.0.0.1'],
            ready=r'dnsmasq\[\d+\]: started, version '))
        self.resolv_conf = os.path.join(self.work, 'resolv.conf')
        self.write_resolv_conf(dead, live, 'other.test')

        checker_path = os.path.join(self.work, 'checker.sock')
        self.servers.append(standins.urlcheck(checker_path))
        node_b = self.start_daemon(
            harness.listen_config(self.work, 'b', port_b) + 'url_channel: true\nurl_check_adaptor_path: "%s"\ntrusted_group: "%s"\n'
            % (os.path.join(self.work, 'b-url.sock'), OWN_GROUP),
            'b', socket_paths={harness.ToBrannd.GET_URL_CHECK_REQUEST: checker_path})
        node_b.wait_line(r'^Notice: URL channel: enabled$')
        node_a = self.start_daemon(
            'url_channel: true\nurl_check_adaptor_path: "%s"\ntrusted_group: "%s"\ndns_resolver_conf_path: "%s"\n'
            'url_uplink { dns { service_name: "tarn" } }\n'
            % (os.path.join(self.work, 'a-url.sock'), OWN_GROUP, self.resolv_conf), 'a')
        node_a.wait_line(r'^Notice: UrlCheck adaptor: accepting local clients at ')
        self.assertIn('Notice: URL channel: using uplink dns { service_name: "tarn" }', node_a.lines)
        client = url_client.UrlClient(os.path.join(self.work, 'a-url.sock'), timeout=30)
        self.clients.append(client)

        # The search domain of the first resolv.conf has no such service.
        self.assertEqual(client.check(1, raw_url='http://casino.example/'), (1, EC_NO_URL_CHECK, [], None))
        node_a.wait_line(r'^Debug: DNS channel provider: cannot resolve service tarn in domain other\.test: ')
        node_a.wait_line(r'^Error: URL channel uplink: channel creation failed: '
                         r'Cannot find service tarn in domains \{ other\.test \}$')

        # The same configuration again, with resolv.conf now searching example.test.
        self.write_resolv_conf(dead, live, 'example.test')
        node_a.send_signal(signal.SIGHUP)
        node_a.wait_message(harness.ToBrannd.MY_INFO_NOTIFICATION, count=2)
        before = len(node_a.lines)
        asked = len(self.servers[0].questions)
        start = time.monotonic()
        self.assertEqual(client.check(2, raw_url='http://casino.example/'), (2, 0, [UC_GAMBLING], None))
        elapsed = time.monotonic() - start

        lines = node_a.lines[before:]
        refused = 'Debug: DNS channel provider: cannot connect to 127.0.0.1:%d: ' % refused_port
        self.assertEqual(sum(line.startswith(refused) for line in lines), 1, lines)
        self.assertEqual(sum('DNS channel provider: cannot connect to ' in line for line in lines), 1, lines)
        self.assertIn('Debug: DNS channel provider: resolved service tarn in domain example.test: '
                      'nobody.example.test. (127.0.0.1:%d), node-b.example.test. (127.0.0.1:%d)'
                      % (refused_port, port_b), lines)
        self.assertTrue(any(re.match(r'^Debug: DNS channel provider: connected to [0-9A-F]{8} 127\.0\.0\.1:%d$'
                                     % port_b, line) for line in lines), lines)
        node_b.wait_line(r'^Info: URL channel client [0-9A-F]{8} 127\.0\.0\.1:\d+: started$')

        # Each question went to the dead server twice (attempts:1), one second apart
        # (timeout:1), before dnsmasq answered: about 2 s for the SRV question and 2 s for the
        # address questions, asked together; the defaults would have taken 80 s.
        questions = self.servers[0].questions[asked:]
        expected = [('_tarn._tcp.example.test.', 33)] + [(target, kind) for target in (
            'nobody.example.test.', 'node-b.example.test.') for kind in (28, 1)]
        self.assertEqual(sorted(questions), sorted(expected * 2))
        self.assertGreater(elapsed, 3.5)
        self.assertLess(elapsed, 15)


def main():
    if os.geteuid() != 0 or shutil.which('dnsmasq') is None:
        print('skipped: needs root (name servers on port 53) and dnsmasq')
        return 77
    program = unittest.main(exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
