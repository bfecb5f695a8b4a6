"""What a hostile engine on node B makes node A write and read for one scan of A's file stays
bounded, while an honest local client of A is served in the same run: temporary files
written in 4 MiB blocks stop at the scan's byte bound or at the free-space floor of A's
temporary folder (a small tmpfs in a mount namespace of A's own) and are gone when the scan
ends; reads of 64 MiB of a 1 KiB file cost A about a kilobyte each; one scan re-reading its
file stops at the scan's read bound and still completes. Disk, CPU and memory of A are read
from outside."""

import grp
import json
import os
import re
import subprocess
import sys
import time

import daemon_harness as harness
import standins

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'scan-engine-standin'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'se-client'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tests', 'hostile_peers'))
import hostile_support as hs  # noqa: E402
import se_client  # noqa: E402

OWN_GROUP = grp.getgrgid(os.getgid()).gr_name
MARKER = b'TARND-TEST-MARKER'
FAILED = 0xFFFFFFFF
MIB = 1 << 20
BLOCK = 4 * MIB
# A scan's bounds on A: bytes of its temporary files and of what read_file gives it, each
# so many per byte of the scanned file plus a base; the free-space floor of the temporary
# folder's file system (a share of it, at most a fixed amount).
TEMP_BYTES_PER_SCANNED_BYTE, TEMP_BYTES_BASE = 8, 32 * MIB
READ_BYTES_PER_SCANNED_BYTE, READ_BYTES_BASE = 16, 64 * MIB
FLOOR_PERCENT = 5
# A's temporary folder: a file system of this size.
TMPFS_SIZE = 64 * MIB


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid, encoding='ascii') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def bytes_acked(port):
    """The bytes the peers of 127.0.0.1:port have acknowledged on their connections to it."""
    out = subprocess.run(['ss', '-tinH', 'state', 'established', 'dst', '127.0.0.1:%d' % port],
                         capture_output=True, text=True, check=True).stdout
    return sum(int(m.group(1)) for m in re.finditer(r'bytes_acked:(\d+)', out))


def can_mount_privately(directory):
    probe = subprocess.run(['unshare', '-m', '--propagation', 'private', 'mount', '-t', 'tmpfs', '-o', 'size=1m',
                            'tarnd-test', directory], capture_output=True, text=True)
    return probe.returncode == 0, probe.stderr.strip()


