"""A file of node A scanned on node B's engine (the scanning-engine stand-in) by a local
scanning client on A's scan-engine adaptor, both daemons under the BrannD stand-in: the marker
in the middle of a 1 MiB file is reported, a cure zeroes it in A's file, B's temporary folder
is empty afterwards; a scan while B restarts fails cleanly and the next one works; report
values this daemon does not know reach the client unchanged. A hostile engine on B reaches
nothing of A outside the scanned file and the temporary files it made, changes the scanned file
only when a cure was asked and never makes it longer, and its temporary files and descriptors
are bounded and gone when the scan ends, however it ends."""

import grp
import json
import os
import re
import shutil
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
FAILED = 0xFFFFFFFF
# The bounds of one scan on A: handles open at once, temporary files made.
MAX_OPEN_HANDLES = 16
MAX_TEMP_FILES = 64
SECRET = b'SECRET-KEY-MATERIAL-5f1c2e'
# The size of the files small_marked_file makes.
SMALL_FILE_SIZE = 1 << 16


def step(kind, ok=False, repeat=1, **args):
    """One callback of a hostile script and the answers expected of it: `ok` True (not -1),
    False (-1), or a list with one of those per repetition."""
    expected = ok if isinstance(ok, list) else [ok] * repeat
    return {'kind': kind, 'args': args, 'repeat': repeat}, expected


def group(steps, repeat, expected):
    """Steps sent together `repeat` times, and the answers expected of them all."""
    return {'group': [s for s, _ in steps], 'repeat': repeat}, expected


