"""The scanning-engine stand-in from outside: its frames decoded by protoc, a scripted host
driving sparse-file scans through it, its fault switches and its refusals."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import daemon_harness as harness

STANDIN_DIR = os.path.dirname(harness.tool('scan-engine-standin'))
PYTHON3 = harness.PYTHON3
sys.path.insert(0, STANDIN_DIR)

import scan_engine_standin as ses  # noqa: E402
from remote_engine_pb2 import CallbackResult, ShellToEngine  # noqa: E402

MARKER = b'TARND-TEST-MARKER'
CHUNK = 4096


def start_session(session_id, supported=('region_fault', 'region_update'), priority=None):
    envelope = ShellToEngine(session_id=session_id)
    start = envelope.start_session
    start.environment.host_system, start.environment.shell_version, start.environment.os_type = 8, 600, 0
    start.supported_callbacks.SetInParent()
    for kind in supported:
        setattr(start.supported_callbacks, kind, True)
    if priority is not None:
        start.priority = priority
    return envelope


def sparse_call(session_id, path, size, present, kind='scan_sparse_file_parted', cure=False):
    envelope = ShellToEngine(session_id=session_id)
    call = getattr(envelope.call, kind)
    call.id = path.encode()
    call.orig_path = b'/scanned/file'
    call.inode_info.size, call.inode_info.timestamp, call.inode_info.attributes = size, 1, 0o100644
    call.scan_options.cure = cure
    for offset, length in present:
        call.data_region.add(offset=offset, size=length)
    return envelope


def answer(session_id, kind=None, return_value=0, regions=()):
    envelope = ShellToEngine(session_id=session_id)
    result = envelope.callback_result
    result.return_value = return_value
    if kind == 'region_fault':
        result.region_fault.SetInParent()
        for offset, length in regions:
            result.region_fault.swapped_in_region.add(offset=offset, size=length)
    return envelope


class host_t:
    """The host's end of one connection, read and written by the test."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(path)

    def send(self, envelope):
        self.sock.sendall(ses.shell_frame(envelope))

    def receive_payload(self):
        return ses.read_frame(self.sock)

    def receive(self):
        """The next vl.EngineToShell (None at end of file); the se wrapper is checked here."""
        payload = self.receive_payload()
        if payload is None:
            return None
        message = ses.ServerMessage()
        message.ParseFromString(payload)
        assert message.tag == ses.ServerMessage.REMOTE_ENGINE_MESSAGE and not message.HasField('serial'), message
        return message.engine_message

    def close(self):
        self.sock.close()


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.socket_path = os.path.join(self.directory, 'se.sock')
        self.engine = None

    def tearDown(self):
        if self.engine:
            self.engine.stop()
        shutil.rmtree(self.directory)

    def start_engine(self, **settings):
        settings.setdefault('chunk_size', CHUNK)
        self.engine = ses.Engine(self.socket_path, **settings).start()
        host = host_t(self.socket_path)
        self.addCleanup(host.close)
        return host

    def data_file(self, size, marker_at=()):
        data = bytearray(os.urandom(size).replace(b'T', b'x'))
        for offset in marker_at:
            data[offset:offset + len(MARKER)] = MARKER
        path = os.path.join(self.directory, 'data-%d' % len(os.listdir(self.directory)))
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def scans(self, count=1):
        self.engine.wait_for(lambda record: sum(1 for e in record if e.get('event') == 'scan') >= count)
        return [e for e in self.engine.record if e.get('event') == 'scan']


