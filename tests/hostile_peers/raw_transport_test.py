"""A raw peer speaking the unencrypted start of the SSH transport to a node's listener: a
KEXDH_INIT whose e is the negative mpint 0xFB is refused with a protocol-error disconnect
and no reply, an unknown message number gets SSH_MSG_UNIMPLEMENTED with its sequence number
at once, and a service request before the key exchange is refused at once."""

import os
import shutil
import socket
import struct
import tempfile
import unittest

import hostile_support as hs

MSG_DISCONNECT, MSG_UNIMPLEMENTED, MSG_SERVICE_REQUEST = 1, 3, 5
MSG_KEXINIT, MSG_NEWKEYS, MSG_KEXDH_INIT, MSG_KEXDH_REPLY = 20, 21, 30, 31


def string(data):
    return struct.pack('>I', len(data)) + data


class raw_peer_t:
    """Packets without encryption or MAC, as before the first NEWKEYS."""

    def __init__(self, port):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=10)
        self.sock.sendall(b'SSH-2.0-rawpeer\r\n')
        self.buffer = b''
        while b'\r\n' not in self.buffer:
            self.buffer += self._recv()
        self.server_version, self.buffer = self.buffer.split(b'\r\n', 1)

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError('connection closed')
        return data

    def send(self, payload):
        padding = 8 - (len(payload) + 5) % 8
        if padding < 4:
            padding += 8
        self.sock.sendall(struct.pack('>IB', len(payload) + padding + 1, padding) + payload + bytes(padding))

    def receive(self):
        """The next payload, or None once the node has closed the connection."""
        try:
            while len(self.buffer) < 4 or len(self.buffer) < 4 + struct.unpack('>I', self.buffer[:4])[0]:
                self.buffer += self._recv()
        except (EOFError, ConnectionResetError):
            return None
        length, padding = struct.unpack('>IB', self.buffer[:5])
        payload = self.buffer[5:4 + length - padding]
        self.buffer = self.buffer[4 + length:]
        return payload

    def receive_all(self):
        payloads = []
        while (payload := self.receive()) is not None:
            payloads.append(payload)
        return payloads

    def close(self):
        self.sock.close()


def kexinit():
    lists = [b'diffie-hellman-group14-sha1', b'ssh-rsa', b'aes128-ctr', b'aes128-ctr', b'hmac-sha1', b'hmac-sha1',
             b'none', b'none', b'', b'']
    return bytes([MSG_KEXINIT]) + bytes(16) + b''.join(string(n) for n in lists) + b'\x00' + bytes(4)


class raw_transport_test(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='tarnd-raw-')
        self.node, self.port = hs.start_listening_node(self.work)
        self.peer = raw_peer_t(self.port)
        self.assertTrue(self.peer.server_version.startswith(b'SSH-2.0-'))

    def tearDown(self):
        self.peer.close()
        self.node.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def assert_protocol_error_disconnect(self, payloads):
        self.assertTrue(payloads, 'nothing before the close')
        last = payloads[-1]
        self.assertEqual(last[0], MSG_DISCONNECT, payloads)
        self.assertEqual(struct.unpack('>I', last[1:5])[0], 2, last)

    def test_negative_e_is_refused_with_a_disconnect_and_no_reply(self):
        self.peer.send(kexinit())
        self.peer.send(bytes([MSG_KEXDH_INIT]) + string(b'\xfb'))  # -5 in two's complement
        payloads = self.peer.receive_all()
        numbers = [p[0] for p in payloads]
        self.assertEqual(numbers[0], MSG_KEXINIT)
        self.assertNotIn(MSG_KEXDH_REPLY, numbers)
        self.assertNotIn(MSG_NEWKEYS, numbers)
        self.assert_protocol_error_disconnect(payloads)
        self.assertIn(b'Mpint is not positive', payloads[-1])

    def test_an_unknown_message_gets_unimplemented_at_once_and_the_exchange_goes_on(self):
        self.peer.send(bytes([200]) + b'unknown')  # our first packet: sequence number 0
        self.peer.send(kexinit())
        payloads = [self.peer.receive(), self.peer.receive()]
        self.assertIn(bytes([MSG_UNIMPLEMENTED]) + struct.pack('>I', 0), payloads)
        self.assertIn(MSG_KEXINIT, [p[0] for p in payloads])
        self.assertIsNone(self.node.process.poll())

    def test_a_service_request_before_the_key_exchange_is_a_protocol_error(self):
        self.peer.send(bytes([MSG_SERVICE_REQUEST]) + string(b'ssh-userauth'))
        payloads = self.peer.receive_all()
        self.assert_protocol_error_disconnect(payloads)
        self.node.wait_line(r'Node acceptor: Cannot accept client: ')

    def test_a_user_name_with_control_characters_is_escaped_in_the_log(self):
        key = hs.make_key(os.path.join(self.work, 'client.pem'))
        result = hs.probe(self.port, key, '--until', 'auth', '--user', 'evil\nInfo: forged\x1b[0m')
        self.assertNotEqual(result.returncode, 0)
        self.node.wait_line(r'Auth \(server\): invalid user name: evil\\x0AInfo: forged\\x1B\[0m$', timeout=10)
        self.assertEqual(hs.count_lines(self.node, r'^Info: forged'), 0)
        self.assertEqual(hs.count_lines(self.node, '\x1b'), 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