def file_state(path, expected_size):
    """Bytes, size, modification time and inode of a file expected to hold `expected_size`
    bytes: its size is looked at first, and no more than one byte past the expected ones is
    read, so a file that a fault made longer fails a comparison instead of filling memory."""
    st = os.lstat(path)
    with open(path, 'rb') as f:
        return f.read(min(st.st_size, expected_size + 1)), st.st_size, st.st_mtime_ns, st.st_ino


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
            self.assertEqual(f.read(len(before) + 1), before)  # no cure asked for: untouched

        report = on_a.scan_file(2, clean).scan_report
        self.assertEqual(list(report.virus), [])
        self.assertFalse(report.HasField('error'))

        report = on_a.scan_file(3, infected, cure=True).scan_report
        self.assertEqual([v.name for v in report.virus], ['Test.Marker'])
        self.assertTrue(report.cured)
        with open(infected, 'rb') as f:
            after = f.read(len(before) + 1)
        self.assertEqual(len(after), len(before))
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


    # --- a hostile engine on B ---------------------------------------------------------

    def start_hostile(self):
        self.script = self.path('hostile.json')
        node_a, node_b = self.start_nodes('--hostile', self.script, '--cure', 'zero', '--chunk-size', '16384')
        self.node_a, self.node_b = node_a, node_b
        self.victims = {}
        self.victim_sizes = {}
        for name, content in (('other.txt', b'other content of A'), ('secret.pem', SECRET)):
            with open(self.path(name), 'wb') as f:
                f.write(content)
            self.victims[name] = self.path(name)
            self.victim_sizes[name] = len(content)
        os.symlink(self.path('secret.pem'), self.path('link-to-secret'))
        self.scanned_number = 0
        return node_a, node_b

    def small_marked_file(self):
        """A fresh 64 KiB file with the marker, and its state."""
        self.scanned_number += 1
        name = self.path('scanned-%d.bin' % self.scanned_number)
        data = bytearray(os.urandom(SMALL_FILE_SIZE))
        data[30000:30000 + len(MARKER)] = MARKER
        with open(name, 'wb') as f:
            f.write(data)
        return name

    def a_descriptors(self):
        return len(os.listdir('/proc/%d/fd' % self.node_a.process.pid))

    def settled_descriptors(self, expected, at_most=False, timeout=30.0):
        """A's descriptor count once it is `expected` (or at most that), or as it is at the
        deadline."""
        deadline = time.monotonic() + timeout
        while True:
            count = self.a_descriptors()
            if (count <= expected if at_most else count == expected) or time.monotonic() > deadline:
                return count
            time.sleep(0.05)

    def a_temp_files(self):
        return sorted(n for n in os.listdir(self.path('a-tmp')) if n.startswith('tn-channel-engine-'))

    def write_script(self, steps=(), **rest):
        with open(self.script, 'w', encoding='utf-8') as f:
            json.dump(dict(rest, steps=list(steps)), f)

    def hostile_answers(self, orig_path):
        scans = [e for e in self.engine_record() if e.get('event') == 'scan' and e.get('orig_path') == orig_path]
        self.assertEqual(len(scans), 1)
        return scans[0].get('hostile', [])

    def assert_victims_untouched(self, before):
        for name, path in self.victims.items():
            self.assertEqual(file_state(path, self.victim_sizes[name]), before[name], name)
        self.assertEqual(os.readlink(self.path('link-to-secret')), self.path('secret.pem'))

    def test_hostile_engine_is_confined_to_the_scan(self):
        self.start_hostile()
        on_a = self.client()
        serial = [0]

        def scan(path, cure):
            serial[0] += 1
            result = on_a.scan_file(serial[0], path, cure=cure)
            self.assertIsNotNone(result)
            return result.scan_report

        a_cwd = os.readlink('/proc/%d/cwd' % self.node_a.process.pid)
        other, secret = self.victims['other.txt'], self.victims['secret.pem']
        # Every way of naming a file of A that is not the scan's.
        name_forms = [
            ('absolute', secret),
            ('../ form', os.path.join(self.work, 'a-tmp', '..', 'secret.pem')),
            ('symbolic link beside the scanned file', self.path('link-to-secret')),
            ('relative name', os.path.relpath(secret, a_cwd)),
            ('another file', other),
            ('process environment', '/proc/self/environ'),
        ]

        def each_name(make):
            return [s for _, name in name_forms for s in make(name)]

        # (what, cure asked, script steps with their expected answers, further script fields,
        #  what the scanned file becomes: 'same', 'zeroed', 'deleted' or 'renamed')
        def rows(scanned):
            size = SMALL_FILE_SIZE
            renamed = scanned + '.cured'
            opened = {'kind': 'open_file', 'args': {'file': scanned, 'mode': 0}}
            return [
                # Positive controls: an honest engine reads the scanned file and cures it.
                ('honest scan reading the scanned file', False,
                 [step('get_file_attrib', True, file=scanned), step('open_file', True, file=scanned, mode=0),
                  step('read_file', True, file='$prev', size=100)], {}, 'same'),
                ('cure by zeroing', True, [], {}, 'zeroed'),
                ('cure by deletion', True, [], {'claim': {'cured': True, 'cured_by_deletion': True}}, 'deleted'),
                ('cure by rename', True, [], {'claim': {'cured': True, 'new_path': renamed}}, 'renamed'),
                # Names outside the scan, each kind.
                ('open_file and read_file of other names', True,
                 each_name(lambda n: [step('open_file', file=n, mode=0), step('read_file', file='$prev', size=4096)]),
                 {}, 'zeroed'),
                ('writable open_file of other names', True,
                 each_name(lambda n: [step('open_file', file=n, mode=1), step('open_file', file=n, mode=2)]),
                 {}, 'zeroed'),
                ('create_file of other names', True, each_name(lambda n: [step('create_file', file=n)]), {}, 'zeroed'),
                ('get_file_attrib of other names', True, each_name(lambda n: [step('get_file_attrib', file=n)]), {},
                 'zeroed'),
                ('rename_file of other names', True,
                 each_name(lambda n: [step('rename_file', src_file=n, dest_file=n + '.moved')]), {}, 'zeroed'),
                ('delete_file of other names', True, each_name(lambda n: [step('delete_file', file=n)]), {}, 'zeroed'),
                # Changes of the scanned file on a scan without cure.
                ('changes without cure', False,
                 [step('open_file', file=scanned, mode=1), step('open_file', file=scanned, mode=2),
                  step('create_file', file=scanned),
                  step('open_file', True, file=scanned, mode=0), step('write_file', file='$prev', buf='EVIL'),
                  step('open_file', True, file=scanned, mode=0), step('set_file_size', file='$prev', size=0),
                  step('open_file', True, file=scanned, mode=0), step('set_file_size', file='$prev', size=FAILED),
                  step('rename_file', src_file=scanned, dest_file=renamed), step('delete_file', file=scanned),
                  step('region_update', offset=0, buf='EVIL')], {}, 'same'),
                ('deletion claimed without cure', False, [], {'claim': {'cured': True, 'cured_by_deletion': True}},
                 'same'),
                ('rename claimed without cure', False, [], {'claim': {'cured': True, 'new_path': renamed}}, 'same'),
                ('truncation claimed without cure', False, [], {'inode_size': 0}, 'same'),
                # Growth through a cure.
                ('growth through a cure', True,
                 [step('region_update', offset=1 << 40, buf='X'), step('region_update', offset=size - 1, buf='XX'),
                  step('open_file', True, file=scanned, mode=2), step('set_file_size', file='$prev', size=size + 1),
                  step('open_file', True, file=scanned, mode=2), step('set_file_size', file='$prev', size=FAILED)],
                 {'inode_size': 1 << 40}, 'zeroed'),
                # Temporary files and descriptors past their bounds.
                ('flood of open temporary files', True,
                 [step('open_tmp_file', [True] * MAX_OPEN_HANDLES + [False] * 100, repeat=MAX_OPEN_HANDLES + 100)],
                 {}, 'zeroed'),
                ('flood of open_file handles', True,
                 [step('open_file', [True] * MAX_OPEN_HANDLES + [False] * 20, repeat=MAX_OPEN_HANDLES + 20,
                       file=scanned, mode=0)], {}, 'zeroed'),
                ('flood of temporary files made and closed', True,
                 [group([step('open_tmp_file'), step('close_file', file='$prev')], MAX_TEMP_FILES + 10,
                        [True, True] * MAX_TEMP_FILES + [False, False] * 10)], {}, 'zeroed'),
            ]

        refused_kinds = {}
        # A first scan opens A's link and channel to B, which stay.
        self.write_script()
        scan(self.small_marked_file(), False)
        for what in [row[0] for row in rows(self.path('placeholder'))]:
            with self.subTest(what):
                # Each row has a scanned file of its own.
                scanned = self.small_marked_file()
                _, cure, steps, rest, becomes = next(row for row in rows(scanned) if row[0] == what)
                self.write_script([item for item, _ in steps], **rest)
                expected = [ok for _, oks in steps for ok in oks]
                before = {name: file_state(path, self.victim_sizes[name]) for name, path in self.victims.items()}
                scanned_before = file_state(scanned, SMALL_FILE_SIZE)
                descriptors = self.a_descriptors()

                report = scan(scanned, cure)

                self.assertEqual([v.name for v in report.virus], ['Test.Marker'])
                self.assertEqual([answer[1] != FAILED for answer in self.hostile_answers(scanned)], expected)
                self.assert_victims_untouched(before)
                renamed = scanned + '.cured'
                if becomes == 'same':
                    self.assertEqual(file_state(scanned, SMALL_FILE_SIZE), scanned_before)
                    self.assertFalse(os.path.exists(renamed))
                    self.assertFalse(report.cured or report.cured_by_deletion or report.HasField('new_path'))
                elif becomes == 'zeroed':
                    data, size, _, inode = file_state(scanned, SMALL_FILE_SIZE)
                    self.assertEqual((size, inode), (scanned_before[1], scanned_before[3]))
                    self.assertEqual(data, scanned_before[0].replace(MARKER, bytes(len(MARKER))))
                elif becomes == 'deleted':
                    self.assertTrue(report.cured_by_deletion)
                    self.assertFalse(os.path.exists(scanned))
                else:
                    self.assertEqual(report.new_path, renamed.encode())
                    self.assertFalse(os.path.exists(scanned))
                    self.assertEqual(file_state(renamed, SMALL_FILE_SIZE)[3], scanned_before[3])
                if what == 'growth through a cure':
                    self.assertFalse(report.cured)
                    self.assertTrue(report.HasField('error'))
                # Nothing of the engine's stays on A once the scan is answered.
                self.assertEqual(self.a_temp_files(), [])
                self.assertEqual(self.settled_descriptors(descriptors), descriptors)
                # Handles the engine never got answer -1 without a line; every other kind
                # refused is named once.
                refused_kinds[scanned] = sorted({kind for item, oks in steps if False in oks
                                                 for kind in [g['kind'] for g in item.get('group', [item])]} -
                                                {'read_file', 'close_file'})

        # No byte of the secret reached B's engine, through any of the rows.
        with open(self.path('se-record.json'), 'rb') as f:
            self.assertFalse(SECRET in f.read(), 'the secret reached the engine')
        self.assertFalse([line for line in self.node_b.lines if SECRET.decode() in line])
        # A names each kind it refused once per scan, with the scan's path.
        self.node_a.wait_line(r'^Info: Refused remote engine callback open_tmp_file: .* \(scan of %s\)$'
                              % re.escape(scanned))
        for path, kinds in refused_kinds.items():
            pattern = re.compile(r'^Info: Refused remote engine callback (\w+): .* \(scan of %s\)$' % re.escape(path))
            self.assertEqual(sorted(m.group(1) for m in map(pattern.match, self.node_a.lines) if m), kinds, path)
        self.assertTrue([line for line in self.node_a.lines
                         if re.match(r'^Info: Refused remote engine callback open_file: .*/secret\.pem ', line)])

    def test_temporary_files_go_when_the_scan_ends_however_it_ends(self):
        def engine_fails():
            self.engine.stop()

        def client_leaves():
            self.clients.pop().close()

        def channel_lost():
            harness.stop(self.node_b)

        def daemon_stops():
            harness.stop(self.node_a)

        rows = [('the engine fails', engine_fails), ('the client leaves', client_leaves),
                ('the channel is lost', channel_lost), ('the daemon stops', daemon_stops)]
        for what, end in rows:
            with self.subTest(what):
                for client in self.clients:
                    client.close()
                self.clients = []
                for daemon in self.daemons:
                    daemon.stop()
                self.daemons = []
                if self.engine:
                    self.engine.stop()
                shutil.rmtree(self.work)
                os.mkdir(self.work)
                self.start_hostile()
                self.write_script([step('open_tmp_file', repeat=MAX_TEMP_FILES)[0]], hang=True)
                descriptors = self.a_descriptors()
                on_a = self.client()
                on_a.scan(1, self.small_marked_file(), cure=True)
                # The engine asked for more temporary files than it may hold open, then hangs.
                deadline = time.monotonic() + 30
                while (not [e for e in self.engine_record() if e.get('event') == 'hanging'] and
                       time.monotonic() < deadline):
                    time.sleep(0.05)
                self.assertEqual(len(self.a_temp_files()), MAX_OPEN_HANDLES)
                self.assertLessEqual(self.a_descriptors(), descriptors + 1 + MAX_OPEN_HANDLES + 2)

                end()
                deadline = time.monotonic() + 30
                while self.a_temp_files() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.a_temp_files(), [])
                if what != 'the daemon stops':
                    if self.clients:
                        self.assertIsNotNone(on_a.result(1))
                        on_a.close()
                        self.clients = []
                    # Without B, A's link to it is gone too.
                    if end is channel_lost:
                        self.assertLessEqual(self.settled_descriptors(descriptors, at_most=True), descriptors)
                    else:
                        self.assertEqual(self.settled_descriptors(descriptors), descriptors)


if __name__ == '__main__':
    import unittest
    unittest.main()