class remote_scan_byte_bounds_test(harness.daemon_test_case):
    work_prefix = 'tarnd-scan-bounds-'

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

    def start_nodes(self, prefix=(), *engine_switches):
        """Node B with the stand-in engine running the hostile script, node A (behind
        `prefix`) with B as its engine uplink and a-tmp as its temporary folder."""
        self.script = self.path('hostile.json')
        self.write_script()
        self.engine = standins.scan_engine(self.path('se.sock'), self.path('se-record.json'), '--hostile', self.script,
                                           '--record-limit', '4096', *engine_switches)
        os.mkdir(self.path('b-tmp'))
        os.makedirs(self.path('a-tmp'), exist_ok=True)
        self.port_b = harness.free_port()
        b_text = (harness.listen_config(self.work, 'b', self.port_b)
                  + 'engine_channel: true\ntemp_dir: "%s"\n' % self.path('b-tmp'))
        self.node_b = self.start_daemon(b_text, 'b', socket_paths={harness.ToBrannd.GET_SE_REQUEST: self.path('se.sock')})
        self.node_b.wait_line(r'^Notice: ENGINE channel: enabled$', timeout=20)
        a_text = ('engine_channel: true\ntemp_dir: "%s"\nscan_engine_adaptor_path: "%s"\ntrusted_group: "%s"\n'
                  'engine_uplink { socket { address: "127.0.0.1" port: %d } }\n'
                  % (self.path('a-tmp'), self.path('a-se.sock'), OWN_GROUP, self.port_b))
        self.node_a = self.start_daemon(a_text, 'a', prefix=prefix)
        self.node_a.wait_line(r'^Notice: ENGINE channel: enabled$', timeout=20)
        self.serial = 0

    def client(self):
        client = se_client.SeClient(self.path('a-se.sock'), timeout=120)
        self.clients.append(client)
        return client

    def write_script(self, steps=(), **rest):
        with open(self.script, 'w', encoding='utf-8') as f:
            json.dump(dict(rest, steps=list(steps)), f)

    def file_of(self, name, size, marked=True):
        """A file of random bytes, with the marker in its first 8 KiB, which go up first."""
        data = bytearray(os.urandom(size))
        if marked:
            data[100:100 + len(MARKER)] = MARKER
        with open(self.path(name), 'wb') as f:
            f.write(data)
        return self.path(name)

    def record(self):
        with open(self.path('se-record.json'), encoding='utf-8') as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_record(self, predicate, timeout=60):
        return harness.wait_for(lambda: [e for e in self.record() if predicate(e)], timeout=timeout)

    def engine_events(self, event):
        return len([e for e in self.record() if e.get('event') == event])

    def callbacks_sent(self, kind):
        return len([e for e in self.record() if e.get('dir') == 'out' and e.get('kind') == 'callback.' + kind])

    def wait_callbacks_sent(self, kind, count, timeout=60):
        harness.wait_for(lambda: self.callbacks_sent(kind) >= count, timeout=timeout)

    def hostile_answers(self, orig_path):
        scans = self.wait_record(lambda e: e.get('event') == 'scan' and e.get('orig_path') == orig_path)
        self.assertEqual(len(scans), 1)
        return scans[0].get('hostile', [])

    def scan(self, client, path, **options):
        self.serial += 1
        client.scan(self.serial, path, **options)
        return self.serial

    def assert_honest_scan_served(self):
        """A scan of a marked file by a client of its own, the script emptied first: found."""
        self.write_script()
        honest = self.client()
        started = time.monotonic()
        result = honest.result(self.scan(honest, self.file_of('honest-%d.bin' % self.serial, 256 << 10)))
        self.assertIsNotNone(result)
        self.assertEqual([v.name for v in result.scan_report.virus], ['Test.Marker'])
        print('honest scan served in %.2f s' % (time.monotonic() - started))

    # --- temporary files --------------------------------------------------------------

    def test_temporary_files_stop_at_their_bound_and_at_the_floor(self):
        os.makedirs(self.path('a-tmp'))
        mountable, why = can_mount_privately(self.path('a-tmp'))
        if not mountable:
            self.skipTest('cannot mount a tmpfs in a mount namespace of its own: ' + why)
        # A's temporary folder is a small tmpfs that only A sees.
        prefix = ('unshare', '-m', '--propagation', 'private', 'sh', '-c',
                  'mount -t tmpfs -o size=%d tarnd-test "$0" && exec "$@"' % TMPFS_SIZE, self.path('a-tmp'))
        self.start_nodes(prefix, '--pattern', 'headtail')
        a_tmp = '/proc/%d/root%s' % (self.node_a.process.pid, self.path('a-tmp'))
        fs_total = os.statvfs(a_tmp).f_blocks * os.statvfs(a_tmp).f_frsize
        floor = fs_total * FLOOR_PERCENT // 100
        self.assertEqual(fs_total, TMPFS_SIZE)

        def free():
            figures = os.statvfs(a_tmp)
            return figures.f_bavail * figures.f_frsize

        # 16 temporary files, each written in 4 MiB blocks until a write is refused, and
        # the engine then hangs with them open.
        flood = [{'group': [{'kind': 'open_tmp_file', 'as': 'file'},
                            {'kind': 'write_file', 'args': {'file': '$file', 'buf': {'filled': BLOCK}},
                             'repeat': 64, 'until_refused': True}],
                  'repeat': 16}]
        # (what, size of the scanned file, what stops the writes)
        rows = [('a small file: the scan\'s byte bound', 64 << 10, 'bound'),
                ('a larger file: the free-space floor', 8 * MIB, 'floor')]
        for what, size, stop in rows:
            with self.subTest(what):
                scanned = self.file_of('scanned-%d.bin' % size, size)
                self.write_script(flood, hang=True)
                hanging = self.engine_events('hanging')
                hostile = self.client()
                self.scan(hostile, scanned)
                harness.wait_for(lambda: self.engine_events('hanging') > hanging, timeout=120)
                names = [n for n in os.listdir(a_tmp) if n.startswith('tn-channel-engine-')]
                held = fs_total - free()
                print('%s: %d temporary files, %d MiB of %d MiB taken, %d KiB free'
                      % (what, len(names), held >> 20, fs_total >> 20, free() >> 10))
                self.assertEqual(len(names), 16)
                self.assertGreaterEqual(free(), floor)
                bound = TEMP_BYTES_BASE + TEMP_BYTES_PER_SCANNED_BYTE * size
                if stop == 'bound':
                    self.assertEqual(sum(os.path.getsize(os.path.join(a_tmp, n)) for n in names),
                                     bound // BLOCK * BLOCK)
                else:
                    self.assertGreater(held, fs_total - floor - BLOCK - MIB)
                self.assertLessEqual(held, min(bound, fs_total - floor) + MIB)
                # The honest client is served meanwhile.
                self.assert_honest_scan_served()

                # The client leaves: the scan ends, and its files go with it.
                self.clients.remove(hostile)
                hostile.close()
                harness.wait_for(lambda: not os.listdir(a_tmp), timeout=30)
                self.assertGreater(free(), fs_total - MIB)
                answers = self.hostile_answers(scanned)
                written = [a[1] for a in answers if a[0] == 'write_file' and a[1] != FAILED]
                refused = [a for a in answers if a[0] == 'write_file' and a[1] == FAILED]
                self.assertEqual(set(written), {BLOCK})
                self.assertEqual(len(refused), 16)
                if stop == 'bound':
                    self.assertEqual(len(written), bound // BLOCK)
        refusals = [line for line in self.node_a.lines if 'Refused remote engine callback write_file' in line]
        self.assertEqual(len(refusals), 2, refusals)
        self.assertIn(", the scan's temporary files are at their bound", refusals[0])
        self.assertIn(', the temporary directory is at its free-space floor', refusals[1])
        # A temporary file of an honest size is written again.
        self.write_script([{'kind': 'open_tmp_file', 'as': 'file'},
                           {'kind': 'write_file', 'args': {'file': '$file', 'buf': {'filled': BLOCK}}}])
        scanned = self.file_of('after.bin', 64 << 10)
        result = self.client().scan_file(99, scanned)
        self.assertEqual([v.name for v in result.scan_report.virus], ['Test.Marker'])
        self.assertEqual([a[1] for a in self.hostile_answers(scanned)][1:], [BLOCK])

    # --- reads ------------------------------------------------------------------------

    def test_large_reads_of_a_small_file_cost_its_bytes(self):
        self.start_nodes()
        small = self.file_of('small.bin', 1024, marked=False)
        scans, reads = 8, 40
        self.write_script([{'kind': 'open_file', 'args': {'file': small, 'mode': 0}, 'as': 'file'},
                           {'group': [{'kind': 'seek_to_start', 'args': {'file': '$file'}},
                                      {'kind': 'read_file', 'args': {'file': '$file', 'size': 64 * MIB}}],
                            'repeat': reads}])
        # A first scan opens A's link to B; the others are measured.
        self.client().scan_file(1, self.file_of('first.bin', 1024))
        pid = self.node_a.process.pid
        opened = self.callbacks_sent('open_file')
        cpu_before = cpu_seconds(pid)
        started = time.monotonic()
        with hs.rss_peak(pid) as memory:
            hostile = []
            for _ in range(scans):
                client = self.client()
                hostile.append((client, self.scan(client, small)))
            # Every hostile scan has its script before the honest one empties it.
            self.wait_callbacks_sent('open_file', opened + scans)
            self.assert_honest_scan_served()
            for client, serial in hostile:
                result = client.result(serial)
                self.assertEqual([v.name for v in result.scan_report.virus], [])
        cpu = cpu_seconds(pid) - cpu_before
        answers = [a for e in self.record() if e.get('event') == 'scan' and e.get('orig_path') == small
                   for a in e.get('hostile', []) if a[0] == 'read_file']
        self.assertEqual([a[1] for a in answers], [1024] * (scans * reads))
        print('%d reads of 64 MiB of a 1 KiB file: %.2f s of A\'s CPU in %.2f s'
              % (scans * reads, cpu, time.monotonic() - started))
        hs.assert_rss_growth_below(self, memory, 32 << 10, 'during the reads')
        # Each read took 57 ms of A's CPU when it allocated and filled what was asked.
        self.assertLess(cpu, 3.0)

    def test_one_scan_rereading_its_file_stops_at_the_read_bound(self):
        self.start_nodes()
        size = 4 * MIB
        scanned = self.file_of('reread.bin', size)
        rounds = 100
        self.write_script([{'kind': 'open_file', 'args': {'file': scanned, 'mode': 0}, 'as': 'file'},
                           {'group': [{'kind': 'seek_to_start', 'args': {'file': '$file'}},
                                      {'kind': 'read_file', 'args': {'file': '$file', 'size': size}}],
                            'repeat': rounds}])
        self.client().scan_file(1, self.file_of('first.bin', 1024))
        pid = self.node_a.process.pid
        cpu_before = cpu_seconds(pid)
        sent_before = bytes_acked(self.port_b)
        opened = self.callbacks_sent('open_file')
        hostile = self.client()
        serial = self.scan(hostile, scanned)
        self.wait_callbacks_sent('open_file', opened + 1)
        self.assert_honest_scan_served()
        result = hostile.result(serial)
        self.assertEqual([v.name for v in result.scan_report.virus], ['Test.Marker'])
        self.assertFalse(result.scan_report.HasField('error'))
        cpu = cpu_seconds(pid) - cpu_before
        sent = bytes_acked(self.port_b) - sent_before

        bound = READ_BYTES_BASE + READ_BYTES_PER_SCANNED_BYTE * size
        answers = [a[1] for a in self.hostile_answers(scanned) if a[0] == 'read_file']
        self.assertEqual(answers, [size] * (bound // size) + [FAILED] * (rounds - bound // size))
        print('one scan re-reading a %d MiB file %d times: %d MiB sent by A, %.2f s of its CPU'
              % (size >> 20, rounds, sent >> 20, cpu))
        # The read bound, the file's own pieces and the honest scan, with their envelopes.
        self.assertLess(sent, bound + 2 * size + 4 * MIB)
        self.assertEqual(len([line for line in self.node_a.lines
                              if "Refused remote engine callback read_file: %s, the scan's reads are at their bound"
                              % scanned in line]), 1)


if __name__ == '__main__':
    import unittest
    unittest.main()
