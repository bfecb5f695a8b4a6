"""A node's update channel under floods of its own local clients: a holder that announces a
file and never answers, clients asking it for chunks without end, and clients breaking the
protocol's limits. The limit breakers are cut off, the flood stays bounded in memory (each
flooder has only what its output has room for relayed, owes a bounded number of chunks more,
and is refused the excess with EC_LIMIT_REACHED), an honest client is served by an honest
holder in the same run, and SIGTERM ends the node at once with the flood pending."""

import os
import select
import signal
import socket
import struct
import sys
import threading
import time

import update_nodes as un

sys.path.insert(0, os.path.join(un.harness.SOURCE_DIR, 'tests', 'hostile_peers'))
import hostile_support as hs  # noqa: E402

pb = un.update_client.pb
UpdateClient = un.update_client.UpdateClient
CHUNK = un.update_client.CHUNK_SIZE
EC_LIMIT_REACHED = 36
# What one client may have relayed at once: the answers that fit its output mark.
CLIENT_ROOM = (1 << 20) // (CHUNK + 256 + 32 + 64)
OWED_ROOM = 16 * pb.MAX_CHUNK_REQUESTS  # the chunks one client may owe besides
FLOODERS = 10
# Per flooder; fewer in the sanitizer build, which writes the refusals much more slowly.
FLOOD_REQUESTS = 20 if hs.sanitized_build() else 100


def wait_lines(node, pattern, count, timeout=20):
    """Waits until `count` lines of the node match."""
    deadline = time.monotonic() + timeout
    while hs.count_lines(node, pattern) < count:
        if time.monotonic() > deadline:
            raise AssertionError('%d lines matching %r expected; last lines: %r' % (count, pattern, node.lines[-10:]))
        time.sleep(0.02)


class raw_client:
    """A local client that writes frames and reads nothing until asked."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)

    def send(self, message):
        payload = message.SerializeToString()
        self.sock.sendall(struct.pack('<I', len(payload)) + payload)

    def closed_by_daemon(self, timeout=10):
        """Whether the daemon closes the connection within `timeout` (what it sent is skipped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.sock], [], [], 0.1)[0]:
                try:
                    if not self.sock.recv(65536):
                        return True
                except ConnectionResetError:
                    return True
        return False

    def close(self):
        self.sock.close()


class draining_client(raw_client):
    """A raw client that reads everything on a thread of its own: it counts the frames, keeps
    the error codes of every `sample`th of them and counts the chunk numbers it is asked for."""

    def __init__(self, path, sample=100):
        super().__init__(path)
        self.sample = sample
        self.frames = 0
        self.codes = set()
        self.asked = 0
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        pending = b''
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            pending += data
            offset = 0
            while len(pending) - offset >= 4:
                (size,) = struct.unpack_from('<I', pending, offset)
                if len(pending) - offset - 4 < size:
                    break
                if self.frames % self.sample == 0:
                    message = pb.FromServer.FromString(pending[offset + 4:offset + 4 + size])
                    if message.tag == pb.FromServer.GET_FILE_CHUNK_REQUEST:
                        self.asked += len(message.chunks)
                    else:
                        self.codes.add(message.error.code if message.HasField('error') else None)
                self.frames += 1
                offset += 4 + size
            pending = pending[offset:]


class update_flood_test(un.clients_test_case):
    work_prefix = 'tarnd-update-flood-'

    def test_floods_are_bounded_and_honest_clients_served(self):
        path = os.path.join(self.work, 'a.sock')
        self.node = self.start_daemon(un.update_config(path), 'a')
        self.node.wait_line(r'^Notice: UPDATE channel: enabled$')
        pid = self.node.process.pid

        # Each message beyond one of the protocol's limits ends the client that sent it.
        limit_breakers = [
            ('too many chunks', pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_REQUEST, file_id=b'F',
                                            chunks=list(range(pb.MAX_CHUNK_REQUESTS + 1)))),
            ('long zone id', pb.ToServer(tag=pb.ToServer.GET_ZONE_INDEX_REQUEST,
                                         zone_id=b'z' * (40 << 20))),
            ('long file id', pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_REQUEST,
                                         file_id=b'f' * (pb.MAX_FILE_ID_LENGTH + 1), chunks=[0])),
            ('long announced zone', pb.ToServer(tag=pb.ToServer.MY_ZONES_NOTIFICATION,
                                                zones=[pb.Zone(id=b'z' * (pb.MAX_ZONE_ID_LENGTH + 1))])),
        ]
        for name, message in limit_breakers:
            with self.subTest(name):
                client = self.connect(raw_client(path))
                client.send(message)
                self.assertTrue(client.closed_by_daemon(), name)
        wait_lines(self.node, r'^Info: Local client \d+: Protocol violation$', len(limit_breakers))

        # A holder that never answers, and a client asking it for chunks within the limits, many
        # times over.
        mute = self.connect(draining_client(path, sample=1))
        mute.send(pb.ToServer(tag=pb.ToServer.MY_ZONES_NOTIFICATION, files=[pb.File(id=b'F', size=1 << 40)]))
        wait_lines(self.node, r'^Info: Local client \d+: started$', len(limit_breakers) + 1)
        time.sleep(0.2)
        before = hs.rss_kib(pid)
        flooders = [self.connect(draining_client(path)) for _ in range(FLOODERS)]
        per_request = 256  # within the limit
        for i in range(FLOOD_REQUESTS):
            for n, flooder in enumerate(flooders):
                first = (i * FLOODERS + n) * per_request
                flooder.send(pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_REQUEST, file_id=b'F',
                                         chunks=list(range(first, first + per_request))))
        # Everything beyond what a flooder may have relayed and owe is refused at once.
        refused = FLOODERS * (FLOOD_REQUESTS * per_request - CLIENT_ROOM - OWED_ROOM)
        deadline = time.monotonic() + 120
        while sum(f.frames for f in flooders) < refused and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(sum(f.frames for f in flooders), refused)
        self.assertEqual(set().union(*(f.codes for f in flooders)), {EC_LIMIT_REACHED})
        # The mute holder was asked for what fits the flooders' output, no more.
        self.assertEqual(mute.asked, FLOODERS * CLIENT_ROOM)
        if not hs.sanitized_build():
            grown = hs.rss_kib(pid) - before
            print('resident memory grew by %d KiB under the flood' % grown)
            # The refusals themselves pass through the clients' send queues.
            self.assertLess(grown, 128 * 1024, 'resident memory grew by %d KiB' % grown)

        # An honest holder serves an honest client at once.
        data = os.urandom(3 * CHUNK)
        holder = self.connect(UpdateClient(path, {b'G': data}))
        holder.announce()
        wait_lines(self.node, r'^Info: Local client \d+: started$', len(limit_breakers) + 3)
        honest = self.connect(UpdateClient(path))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            chunks = honest.get_chunks(b'G', [0, 1, 2], timeout=5)
            if all(isinstance(c, bytes) for c in chunks.values()):
                break
            time.sleep(0.1)  # the holder's announcement had not arrived yet
        self.assertEqual([chunks[i] for i in range(3)], [data[:CHUNK], data[CHUNK:2 * CHUNK], data[2 * CHUNK:]])

        # SIGTERM ends the node at once, with the mute holder's chunks still waiting.
        started = time.monotonic()
        self.node.send_signal(signal.SIGTERM)
        self.assertEqual(self.node.wait_exit(30), un.harness.TERMINATED)
        print('SIGTERM ended the node in %.2f s' % (time.monotonic() - started))
        self.assertLess(time.monotonic() - started, 5)


if __name__ == '__main__':
    import unittest
    unittest.main(verbosity=2)
