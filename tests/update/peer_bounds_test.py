"""What one peer's messages make a node keep stays bounded, with an honest client served in the
same run and the node's resident memory read from outside: an announcement of millions of zones
and a chunk answer of 48 MiB are refused as protocol violations, and eight clients that ask for
1,200 chunks each and read 64 bytes a second hold no more than their output marks and are closed once they
take less than the minimum in a stall limit."""

import os
import socket
import struct
import threading
import time

import update_nodes as un

import sys
sys.path.insert(0, os.path.join(un.harness.SOURCE_DIR, 'tests', 'hostile_peers'))
import hostile_support as hs  # noqa: E402

pb = un.update_client.pb
UpdateClient = un.update_client.UpdateClient
CHUNK = un.update_client.CHUNK_SIZE
MARK = 1 << 20  # a client's output mark
STALL_LIMIT = 60  # seconds


def frame(payload):
    return struct.pack('<I', len(payload)) + payload


def zone_flood(count):
    """A MY_ZONES_NOTIFICATION of `count` zones with ids of 24 bytes, built as raw bytes."""
    tag = pb.ToServer(tag=pb.ToServer.MY_ZONES_NOTIFICATION).SerializeToString()
    zones = b''.join(b'\x12\x1a\x0a\x18' + b'%024d' % i for i in range(count))
    return tag + zones