class WireFromOutside(EngineCase):
    """The command's frames, decoded with protoc from the raw bytes, and its record file."""

    def test_command_answers_in_the_engine_framing(self):
        record_path = os.path.join(self.directory, 'record.jsonl')
        command = subprocess.Popen(
            [PYTHON3, os.path.join(STANDIN_DIR, 'scan_engine_standin.py'), '--socket', self.socket_path,
             '--record', record_path, '--pattern', 'offsets:0', '--chunk-size', '16'],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(command.stdout.readline(), 'listening on %s\n' % self.socket_path)
            host = host_t(self.socket_path)
            host.send(start_session(3, priority=-7))
            version_call = ShellToEngine(session_id=3)
            version_call.call.get_engine_version.SetInParent()
            host.send(version_call)
            version = host.receive_payload()
            host.send(sparse_call(3, self.data_file(40), 40, [], kind='scan_sparse_file'))
            fault = host.receive_payload()
            host.close()
            decoded = {}
            for name, payload in (('version', version), ('fault', fault)):
                run = subprocess.run(['protoc', '--decode_raw'], input=payload, capture_output=True, check=True)
                decoded[name] = run.stdout.decode().split()
            # se.ServerMessage: tag 6, no serial; engine_message 7 = vl.EngineToShell {session_id 1,
            # call_result 7 {return_value 500}} and {session_id 1, callback 6 {region_fault 100
            # {missed_region 1 {offset 1: 0, size 2: 16}}}}.
            self.assertEqual(decoded['version'], ['1:', '6', '7', '{', '1:', '3', '7', '{', '500:', '1100', '}', '}'])
            self.assertEqual(decoded['fault'], ['1:', '6', '7', '{', '1:', '3', '6', '{', '100', '{', '1', '{',
                                                '1:', '0', '2:', '16', '}', '}', '}', '}'])
        finally:
            command.terminate()
            self.assertEqual(command.wait(10), 0)
            command.stdout.close()
        self.assertFalse(os.path.exists(self.socket_path))
        record = ses.read_record(record_path)
        self.assertEqual([(e.get('dir'), e.get('kind'), e.get('event')) for e in record],
                         [(None, None, 'connected'), ('in', 'start_session', None),
                          ('in', 'call.get_engine_version', None), ('out', 'call_result', None),
                          ('in', 'call.scan_sparse_file', None), ('out', 'callback.region_fault', None),
                          (None, None, 'scan'), (None, None, 'disconnected')])
        self.assertIn('priority: -7', record[1]['text'])
        self.assertIn('environment { host_system: 8 shell_version: 600 os_type: 0 }', record[1]['text'])
        self.assertEqual((record[6]['faults'], record[6]['result']), (1, 'abandoned'))

    def test_refusals_close_the_connection(self):
        not_shell = ses.ClientMessage(tag=ses.ClientMessage.SCAN_FILE_REQUEST, serial=1)
        not_shell.scan_file_request.path = '/x'
        callback_result_first = answer(0)
        second_call = ShellToEngine(session_id=0)
        second_call.call.get_api_version.SetInParent()
        cases = [
            ('another tag', [ses.frame(not_shell.SerializeToString())], 'unexpected message'),
            ('garbage', [ses.frame(b'\x08')], 'invalid message: 08'),
            ('oversized', [b'\x01\x00\x00\x04'], 'message size is too big: 67108865'),
            ('answer without callback', [ses.shell_frame(start_session(0)), ses.shell_frame(callback_result_first)],
             'session 0: callback result without a callback'),
            # The scan has all its data and hangs (no callback outstanding): the host's turn has not come.
            ('call while a call runs', [ses.shell_frame(start_session(0)),
                                        ses.shell_frame(sparse_call(0, self.data_file(10), 10, [(0, 10)])),
                                        ses.shell_frame(second_call)], 'session 0: call while a call runs'),
        ]
        self.start_engine(faults=[('hang', None)]).close()
        for name, frames, why in cases:
            with self.subTest(name):
                host = host_t(self.socket_path)
                for data in frames:
                    host.sock.sendall(data)
                while host.receive() is not None:
                    pass  # the connection ends
                host.close()
                closed = self.engine.wait_for(lambda record: [e for e in record if e.get('event') == 'disconnected'
                                                              and e['why'] != 'end of file'])
                self.assertTrue(closed[-1]['why'].startswith(why), closed[-1]['why'])
                self.engine.record.clear()


class SparseScans(EngineCase):
    def test_parted_scan_finds_the_marker_across_a_chunk_boundary_and_cures(self):
        size = 3 * CHUNK + 100
        marker_at = 2 * CHUNK - 5  # the marker straddles the second chunk boundary
        path = self.data_file(size, [marker_at])
        host = self.start_engine(cure='zero')
        host.send(start_session(1))
        host.send(sparse_call(1, path, size, [(0, CHUNK)], cure=True))
        seen = []
        while True:
            message = host.receive()
            kind = ses.kind_of(message)
            seen.append(kind)
            if kind == 'callback.region_fault':
                missed = [(r.offset, r.size) for r in message.callback.region_fault.missed_region]
                seen.append(missed)
                if len(seen) == 2:
                    # A nested call while handling the first callback; it is answered first.
                    nested = ShellToEngine(session_id=1)
                    nested.call.get_api_version.SetInParent()
                    host.send(nested)
                    inner = host.receive()
                    seen.append((ses.kind_of(inner), inner.call_result.return_value))
                host.send(answer(1, 'region_fault', regions=missed))
            elif kind == 'call_result_part':
                seen.append([(r.object, r.level, [(v.type, v.name) for v in r.virus])
                             for r in message.call_result_part.parted_scan_report])
            elif kind == 'callback.region_update':
                seen.append((message.callback.region_update.offset, message.callback.region_update.buf))
                host.send(answer(1, return_value=0))
            else:
                break
        self.assertEqual(seen, [
            'callback.region_fault', [(CHUNK, CHUNK)], ('call_result', ses.API_VERSION),
            'callback.region_fault', [(2 * CHUNK, CHUNK)],
            'call_result_part', [(b'/scanned/file//marker@%d' % marker_at, 1, [(1, 'Test.Marker')])],
            'callback.region_fault', [(3 * CHUNK, 100)],
            'callback.region_update', (marker_at, bytes(len(MARKER))),
            'call_result.scan_sparse_file_parted'])
        final = message.call_result
        self.assertEqual(final.return_value, ses.RETURN_INFECTED)
        reports = final.scan_sparse_file_parted.parted_scan_report
        self.assertEqual([(r.object, r.level, r.size, r.cured) for r in reports], [(b'/scanned/file', 0, size, True)])
        self.assertFalse(final.scan_sparse_file_parted.HasField('inode_info'))
        (scan,) = self.scans()
        self.assertEqual({k: scan[k] for k in ('faults', 'missed_bytes', 'swapped_in_bytes', 'unfilled_bytes',
                                               'scanned_bytes', 'hits', 'cure', 'result')},
                         {'faults': 3, 'missed_bytes': 2 * CHUNK + 100, 'swapped_in_bytes': 2 * CHUNK + 100,
                          'unfilled_bytes': 0, 'scanned_bytes': size, 'hits': [marker_at], 'cure': 'zero',
                          'result': 'infected'})
        self.assertEqual(len(scan['round_trips_ms']), 3)

    def test_walk_reads_only_what_the_host_declared_present(self):
        # The file on disk holds the marker across a boundary, but the host never swaps the
        # second half in: the engine must not see it, and says the data was unreadable.
        size = 2 * CHUNK
        cases = [
            # (pattern, present before the call, regions the host swaps in, faults, result, inode size)
            ('whole', [(0, CHUNK)], [], 1, ('error', ses.RETURN_ERROR, 7, []), None),
            ('whole', [(0, CHUNK)], [(CHUNK, 8)], 2, ('error', ses.RETURN_ERROR, 7, []), None),
            ('whole', [(0, size)], None, 0, ('infected', ses.RETURN_INFECTED, 0, [CHUNK - 3]), 12),
            ('headtail', [(0, 10)], [(0, size)], 1, ('infected', ses.RETURN_INFECTED, 0, [CHUNK - 3]), None),
            ('offsets:%d' % (CHUNK + 100), [], [(CHUNK, 200), (CHUNK + 200, CHUNK)], 1,
             ('clean', ses.RETURN_CLEAN, 0, []), None),
        ]
        path = self.data_file(size, [CHUNK - 3])
        host = self.start_engine()
        host.send(start_session(0))
        for index, (pattern, present, swapped, faults, expected, inode_size) in enumerate(cases):
            with self.subTest(pattern=pattern, present=present, swapped=swapped):
                self.engine.pattern = ses.parse_pattern(pattern)
                self.engine.inode_info, self.engine.inode_size = inode_size is not None, inode_size
                host.send(sparse_call(0, path, size, present, kind='scan_sparse_file'))
                while True:
                    message = host.receive()
                    if ses.kind_of(message) != 'callback.region_fault':
                        break
                    host.send(answer(0, 'region_fault', regions=swapped))
                result = message.call_result
                report = result.scan_sparse_file.scan_report
                scan = self.scans(index + 1)[-1]
                self.assertEqual((scan['result'], result.return_value, report.error, scan['hits']), expected)
                self.assertEqual(scan['faults'], faults)
                self.assertEqual([v.name for v in report.virus], ['Test.Marker'] if expected[3] else [])
                self.assertEqual(result.scan_sparse_file.HasField('inode_info'), inode_size is not None)
                if inode_size is not None:
                    self.assertEqual(result.scan_sparse_file.inode_info.size, inode_size)


class FaultSwitches(EngineCase):
    def test_each_switch_breaks_the_protocol_as_named(self):
        size = 2 * CHUNK
        # (fault, call kind, what the host sees after answering the first fault)
        cases = [
            ('alarm-mid-scan', 'scan_sparse_file', ['alarm']),
            ('alarm-mid-scan', 'scan_sparse_file_parted', ['alarm']),
            ('alarm-with-error', 'scan_sparse_file', ['alarm']),
            ('double-callback', 'scan_sparse_file', ['callback.region_fault', 'callback.region_fault']),
            ('bad-tag', 'scan_sparse_file', ['tag 2']),
            ('close-mid-call', 'scan_sparse_file', ['end of file']),
            ('undeclared-callback', 'scan_sparse_file', ['callback.get_hdd_num']),
            ('hang', 'scan_sparse_file', ['timeout']),
            ('empty-final-parted', 'scan_sparse_file_parted', ['callback.region_fault', 'empty final']),
        ]
        path = self.data_file(size, [10])
        self.start_engine().close()
        for fault, kind, expected in cases:
            with self.subTest(fault=fault, kind=kind):
                self.engine.faults = [(fault, None)]
                host = host_t(self.socket_path)
                host.send(start_session(0))
                host.send(sparse_call(0, path, size, [], kind=kind))
                first = host.receive()
                self.assertEqual(ses.kind_of(first), 'callback.region_fault')
                host.send(answer(0, 'region_fault', regions=[(0, CHUNK)]))
                # Silence is waited for briefly; anything else gets a deadline a loaded machine meets.
                host.sock.settimeout(1.5 if expected == ['timeout'] else 60)
                seen = []
                while len(seen) < len(expected):
                    try:
                        payload = host.receive_payload()
                    except socket.timeout:
                        seen.append('timeout')
                        break
                    if payload is None:
                        seen.append('end of file')
                        break
                    message = ses.ServerMessage()
                    message.ParseFromString(payload)
                    if message.tag != ses.ServerMessage.REMOTE_ENGINE_MESSAGE:
                        seen.append('tag %d' % message.tag)
                        continue
                    envelope = message.engine_message
                    if ses.kind_of(envelope) == 'call_result_part':
                        continue  # the marker of the first chunk, in a parted scan
                    seen.append(ses.kind_of(envelope))
                    if seen[-1] == 'alarm':
                        self.assertEqual(envelope.alarm.scan_report.object if kind == 'scan_sparse_file'
                                         else envelope.alarm.parted_scan_report[-1].object, b'/scanned/file')
                        self.assertEqual(len(envelope.alarm.scan_report.virus if kind == 'scan_sparse_file'
                                             else envelope.alarm.parted_scan_report), 1 if kind == 'scan_sparse_file'
                                         else 2)  # the marker at 10 was in the first chunk
                    elif seen[-1] == 'callback.region_fault':
                        host.send(answer(0, 'region_fault', regions=[(CHUNK, CHUNK)]))
                    elif seen[-1] == 'call_result.scan_sparse_file_parted':
                        self.assertEqual(len(envelope.call_result.scan_sparse_file_parted.parted_scan_report), 0)
                        seen[-1] = 'empty final'
                self.assertEqual(seen, expected)
                host.close()


class BranndAnswersForTheEngine(unittest.TestCase):
    """The BrannD stand-in names the engine's socket and publishes its application record."""

    def test_socket_path_and_engine_record(self):
        bs = harness.bs
        from application_pb2 import AppInfo
        from se_appinfo_pb2 import se_info
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        config_path = os.path.join(directory.name, 'tarnd.conf')
        open(config_path, 'w').close()
        daemon, supervisor = socket.socketpair()
        daemon.settimeout(60)
        record = bs.scan_engine_appinfo(pid=42)
        conversation = bs.Conversation(supervisor, bs.ConfigFile(config_path),
                                       socket_paths={bs.ToBrannd.GET_SE_REQUEST: '/run/se.sock'},
                                       appinfo=[record]).start()
        self.addCleanup(conversation.close)
        self.addCleanup(daemon.close)
        answers = []
        for request in (bs.ToBrannd(tag=bs.ToBrannd.GET_SE_REQUEST, app=2),
                        bs.ToBrannd(tag=bs.ToBrannd.SUBSCRIBE_TO_APPINFO)):
            daemon.sendall(bs.frame(request.SerializeToString()))
            reply = bs.ToDaemon()
            reply.ParseFromString(ses.read_frame(daemon))
            answers.append(reply)
        self.assertEqual((answers[0].tag, answers[0].socket_path), (bs.ToDaemon.GET_SE_RESPONSE, '/run/se.sock'))
        self.assertFalse(answers[0].HasField('error'))
        (published,) = answers[1].appinfo
        self.assertEqual((published.app, published.pid), (2, 42))
        engine = published.Extensions[se_info]
        for field in ('core_engine_version', 'core_fingerprint', 'base_stamp', 'max_forks', 'api_version'):
            self.assertTrue(engine.HasField(field), field)
        self.assertTrue(engine.virus_base)
        for base in engine.virus_base:
            self.assertTrue(base.HasField('order') and base.HasField('type') and base.HasField('sha1'))
        self.assertIsInstance(published, AppInfo)


if __name__ == '__main__':
    unittest.main()
