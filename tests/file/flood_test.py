"""A node's file channel under floods of its own local clients: a "SHA-1" of 1 MiB ends its
client, and a client asking about thousands of huge files without ever serving a piece gets
at most 1,024 interests (and network-check jobs), the rest answered `unknown` at once. In the
same run an honest client gets its verdict, memory stays bounded and SIGTERM ends the node at
once with the flood pending."""

import grp
import hashlib
import os
import re
import signal
import sys
import time

import daemon_harness as harness
import standins

sys.path.insert(0, os.path.join(harness.BUILD_DIR, 'tools', 'file-client'))
sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tests', 'hostile_peers'))
import file_client  # noqa: E402
import hostile_support as hs  # noqa: E402

fc = file_client.fc
OWN_GROUP = grp.getgrgid(os.getgid()).gr_name
MAX_INTERESTS = 1024
FLOOD_FILES = 5000


class file_flood_test(harness.daemon_test_case):
    work_prefix = 'tarnd-file-flood-'

    def setUp(self):
        super().setUp()
        self.checker = None

    def tearDown(self):
        if self.checker:
            self.checker.stop()
        super().tearDown()

    def test_floods_are_bounded_and_honest_clients_served(self):
        checker_path = os.path.join(self.work, 'ncheck.sock')
        self.checker = standins.ncheck(checker_path)
        path = os.path.join(self.work, 'file.sock')
        node = self.start_daemon('file_channel: true\ntrusted_group: "%s"\nfile_channel_socket_path: "%s"\n'
                                 % (OWN_GROUP, path), 'a',
                                 socket_paths={harness.ToBrannd.GET_NCHECK_REQUEST: checker_path})
        node.wait_line(r'^Notice: FILE channel: enabled$')
        pid = node.process.pid

        # A SHA-1 of 1 MiB is a protocol violation: its client is ended.
        breaker = file_client.FileClient(path)
        breaker.assist([(b'x' * (1 << 20), 1)])
        self.assertIsNone(breaker.receive())
        node.wait_line(r'^Info: FILE channel local client 0: Protocol violation$')

        # Thousands of files of 2**40 / FLOOD_FILES bytes each, no piece ever served.
        before = hs.rss_kib(pid)
        flooder = file_client.FileClient(path)
        flooder.assist([(hashlib.sha1(b'%d' % i).digest(), (1 << 40) // FLOOD_FILES) for i in range(FLOOD_FILES)])
        unknown = 0
        asked = set()
        deadline = time.monotonic() + 60
        while (unknown < FLOOD_FILES - MAX_INTERESTS or len(asked) < MAX_INTERESTS) and time.monotonic() < deadline:
            post = flooder.receive()
            self.assertIsNotNone(post)
            if post.WhichOneof('kind') == 'answer':
                self.assertTrue(all(pair.WhichOneof('verdict') == 'unknown' for pair in post.answer.pair))
                unknown += len(post.answer.pair)
            elif post.WhichOneof('kind') == 'get_file':
                asked.add(post.get_file.sha1)
        self.assertEqual(unknown, FLOOD_FILES - MAX_INTERESTS)
        self.assertEqual(len(asked), MAX_INTERESTS)
        node.wait_line(r'^Info: FILE channel local client 1: %d files over the limit of %d open interests; '
                       r'answering unknown$' % (FLOOD_FILES - MAX_INTERESTS, MAX_INTERESTS))

        # An honest client gets its verdict meanwhile.
        plain = os.path.join(self.work, 'plain.bin')
        with open(plain, 'wb') as f:
            f.write(os.urandom(70000))
        honest = file_client.FileClient(path)
        self.assertEqual(honest.judge([plain]), {plain: 'clean'})
        if not hs.sanitized_build():
            grown = hs.rss_kib(pid) - before
            print('resident memory grew by %d KiB under the flood' % grown)
            self.assertLess(grown, 64 * 1024, 'resident memory grew by %d KiB' % grown)

        # SIGTERM ends the node at once, the flooder's interests still open.
        started = time.monotonic()
        node.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_exit(30), harness.TERMINATED)
        print('SIGTERM ended the node in %.2f s' % (time.monotonic() - started))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(len([l for l in self.checker.lines if re.search(r'<-- INIT ', l)]), MAX_INTERESTS + 1)


if __name__ == '__main__':
    import unittest
    unittest.main(verbosity=2)