class raw_client:
    """A local client that writes frames and reads only when told to."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)

    def send(self, message):
        self.send_payload(message.SerializeToString())

    def send_payload(self, payload):
        try:
            self.sock.sendall(frame(payload))
        except OSError:
            pass  # the daemon has closed the connection already

    def closed_by_daemon(self, timeout=30):
        """Whether the daemon closes the connection within `timeout` (what it sent is skipped)."""
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if not self.sock.recv(1 << 16):
                    return True
            except socket.timeout:
                continue
            except OSError:
                return True
        return False

    def close(self):
        self.sock.close()


class slow_reader(raw_client):
    """Reads `rate` bytes a second on a thread of its own until told to stop."""

    def __init__(self, path, rate):
        super().__init__(path)
        self.rate = rate
        self.taken = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)

    def start(self):
        self.thread.start()

    def _read(self):
        while not self.stop.wait(1):
            try:
                data = self.sock.recv(self.rate)
            except OSError:
                return
            if not data:
                return
            self.taken += len(data)

    def finish(self):
        """Stops the slow reading; whether the daemon has closed the connection, once what
        the socket still holds is read."""
        self.stop.set()
        self.thread.join()
        return self.closed_by_daemon(timeout=10)


class update_peer_bounds_test(un.clients_test_case):
    work_prefix = 'tarnd-update-bounds-'

    def setUp(self):
        super().setUp()
        self.path = os.path.join(self.work, 'a.sock')
        self.node = self.start_daemon(un.update_config(self.path), 'a')
        self.node.wait_line(r'^Notice: UPDATE channel: enabled$')
        self.pid = self.node.process.pid

    def honest_pair(self, file_id, size):
        """A holder of a file of `size` bytes and a client; the file is announced."""
        data = os.urandom(size)
        holder = self.connect(UpdateClient(self.path, {file_id: data}))
        holder.announce(zones=[(b'zone-' + file_id, 5, file_id)])
        honest = self.connect(UpdateClient(self.path))
        deadline = time.monotonic() + 10
        while honest.get_zone_index(b'zone-' + file_id, timeout=5)[0] != 'ok':
            self.assertLess(time.monotonic(), deadline, 'the holder\'s announcement did not arrive')
            time.sleep(0.05)
        return holder, honest, data

    def assert_served(self, honest, file_id, data, within):
        started = time.monotonic()
        self.assertEqual(honest.fetch_file(file_id, len(data), timeout=within), data)
        self.assertEqual(honest.get_zone_index(b'zone-' + file_id, timeout=within)[0], 'ok')
        print('the honest client was served %d KiB in %.2f s' % (len(data) >> 10, time.monotonic() - started))

    def test_huge_announcements_and_chunks_are_refused(self):
        holder, honest, data = self.honest_pair(b'G', 8 * CHUNK)
        flood = frame(zone_flood(2 << 20))
        print('each flooding announcement takes %d MiB' % (len(flood) >> 20))
        with hs.rss_peak(self.pid) as memory:
            for _ in range(5):
                flooder = self.connect(raw_client(self.path))
                flooder.sock.sendall(flood)
                self.assertTrue(flooder.closed_by_daemon(), 'the zone flooder stays')
                self.assert_served(honest, b'G', data, within=10)

            # A holder whose chunk answer is 48 MiB long is ended; whoever asked gets an error.
            big = self.connect(raw_client(self.path))
            big.send(pb.ToServer(tag=pb.ToServer.MY_ZONES_NOTIFICATION, files=[pb.File(id=b'H', size=1)]))
            time.sleep(0.2)
            asker = self.connect(UpdateClient(self.path))
            asker.send(pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_REQUEST, file_id=b'H', chunks=[0]))
            time.sleep(0.2)
            big.send(pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_RESPONSE, file_id=b'H', chunk=0,
                                 data=b'x' * (48 << 20)))
            self.assertTrue(big.closed_by_daemon(), 'the holder of oversized chunks stays')
            answer = asker.expect(lambda m: m.tag == pb.FromServer.GET_FILE_CHUNK_RESPONSE, timeout=10)
            self.assertTrue(answer.HasField('error'), 'the oversized chunk was relayed')
            self.assert_served(honest, b'G', data, within=10)
        self.assertEqual(hs.count_lines(self.node, r'^Info: Local client \d+: Protocol violation$'), 6)
        # The frames themselves are read whole (56 and 48 MiB); nothing is built of them.
        hs.assert_rss_growth_below(self, memory, 160 << 10, 'under 5 announcements of 2,097,152 zones and a '
                                   'chunk of 48 MiB')
        time.sleep(2)
        held = hs.rss_kib(self.pid) - memory.baseline
        print('resident memory 2 s after the flooders went: +%d KiB' % held)
        if not hs.sanitized_build():
            self.assertLess(held, 32 << 10)

    def test_slow_readers_hold_no_more_than_their_marks_and_are_closed(self):
        # A holder of a file of 1,200 chunks, and an honest pair of another file.
        file_data = os.urandom(1200 * CHUNK)
        big_holder = self.connect(UpdateClient(self.path, {b'F': file_data}))
        big_holder.announce()
        _, honest, data = self.honest_pair(b'G', 16 * CHUNK)
        time.sleep(0.5)
        readers = [self.connect(slow_reader(self.path, rate=64)) for _ in range(8)]
        with hs.rss_peak(self.pid) as memory:
            started = time.monotonic()
            for reader in readers:
                for first in range(0, 1200, pb.MAX_CHUNK_REQUESTS):
                    reader.send(pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_REQUEST, file_id=b'F',
                                            chunks=list(range(first, first + pb.MAX_CHUNK_REQUESTS))))
                reader.start()
            # The honest client is served meanwhile, every 10 s.
            while time.monotonic() < started + STALL_LIMIT - 5:
                self.assert_served(honest, b'G', data, within=10)
                time.sleep(10)
            # Batches are taken whole, so a reader may pass a limit or two on what its socket
            # buffer took at the start.
            closing = (r'^Warning: Local client \d+: closing the connection: \d+ answers unread and \d+ bytes '
                       r'taken in 60 s$')
            deadline = started + 4 * STALL_LIMIT
            while hs.count_lines(self.node, closing) < len(readers) and time.monotonic() < deadline:
                time.sleep(0.5)
            print('the last slow reader was closed %.0f s after the requests' % (time.monotonic() - started))
        self.assertEqual(hs.count_lines(self.node, closing), len(readers))
        print('the slow readers took %s bytes each' % sorted({r.taken for r in readers}))
        for reader in readers:
            self.assertTrue(reader.finish(), 'a slow reader stays connected')
        bound = len(readers) * (MARK + CHUNK)
        hs.assert_rss_growth_below(self, memory, (bound >> 10) + (16 << 10),
                                   'with 8 readers of 1,200 chunks each taking 64 bytes a second')
        self.assert_served(honest, b'G', data, within=10)


if __name__ == '__main__':
    import unittest
    unittest.main(verbosity=2)
