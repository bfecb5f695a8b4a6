"""A file of node A scanned on node B's engine (the scanning-engine stand-in) by a local
scanning client on A's scan-engine adaptor, both daemons under the BrannD stand-in: the marker
in the middle of a 1 MiB file is reported, a cure zeroes it in A's file, B's temporary folder
is empty afterwards; a scan while B restarts fails cleanly and the next one works; report
values this daemon does not know reach the client unchanged."""

import grp
import json
import os
import sys
import time

import daemon_harness as harness
import standins

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'scan-engine-standin'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'se-client'))
import se_client  # noqa: E402


OWN_GROUP = grp.getgrgid(os.getgid()).gr_name
MARKER = b'TARND-TEST-MARKER'
MARKER_OFFSET = 600000
SE_KNOWN_VIRUS = 1


class remote_scan_test(harness.daemon_test_case):
    work_prefix = 'tarnd-remote-scan-'

    def setUp(self):
        super().setUp()
        self.engine = None
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.engine:
            self.engine.stop()
        super().tearDown()

    def path(self, name):
        return os.path.join(self.work, name)

    def start_nodes(self, *engine_switches):
        """Node B with the stand-in engine, node A with B as its engine uplink."""
        self.engine = standins.scan_engine(self.path('se.sock'), self.path('se-record.json'), *engine_switches)
        os.mkdir(self.path('b-tmp'))
        port_b = harness.free_port()
        self.b_text = harness.listen_config(self.work, 'b', port_b) + 'engine_channel: true\ntemp_dir: "%s"\n' % self.path('b-tmp')
        node_b = self.start_b()
        a_text = ('engine_channel: true\ntemp_dir: "%s"\nscan_engine_adaptor_path: "%s"\ntrusted_group: "%s"\n'
                  'engine_uplink { socket { address: "127.0.0.1" port: %d } }\n'
                  % (self.path('a-tmp'), self.path('a-se.sock'), OWN_GROUP, port_b))
        node_a = self.start_daemon(a_text, 'a')
        node_a.wait_line(r'^Notice: ENGINE channel: enabled$')
        return node_a, node_b

    def start_b(self):
        node_b = self.start_daemon(self.b_text, 'b',
                                   socket_paths={harness.ToBrannd.GET_SE_REQUEST: self.path('se.sock')})
        node_b.wait_line(r'^Notice: ENGINE channel: enabled$')
        return node_b

    def client(self):
        client = se_client.SeClient(self.path('a-se.sock'), timeout=30)
        self.clients.append(client)
        return client

    def marked_file(self, name, virus=True):
        data = bytearray(os.urandom(1 << 20))
        if virus:
            data[MARKER_OFFSET:MARKER_OFFSET + len(MARKER)] = MARKER
        with open(self.path(name), 'wb') as f:
            f.write(data)
        return self.path(name)

    def test_demo_scan_and_cure(self):
        self.start_nodes('--cure', 'zero')
        infected = self.marked_file('big.bin')
        clean = self.marked_file('clean.bin', virus=False)
        with open(infected, 'rb') as f:
            before = f.read()
        on_a = self.client()

        result = on_a.scan_file(1, infected)
        self.assertEqual(result.serial, 1)
        report = result.scan_report
        self.assertEqual(report.object, infected.encode())
        self.assertEqual([(v.type, v.name) for v in report.virus], [(SE_KNOWN_VIRUS, 'Test.Marker')])
        self.assertFalse(report.HasField('error'))
        self.assertFalse(report.cured)
        with open(infected, 'rb') as f:
            self.assertEqual(f.read(), before)  # no cure asked for: untouched

        report = on_a.scan_file(2, clean).scan_report
        self.assertEqual(list(report.virus), [])
        self.assertFalse(report.HasField('error'))

        report = on_a.scan_file(3, infected, cure=True).scan_report
        self.assertEqual([v.name for v in report.virus], ['Test.Marker'])
        self.assertTrue(report.cured)
        with open(infected, 'rb') as f:
            after = f.read()
        self.assertEqual(after[MARKER_OFFSET:MARKER_OFFSET + len(MARKER)], bytes(len(MARKER)))
        self.assertEqual(after[:MARKER_OFFSET], before[:MARKER_OFFSET])
        self.assertEqual(after[MARKER_OFFSET + len(MARKER):], before[MARKER_OFFSET + len(MARKER):])

        # The engine asked for missing pieces of the file, which came from A.
        self.assertTrue([e for e in self.engine_record() if 'region_fault' in str(e.get('kind'))])
        self.assertEqual(self.b_temp_files(), [])

    def engine_record(self):
        with open(self.path('se-record.json'), encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]

    def b_temp_files(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while os.listdir(self.path('b-tmp')) and time.monotonic() < deadline:
            time.sleep(0.05)
        return os.listdir(self.path('b-tmp'))

    def test_scan_while_the_uplink_node_restarts(self):
        node_a, node_b = self.start_nodes('--fault', 'hang@1')
        infected = self.marked_file('big.bin')
        on_a = self.client()
        on_a.scan(1, infected)
        node_b.wait_line(r'ENGINE channel client [0-9A-F]{8} 127\.0\.0\.1:\d+: session \d+: call scan_sparse_file',
                         timeout=10)
        harness.stop(node_b)
        report = on_a.result(1).scan_report
        self.assertNotEqual(report.error, 0)
        self.assertEqual(list(report.virus), [])
        self.assertEqual(self.b_temp_files(), [])

        # B comes back with an engine that answers.
        self.engine.stop()
        if os.path.exists(self.path('se.sock')):
            os.unlink(self.path('se.sock'))
        self.engine = standins.scan_engine(self.path('se.sock'), self.path('se-record.json'))
        self.start_b()
        deadline = time.monotonic() + 20
        serial = 2
        while True:
            report = on_a.scan_file(serial, infected).scan_report
            if not report.HasField('error') or time.monotonic() > deadline:
                break
            serial += 1
            time.sleep(0.2)
        self.assertFalse(report.HasField('error'), str(report))
        self.assertEqual([v.name for v in report.virus], ['Test.Marker'])
        self.assertEqual(self.b_temp_files(), [])

    def test_report_values_the_daemon_does_not_know_pass_unchanged(self):
        self.start_nodes('--virus-type', '77')
        report = self.client().scan_file(1, self.marked_file('big.bin')).scan_report
        self.assertEqual([(v.type, v.name) for v in report.virus], [(77, 'Test.Marker')])


if __name__ == '__main__':
    import unittest
    unittest.main()
