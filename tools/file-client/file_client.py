#!/usr/bin/python3
"""A local file-channel client, as library and as command: the asking side of the file
channel (tn.channel.file.Post: assist and cancel out, get_file answered from the local file,
answer in) over a Unix socket with its own framing (a 4-byte little-endian length, then the
payload), so that each side checks the other.

    file_client.py SOCKET FILE...

asks for a verdict on each file by its SHA-1 and size, all in one assist, serves the pieces
the daemon asks for from the file, and prints one line per file, in the order given:
"<file>: detect <name>", "<file>: clean" or "<file>: unknown" (a file whose interest ended
without an answer prints "<file>: no answer"). The build copies this file next to the
generated protobuf modules (<build>/tools/file-client).
"""

import argparse
import hashlib
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tn.channel.file import protocol_pb2 as fc  # noqa: E402

MAX_MESSAGE_SIZE = 0x4000000


def digest(path):
    """(SHA-1 bytes, size) of a file."""
    sha1 = hashlib.sha1()
    size = 0
    with open(path, 'rb') as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return sha1.digest(), size
            sha1.update(block)
            size += len(block)


def verdict_text(pair):
    kind = pair.WhichOneof('verdict')
    if kind == 'detect':
        return 'detect ' + pair.detect.name
    return kind or 'unknown'


class FileClient:
    """One connection to the file channel's socket."""

    def __init__(self, path, timeout=30.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b''
        self.pieces = []  # (sha1, offset, size) in the order they were asked for

    def close(self):
        self.sock.close()

    def send(self, post):
        payload = post.SerializeToString()
        self.sock.sendall(struct.pack('<I', len(payload)) + payload)

    def assist(self, pairs):
        post = fc.Post()
        for sha1, size in pairs:
            post.assist.pair.add(sha1=sha1, size=size)
        self.send(post)

    def cancel(self, sha1s):
        post = fc.Post()
        post.cancel.sha1.extend(sha1s)
        self.send(post)

    def receive(self):
        """The next Post from the daemon; None at end of file."""
        header = self._read(4)
        if header is None:
            return None
        size, = struct.unpack('<I', header)
        if size > MAX_MESSAGE_SIZE:
            raise ValueError('frame of %d bytes' % size)
        post = fc.Post()
        post.ParseFromString(self._read(size) if size else b'')
        return post

    def judge(self, paths):
        """{path: verdict text} for the files, serving their pieces until every one is answered."""
        files = {}
        for path in paths:
            sha1, size = digest(path)
            files.setdefault(sha1, (path, size))
        self.assist([(sha1, size) for sha1, (path, size) in files.items()])
        verdicts = {}
        while len(verdicts) < len(files):
            post = self.receive()
            if post is None:
                break
            kind = post.WhichOneof('kind')
            if kind == 'get_file':
                self.serve(post.get_file, files)
            elif kind == 'answer':
                for pair in post.answer.pair:
                    if pair.sha1 in files:
                        verdicts[pair.sha1] = verdict_text(pair)
            else:
                raise ValueError('unexpected message from the daemon: %s' % kind)
        by_path = {}
        for path in paths:
            sha1, _ = digest(path)
            by_path[path] = verdicts.get(sha1, 'no answer')
        return by_path

    def serve(self, request, files):
        self.pieces.append((request.sha1, request.offset, request.size))
        reply = fc.Post()
        reply.file.sha1 = request.sha1
        known = files.get(request.sha1)
        if known is None or request.offset + request.size > known[1]:
            reply.file.error = fc.NOT_AVAILABLE
        else:
            with open(known[0], 'rb') as f:
                f.seek(request.offset)
                reply.file.buffer.data = f.read(request.size)
                reply.file.buffer.offset = request.offset
        self.send(reply)

    def _read(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('socket')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args(argv)
    client = FileClient(args.socket)
    try:
        verdicts = client.judge(args.files)
    finally:
        client.close()
    for path in args.files:
        print('%s: %s' % (path, verdicts[path]))
    return 0 if all(v != 'no answer' for v in verdicts.values()) else 1


if __name__ == '__main__':
    sys.exit(main())
