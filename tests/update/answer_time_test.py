"""The time a holder of a file has to answer a chunk, as the running daemon wires it: a holder
that takes the request and never answers leaves the asking client with EC_NETWORK_TIMEDOUT
(97) once its 30 s have passed, not before and not never, while an honest holder serves
another client in the same run meanwhile."""

import os
import sys
import time

import update_nodes as un

sys.path.insert(0, os.path.join(un.harness.SOURCE_DIR, 'tests', 'hostile_peers'))
import hostile_support as hs  # noqa: E402

pb = un.update_client.pb
UpdateClient = un.update_client.UpdateClient
CHUNK = un.update_client.CHUNK_SIZE
EC_NETWORK_TIMEDOUT = 97
ANSWER_TIME = 30  # seconds a holder has to answer one chunk
# Past the answer time: room for a loaded machine and the sanitizer build, far short of never.
ANSWER_DEADLINE = 90


class silent_holder(UpdateClient):
    """Announces its files and takes every chunk request without answering it."""

    def __init__(self, path, files):
        self.asked = []
        super().__init__(path, files)

    def _serve(self, request):
        self.asked.extend((request.file_id, chunk) for chunk in request.chunks)


class update_answer_time_test(un.clients_test_case):
    work_prefix = 'tarnd-update-answer-time-'

    def wait_started(self, count):
        deadline = time.monotonic() + 20
        while hs.count_lines(self.node, r'^Info: Local client \d+: started$') < count:
            self.assertLess(time.monotonic(), deadline, 'client %d not started' % count)
            time.sleep(0.02)

    def test_an_unanswered_chunk_fails_after_the_holders_time(self):
        path = os.path.join(self.work, 'a.sock')
        self.node = self.start_daemon(un.update_config(path), 'a')
        self.node.wait_line(r'^Notice: UPDATE channel: enabled$')

        mute = self.connect(silent_holder(path, {b'M': os.urandom(CHUNK)}))
        mute.announce()
        data = os.urandom(2 * CHUNK)
        honest_holder = self.connect(UpdateClient(path, {b'H': data}))
        honest_holder.announce()
        self.wait_started(2)

        asking = self.connect(UpdateClient(path, timeout=ANSWER_DEADLINE))
        asked_at = time.monotonic()
        asking.send(pb.ToServer(tag=pb.ToServer.GET_FILE_CHUNK_REQUEST, file_id=b'M', chunks=[0]))

        # Meanwhile another client is served by the honest holder at once.
        other = self.connect(UpdateClient(path))
        deadline = time.monotonic() + 20
        while True:
            chunks = other.get_chunks(b'H', [0, 1], timeout=10)
            if all(isinstance(c, bytes) for c in chunks.values()) or time.monotonic() > deadline:
                break
            time.sleep(0.1)  # the honest holder's announcement had not arrived yet
        self.assertEqual([chunks[0], chunks[1]], [data[:CHUNK], data[CHUNK:]])
        self.assertEqual(mute.asked, [(b'M', 0)])

        try:
            answer = asking.expect(lambda m: m.tag == pb.FromServer.GET_FILE_CHUNK_RESPONSE and m.file_id == b'M',
                                   ANSWER_DEADLINE)
        except TimeoutError as error:
            self.fail('no answer %d s after the request: %r' % (ANSWER_DEADLINE, error))
        waited = time.monotonic() - asked_at
        print('the unanswered chunk failed after %.1f s' % waited)
        self.assertTrue(answer.HasField('error'))
        self.assertEqual((answer.chunk, answer.error.code), (0, EC_NETWORK_TIMEDOUT))
        self.assertGreaterEqual(waited, ANSWER_TIME)


if __name__ == '__main__':
    import unittest
    unittest.main(verbosity=2)
