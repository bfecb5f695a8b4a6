"""The static provider end to end: an echo node whose uplink is the `socket` "::1" with the
port of another echo node's listener gets its requests answered by that node over one link;
a host name in place of the address refuses the configuration (status 102)."""

import os
import socket
import unittest

import daemon_harness as harness


class static_uplink_test(harness.daemon_test_case):
    work_prefix = 'tarnd-static-'

    def start(self, name, config_text, **settings):
        return self.start_echo_node(name, config_text, **settings)

    def start_uplink_node(self):
        self.port = harness.free_port('::1')
        key = harness.make_rsa_key(os.path.join(self.work, 'uplink.pem'))
        node = self.start('uplink', 'listen_address { socket { address: "::1" port: %d } }\n'
                          'rsa_key_path: "%s"\ndiscovery_responder_port: %d\n'
                          % (self.port, key, harness.free_port('::1', socket.SOCK_DGRAM)))
        node.wait_line(harness.ECHO_READY)
        return node, node.wait_line(harness.NODE_ID).group(1)

    def test_socket_uplink_to_ipv6_loopback_answers_over_one_link(self):
        uplink, uplink_id = self.start_uplink_node()
        node = self.start('node', '', uplink='socket { address: "::1" port: %d }' % self.port)
        node.wait_line(harness.ECHO_READY)
        own_id = node.wait_line(harness.NODE_ID).group(1)

        client = harness.echo_client(node.echo_socket)
        for i in range(20):
            self.assertEqual(client.ask('echo message %d' % i), '%s message %d' % (uplink_id, i))
        client.close()
        # The uplink answers its own local clients itself.
        direct = harness.echo_client(uplink.echo_socket)
        self.assertEqual(direct.ask('echo here'), '%s here' % uplink_id)
        direct.close()
        # The node's lines are read on a thread of their own: wait for the line before counting.
        node.wait_line(r'Echo uplink: channel opened')
        self.assertEqual(sum('Echo uplink: channel opened' in line for line in node.lines), 1, node.lines)
        uplink.wait_line(r'^Info: Link store: new link: %s \[::1\]:\d+$' % own_id)
        self.assertEqual(sum('Link store: new link: ' in line for line in uplink.lines), 1, uplink.lines)

    def test_uplink_that_refuses_the_connection(self):
        port = harness.free_port('::1')
        node = self.start('node', '', uplink='socket { address: "::1" port: %d }' % port)
        node.wait_line(harness.ECHO_READY)
        client = harness.echo_client(node.echo_socket)
        self.assertRegex(client.ask('echo anyone?'),
                         r'^error Cannot connect to \[::1\]:%d: .*Connection refused' % port)
        client.close()

    def test_address_that_is_no_ip_address_refuses_the_configuration(self):
        cases = [
            ('localhost', 4040, 'uplink address "localhost" is no IP address: Invalid argument [system:22]'),
            ('::1', 70000, 'uplink port 70000 is outside 1..65535: Invalid argument [system:22]'),
        ]
        for address, port, text in cases:
            with self.subTest(address=address, port=port):
                node = self.start('node-%s-%d' % (address, port), '',
                                  uplink='socket { address: "%s" port: %d }' % (address, port))
                self.assertEqual(node.wait_exit(), 102)
                self.assertIn('Error: Cannot apply configuration (revision 1): ' + text, node.lines)
                self.assertIn('Notice: Exit with status 102 (Invalid configuration)', node.lines)

    def test_node_stops_cleanly_with_an_uplink_channel_open(self):
        uplink, uplink_id = self.start_uplink_node()
        node = self.start('node', '', uplink='socket { address: "::1" port: %d }' % self.port)
        node.wait_line(harness.ECHO_READY)
        client = harness.echo_client(node.echo_socket)
        self.assertEqual(client.ask('echo x'), '%s x' % uplink_id)
        harness.stop(node)
        uplink.wait_line(r'Echo channel: served channel closed: ')
        client.close()


if __name__ == '__main__':
    unittest.main(verbosity=2)
