"""The whole daemon under the BrannD stand-in refuses a discovery responder port it cannot use."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

BUILD_DIR = os.environ['TARND_BUILD_DIR']
BIN = os.environ['TARND_BIN']
sys.path.insert(0, os.path.join(BUILD_DIR, 'tools', 'brannd-standin'))

import brannd_standin as bs  # noqa: E402

ToBrannd = bs.ToBrannd
STDERR_LOG = 'log_level: LOG_LEVEL_DEBUG\nactual_log { type: STDERR }\n'
REFUSED = 'Error: Cannot apply configuration (revision 7): '


class responder_port_test(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='tarnd-discovery-')
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, config_text):
        path = os.path.join(self.dir, 'tarnd.conf')
        with open(path, 'w', encoding='utf-8') as f:
            f.write(STDERR_LOG + config_text)
        env = {k: v for k, v in os.environ.items() if k not in ('COM_VELTO_MONITOR', 'COM_VELTO_ADD_LOG_PIPE')}
        daemon = bs.Standin([BIN], bs.ConfigFile(path, 7), env=env)
        self.daemons.append(daemon)
        return daemon

    def test_unusable_ports_end_the_daemon_with_a_configuration_error(self):
        cases = [
            ('discovery_responder_port: 75535\n',
             'discovery_responder_port 75535 is out of range: it must be 1 to 65535'),
            ('discovery_responder_port: 0\n', 'discovery_responder_port 0 is out of range: it must be 1 to 65535'),
            ('listen_address { socket { address: "::" port: 4040 } }\n',
             'discovery_responder_port is not set, but this node listens for node links or has a discover uplink'),
            ('url_channel: true\nurl_uplink { discover { } }\n',
             'discovery_responder_port is not set, but this node listens for node links or has a discover uplink'),
        ]
        for config, error in cases:
            with self.subTest(config=config):
                daemon = self.start(config)
                self.assertEqual(daemon.wait_exit(), 102)
                self.assertIn(REFUSED + error, daemon.lines)
                self.assertEqual(daemon.count(ToBrannd.MY_INFO_NOTIFICATION), 0)

    def test_a_usable_port_is_accepted(self):
        daemon = self.start('discovery_responder_port: 9999\nurl_channel: true\nurl_uplink { discover { } }\n')
        daemon.wait_line(r'^Notice: TarnD \S+: Ready for service$')
        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(), 107)


if __name__ == '__main__':
    unittest.main(verbosity=2)
