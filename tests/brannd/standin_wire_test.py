"""The BrannD stand-in's wire code against hand-made golden bytes, over a loopback socket
pair, and its launcher and command against a small fake daemon (not the real one)."""

import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import daemon_harness as harness
from application_pb2 import AppInfo

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_DIR = harness.STANDIN_DIR
PYTHON3 = harness.PYTHON3
bs = harness.bs


def golden_rows():
    rows = {}
    with open(os.path.join(HERE, 'golden_bytes.txt'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            direction, name, text, hex_bytes = (part.strip() for part in line.split('|'))
            message_type = bs.ToBrannd if direction == 'to_brannd' else bs.ToDaemon
            rows[name] = (bs.parse_text(text, message_type), bytes.fromhex(hex_bytes))
    return rows


GOLDEN = golden_rows()


def write_file(directory, name, text):
    """Writes the file at once (a reader never sees half of it)."""
    path = os.path.join(directory, name)
    with open(path + '.new', 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(path + '.new', path)
    return path


class GoldenBytes(unittest.TestCase):
    def test_every_row_encodes_and_decodes(self):
        for name, (message, payload) in GOLDEN.items():
            with self.subTest(name):
                self.assertEqual(message.SerializeToString().hex(' '), payload.hex(' '))
                decoded = type(message)()
                decoded.ParseFromString(payload)
                self.assertEqual(decoded, message)

    def test_standin_builds_the_golden_answers(self):
        def config_of(name):
            message = GOLDEN[name][0]
            return bs.config_response(message.config_revision, message.config)
        built = {
            'config_empty': config_of('config_empty'),
            'config_fields': config_of('config_fields'),
            'config_uplinks': config_of('config_uplinks'),
            'ncheck_socket': bs.socket_response(bs.ToDaemon.GET_NCHECK_RESPONSE, path='/s'),
            'se_error': bs.socket_response(bs.ToDaemon.GET_SE_RESPONSE, code=119, what='x'),
            'se_error_zero': bs.socket_response(bs.ToDaemon.GET_SE_RESPONSE, code=0),
            'url_check_socket': bs.socket_response(bs.ToDaemon.GET_URL_CHECK_RESPONSE, path='/u'),
            'appinfo_one': bs.appinfo_notification([AppInfo(app=2, pid=1)]),
            'appinfo_unknown_values': bs.appinfo_notification(
                [AppInfo(app=9999, pid=5, config_revision=3, exit_code=250)]),
        }
        for name, message in built.items():
            with self.subTest(name):
                self.assertEqual(message.SerializeToString().hex(' '), GOLDEN[name][1].hex(' '))

    def test_frame_is_little_endian_length_then_payload(self):
        self.assertEqual(bs.frame(GOLDEN['get_config_request'][1]), bytes.fromhex('02 00 00 00 08 01'))
        self.assertEqual(bs.frame(b'x' * 0x1234)[:4], bytes.fromhex('34 12 00 00'))
        self.assertEqual(bs.frame(b''), bytes(4))

    def test_one_line_form(self):
        cases = [
            ('my_info_empty', 'MY_INFO_NOTIFICATION config_revision: 7 info { }'),
            ('get_config_request', 'GET_CONFIG_REQUEST'),
            ('get_se_request', 'GET_SE_REQUEST app: 2'),
            ('my_stat_counts', 'MY_STAT_NOTIFICATION stat { update { base: 1 in: 2 out: 3 } '
                               'file { base: 0 in: 0 out: 0 } engine { base: 0 in: 0 out: 0 } '
                               'url { base: 0 in: 0 out: 0 } se_adaptor { base: 200 in: 0 out: 0 } }'),
        ]
        for name, line in cases:
            with self.subTest(name):
                self.assertEqual(bs.one_line(GOLDEN[name][0]), line)


class Loopback(unittest.TestCase):
    """A conversation on one end of a socket pair; the test plays the daemon with raw bytes."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        config_text = bs.text_format.MessageToString(GOLDEN['config_fields'][0].config)
        self.config = bs.ConfigFile(write_file(self.directory.name, 'tarnd.conf', config_text))
        self.daemon, supervisor = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.daemon.settimeout(60)
        self.printed = []
        self.conversation = bs.Conversation(
            supervisor, self.config, echo=self.printed.append,
            socket_paths={bs.ToBrannd.GET_NCHECK_REQUEST: '/s', bs.ToBrannd.GET_URL_CHECK_REQUEST: '/u'},
            appinfo=[AppInfo(app=2, pid=1)]).start()

    def tearDown(self):
        self.daemon.close()
        self.conversation.close()
        self.directory.cleanup()

    def read_frame(self):
        (size,) = struct.unpack('<I', self.daemon.recv(4, socket.MSG_WAITALL))
        return self.daemon.recv(size, socket.MSG_WAITALL)

    def ask(self, request_name):
        self.daemon.sendall(struct.pack('<I', len(GOLDEN[request_name][1])) + GOLDEN[request_name][1])
        return self.read_frame()

    def test_requests_get_their_answers(self):
        self.assertEqual(self.ask('get_config_request'), GOLDEN['config_fields'][1])
        self.assertEqual(self.ask('get_ncheck_request'), GOLDEN['ncheck_socket'][1])
        self.assertEqual(self.ask('get_url_check_request'), GOLDEN['url_check_socket'][1])
        self.assertEqual(self.ask('subscribe_to_appinfo'), GOLDEN['appinfo_one'][1])
        refusal = bs.ToDaemon()
        refusal.ParseFromString(self.ask('get_se_request'))
        self.assertEqual(refusal.tag, bs.ToDaemon.GET_SE_RESPONSE)
        self.assertFalse(refusal.HasField('socket_path'))
        self.assertEqual(refusal.error.code, 119)

    def test_paths_taken_away_give_the_error_form(self):
        # Tests change the paths while the daemon runs; every request is answered as they are then.
        self.conversation.socket_paths.clear()
        cases = [
            ('get_ncheck_request', bs.ToDaemon.GET_NCHECK_RESPONSE, 123),
            ('get_url_check_request', bs.ToDaemon.GET_URL_CHECK_RESPONSE, 116),
            ('get_se_request', bs.ToDaemon.GET_SE_RESPONSE, 119),
        ]
        for request, response_tag, code in cases:
            with self.subTest(request):
                answer = bs.ToDaemon()
                answer.ParseFromString(self.ask(request))
                self.assertEqual((answer.tag, answer.HasField('socket_path'), answer.error.code, answer.error.what),
                                 (response_tag, False, code, 'Not running'))

    def test_revision_counts_with_changes_of_the_file(self):
        answer = bs.ToDaemon()
        answer.ParseFromString(self.ask('get_config_request'))
        self.assertEqual(answer.config_revision, 1)
        self.assertFalse(self.config.load())  # unchanged
        answer.ParseFromString(self.ask('get_config_request'))
        self.assertEqual(answer.config_revision, 1)
        write_file(self.directory.name, 'tarnd.conf', 'log_level: LOG_LEVEL_INFO\n')
        answer.ParseFromString(self.ask('get_config_request'))
        self.assertEqual((answer.config_revision, answer.config.log_level), (2, 2))
        write_file(self.directory.name, 'tarnd.conf', 'log_level: NO_SUCH_LEVEL\n')
        answer.ParseFromString(self.ask('get_config_request'))  # the last good one stays
        self.assertEqual((answer.config_revision, answer.config.log_level), (2, 2))
        self.assertEqual(bs.ConfigFile(write_file(self.directory.name, 'fixed.conf', ''), revision=41).current()[0], 41)

    def test_notifications_are_recorded_and_printed(self):
        names = ['my_info_empty', 'my_info_se', 'my_stat_zero', 'my_stat_counts']
        self.daemon.sendall(b''.join(bs.frame(GOLDEN[name][1]) for name in names))
        self.conversation.wait_message(bs.ToBrannd.MY_STAT_NOTIFICATION, count=2)
        self.assertEqual(self.conversation.received, [GOLDEN[name][0] for name in names])
        self.assertIn('brannd: <-- MY_INFO_NOTIFICATION config_revision: 7 info { }', self.printed)

    def test_broken_input_ends_the_conversation(self):
        cases = [
            (struct.pack('<I', 0x4000001), 'message size is too big: 67108865'),
            (bs.frame(b'\x08'), 'invalid message: 08'),
            (bs.frame(b'\x08\x63'), 'invalid message: 08 63'),  # tag 99 is not a value
            (struct.pack('<I', 10) + b'\x08', 'end of file inside a message'),
            (b'', 'end of file'),
        ]
        for data, why in cases:
            with self.subTest(why):
                daemon, supervisor = socket.socketpair()
                conversation = bs.Conversation(supervisor, self.config).start()
                daemon.sendall(data)
                daemon.shutdown(socket.SHUT_WR)
                self.assertEqual(conversation.wait_failure(), why)
                daemon.close()
                conversation.close()


# Plays the daemon's side just far enough to check the launcher: orders a configuration at
# start and on SIGHUP, prints each answer, writes to the extra log pipe, exits 107 on SIGTERM.
FAKE_DAEMON = r'''
import os, signal, socket, struct, sys
link = socket.socket(fileno=int(os.environ["COM_VELTO_MONITOR"]))
def order(*_):
    link.sendall(bytes.fromhex("02 00 00 00 08 01"))
signal.signal(signal.SIGHUP, order)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(107))
if "COM_VELTO_ADD_LOG_PIPE" in os.environ:
    os.write(int(os.environ["COM_VELTO_ADD_LOG_PIPE"]), b"Notice: hello\n")
order()
while True:
    header = link.recv(4, socket.MSG_WAITALL)
    if len(header) < 4:
        sys.exit(1)
    print("answer", link.recv(struct.unpack("<I", header)[0], socket.MSG_WAITALL).hex(), flush=True)
'''


class Launcher(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.config_path = write_file(self.directory.name, 'tarnd.conf', '')

    def tearDown(self):
        self.directory.cleanup()

    def test_library_starts_signals_and_reports_the_status(self):
        standin = bs.Standin([PYTHON3, '-c', FAKE_DAEMON], bs.ConfigFile(self.config_path, revision=7),
                             log_pipe=True)
        try:
            standin.wait_line('^answer 080110072200$')
            standin.wait_line('^Notice: hello$', pipe=True)
            standin.send_signal(signal.SIGHUP)
            standin.wait_message(bs.ToBrannd.GET_CONFIG_REQUEST, count=2)
            standin.send_signal(signal.SIGTERM)
            self.assertEqual(standin.wait_exit(), 107)
        finally:
            standin.stop()

    def test_daemon_without_supervisor_end_sees_end_of_file(self):
        standin = bs.Standin([PYTHON3, '-c', FAKE_DAEMON], bs.ConfigFile(self.config_path), answer_config=False)
        try:
            standin.wait_message(bs.ToBrannd.GET_CONFIG_REQUEST)
            standin.close()
            self.assertEqual(standin.wait_exit(), 1)
        finally:
            standin.stop()

    def test_command_reconfigures_on_change_and_forwards_signals(self):
        command = subprocess.Popen(
            [PYTHON3, os.path.join(STANDIN_DIR, 'brannd_standin.py'), '--config', self.config_path,
             '--', PYTHON3, '-c', FAKE_DAEMON],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(command.stdout.readline(), 'brannd: <-- GET_CONFIG_REQUEST\n')
            self.assertEqual(command.stdout.readline(), 'brannd: --> GET_CONFIG_RESPONSE config_revision: 1 config { }\n')
            self.assertEqual(command.stdout.readline(), 'answer 080110012200\n')
            time.sleep(0.05)
            write_file(self.directory.name, 'tarnd.conf', 'log_level: LOG_LEVEL_INFO\n')
            expected = ['brannd: configuration revision 2, sending SIGHUP\n',
                        'brannd: <-- GET_CONFIG_REQUEST\n',
                        'brannd: --> GET_CONFIG_RESPONSE config_revision: 2 config { log_level: LOG_LEVEL_INFO }\n',
                        'answer 0801100222020802\n']
            self.assertEqual([command.stdout.readline() for _ in expected], expected)
            command.send_signal(signal.SIGTERM)
            self.assertEqual(command.wait(10), 107)
            self.assertEqual(command.stdout.readlines()[-1], 'brannd: daemon exited with status 107\n')
        finally:
            command.kill()
            command.wait()
            command.stdout.close()


if __name__ == '__main__':
    unittest.main()
