"""A local client of the URL-check adaptor of a node without an uplink (which answers every check
at once) that sends checks and reads none of the answers: the node stops reading its requests once its unread answers pass the output mark, so the node's
resident memory stays within a bound while the client's writes block; another client is
answered meanwhile; once the client reads, every answer arrives, in the order of the checks."""

import os
import select
import socket
import struct
import sys
import threading
import time
import unittest

import daemon_harness as harness
from url_nodes import EC_NO_URL_CHECK, adaptor_path, url_client, url_config

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tests', 'hostile_peers'))
import hostile_support as hs  # noqa: E402

# Without the output mark the node took about 43 MB per 400,000 unread answers and read on for
# as long as the client sent; with it the node holds about 1 MiB of answers (each counted with
# 64 bytes for its keeping) and the socket buffers.
RSS_GROWTH_BOUND_KIB = 16 * 1024
# The client's writes have blocked this long: the node reads no more of them.
HELD_AFTER_S = 5.0
# Far more checks than the mark and the socket buffers hold.
MAX_CHECKS = 2_000_000
URL = 'http://adult.example/'


def no_check_answer(serial):
    """A node without an uplink answers every check at once that no URL check is to be had."""
    return (serial, EC_NO_URL_CHECK, [], None)


def frames(first_serial, count):
    """`count` checks from `first_serial` on, framed; and the end offset of each frame."""
    data = bytearray()
    ends = []
    for serial in range(first_serial, first_serial + count):
        payload = url_client.uc.ClientMessage(tag=url_client.uc.ClientMessage.CHECK_URL_REQUEST, serial=serial,
                                              raw_url=URL).SerializeToString()
        data += struct.pack('<I', len(payload)) + payload
        ends.append(len(data))
    return bytes(data), ends


class never_reading_client_test(harness.daemon_test_case):
    work_prefix = 'tarnd-url-unread-'

    def test_the_node_stops_reading_a_client_that_reads_no_answers(self):
        node = self.start_daemon(url_config(self.work, 'b'), 'b')
        node.wait_line(r'^Notice: UrlCheck adaptor: accepting local clients at ')
        honest = url_client.UrlClient(adaptor_path(self.work, 'b'), timeout=30)
        self.addCleanup(honest.close)
        self.assertEqual(honest.check(1, raw_url=URL), no_check_answer(1))
        time.sleep(0.5)
        baseline = hs.rss_kib(node.process.pid)

        peak = baseline
        stop = threading.Event()

        def sample():
            nonlocal peak
            while not stop.is_set():
                peak = max(peak, hs.rss_kib(node.process.pid))
                time.sleep(0.05)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        flooder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(flooder.close)
        flooder.connect(adaptor_path(self.work, 'b'))
        flooder.setblocking(False)
        next_serial = 1
        chunk, ends, sent = b'', [], 0
        blocked_since = None
        while True:
            if sent == len(chunk):
                self.assertLess(next_serial, MAX_CHECKS, 'the node never stopped reading')
                chunk, ends = frames(next_serial, 1000)
                next_serial += 1000
                sent = 0
            _, writable, _ = select.select([], [flooder], [], 0.2)
            if writable:
                try:
                    sent += flooder.send(chunk[sent:])
                    blocked_since = None
                    continue
                except BlockingIOError:
                    pass
            now = time.monotonic()
            blocked_since = blocked_since or now
            if now - blocked_since > HELD_AFTER_S:
                break
        stop.set()
        sampler.join()
        first_in_chunk = next_serial - 1000
        whole_in_chunk = sum(1 for end in ends if end <= sent)
        complete = first_in_chunk - 1 + whole_in_chunk
        rest_of_frame = chunk[sent:ends[whole_in_chunk]] if whole_in_chunk < len(ends) else b''
        expected = complete + (1 if rest_of_frame else 0)

        # Held: another client is answered.
        self.assertEqual(honest.check(2, raw_url=URL), no_check_answer(2))
        growth = peak - baseline
        print('resident memory: %d KiB before, %d KiB at the peak (+%d KiB); %d checks written before the '
              'node stopped reading' % (baseline, peak, growth, expected))
        if not hs.sanitized_build():
            self.assertLess(growth, RSS_GROWTH_BOUND_KIB)

        # Drained: every answer, in order; the last check's frame is finished meanwhile.
        flooder.setblocking(True)
        flooder.settimeout(60)
        finisher = threading.Thread(target=flooder.sendall, args=(rest_of_frame,), daemon=True)
        finisher.start()
        buffer = b''
        serials = []
        while len(serials) < expected:
            data = flooder.recv(1 << 20)
            self.assertTrue(data, 'end of file after %d answers' % len(serials))
            buffer += data
            at = 0
            while len(buffer) - at >= 4:
                size, = struct.unpack_from('<I', buffer, at)
                if len(buffer) - at - 4 < size:
                    break
                answer = url_client.uc.ServerMessage.FromString(buffer[at + 4:at + 4 + size])
                serials.append(answer.serial)
                at += 4 + size
            buffer = buffer[at:]
        finisher.join(timeout=60)
        self.assertEqual(serials, list(range(1, expected + 1)))
        self.assertEqual(buffer, b'')
        self.assertIsNone(node.process.poll())


if __name__ == '__main__':
    unittest.main(verbosity=2)
