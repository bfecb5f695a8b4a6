"""The engine channel between two daemons under the BrannD stand-in: node A's uplink is node B.
What B's supervisor publishes of the scanning engine and of the central-management agent
reaches A, which reports the engine in use to its own supervisor; switching the channel off
counts B's channel client out and withdraws the engines reported."""

import os
import signal
import sys
import time

import daemon_harness as harness

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'brannd-standin'))
import application_pb2  # noqa: E402
import config_mode_pb2  # noqa: E402
import orlagent_appinfo_pb2  # noqa: E402
import se_appinfo_pb2  # noqa: E402

ToBrannd = harness.ToBrannd


def engine_config(work, name, uplink=None, enabled=True):
    text = 'engine_channel: %s\ntemp_dir: "%s"\n' % ('true' if enabled else 'false', os.path.join(work, name + '-tmp'))
    if uplink is not None:
        text += 'engine_uplink { %s }\n' % uplink
    return text


def agent_record(station_id, config_mode):
    record = application_pb2.AppInfo(app=application_pb2.APP_ORLAGENT, pid=5)
    agent = record.Extensions[orlagent_appinfo_pb2.orlagent_info]
    agent.config_mode = config_mode
    agent.accepted_by_server = 'central.example'
    agent.station.id = station_id
    return record


class two_daemons_test(harness.daemon_test_case):
    work_prefix = 'tarnd-engine-'

    def start_pair(self, b_records):
        port_b = harness.free_port()
        self.b_text = harness.listen_config(self.work, 'b', port_b) + engine_config(self.work, 'b')
        node_b = self.start_daemon(self.b_text, 'b', revision=None, appinfo=b_records)
        node_b.wait_line(r'^Notice: ENGINE channel: enabled$')
        self.uplink = 'socket { address: "127.0.0.1" port: %d }' % port_b
        node_a = self.start_daemon(engine_config(self.work, 'a', self.uplink), 'a', revision=None)
        node_a.wait_line(r'^Notice: ENGINE channel: enabled$')
        return node_a, node_b

    def reports(self, node):
        """The daemon's own records sent so far (MY_INFO_NOTIFICATION after the first, which
        acknowledges the configuration)."""
        with node.condition:
            return [m.info for m in node.received if m.tag == ToBrannd.MY_INFO_NOTIFICATION and m.HasField('info')]

    def reconfigure(self, node, text):
        with open(node.config_path, 'w', encoding='utf-8') as f:
            f.write(harness.STDERR_LOG + text)
        node.send_signal(signal.SIGHUP)

    def test_engine_in_use_reaches_the_downstream_supervisor(self):
        engine = harness.bs.scan_engine_appinfo(core_engine_version='7.1.2')
        cases = [
            ('no agent: not managed, no station id', [engine], None),
            ('agent on the specified configuration: its station id',
             [engine, agent_record('ST-1', config_mode_pb2.CONFIG_MODE_SPECIFIED)], 'ST-1'),
            ('agent on its fallback configuration: no station id',
             [engine, agent_record('ST-1', config_mode_pb2.CONFIG_MODE_FALLBACK)], None),
        ]
        for name, records, station_id in cases:
            with self.subTest(name):
                node_a, node_b = self.start_pair(records)
                node_b.wait_message(ToBrannd.SUBSCRIBE_TO_APPINFO)
                # The station id and the engine's record come one by one: the reports before
                # the last may lack either.
                expected = harness.bs.tarnd_appinfo_pb2.TarnDAppInfo()
                expected.se_adaptor_info.CopyFrom(engine.Extensions[se_appinfo_pb2.se_info])
                if station_id is not None:
                    expected.engine_orl_id = station_id
                harness.wait_for(lambda: expected in self.reports(node_a))
                time.sleep(0.3)
                self.assertEqual(self.reports(node_a)[-1], expected)
                if station_id is None:
                    self.assertFalse([r for r in self.reports(node_a) if r.HasField('engine_orl_id')])
                harness.stop(node_a)
                harness.stop(node_b)

    def test_switching_off_counts_clients_out_and_withdraws_the_engine(self):
        node_a, node_b = self.start_pair([harness.bs.scan_engine_appinfo()])
        node_a_id = node_a.wait_line(r'^Info: Node ID: ([0-9A-F]{8})$').group(1)
        node_b.wait_line(r'^Info: ENGINE channel client %s 127\.0\.0\.1:\d+: started$' % node_a_id, timeout=10)
        harness.wait_for(lambda: any(r.HasField('se_adaptor_info') for r in self.reports(node_a)))

        # B off: its one channel client goes; A loses the channel.
        self.reconfigure(node_b, self.b_text.replace('engine_channel: true', 'engine_channel: false'))
        node_b.wait_line(r'^Notice: ENGINE channel: disabled$')

        def engine_counts():
            with node_b.condition:
                return [(getattr(m.stat.engine, 'in'), m.stat.engine.out)
                        for m in node_b.received if m.tag == ToBrannd.MY_STAT_NOTIFICATION]
        counts = harness.wait_for(lambda: [c for c in engine_counts() if c[1] == 1])
        self.assertEqual(counts[0], (1, 1))

        # A off: its report of the engine in use is withdrawn with an empty record (which the
        # acknowledgement of the configuration repeats).
        before = len(self.reports(node_a))
        self.assertTrue(self.reports(node_a)[-1].HasField('se_adaptor_info'))
        self.reconfigure(node_a, engine_config(self.work, 'a', self.uplink, enabled=False))
        node_a.wait_line(r'^Notice: ENGINE channel: disabled$')
        harness.wait_for(lambda: len(self.reports(node_a)) >= before + 2)
        self.assertEqual([r.ByteSize() for r in self.reports(node_a)[before:]], [0, 0])


if __name__ == '__main__':
    import unittest
    unittest.main()
