"""Helpers of the update channel's script tests: velto-tarnd under the BrannD stand-in with the
update channel on, and the local update client of tools/update-client."""

import grp
import os
import socket
import sys

import daemon_harness as harness

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, 'tools', 'update-client'))
import update_client  # noqa: E402,F401

bs = harness.bs

# The socket files go to the process's own group.
OWN_GROUP = grp.getgrgid(os.getgid()).gr_name


def free_port(kind=socket.SOCK_STREAM):
    return harness.free_port(kind=kind)


make_rsa_key = harness.make_rsa_key
listen_config = harness.listen_config


def update_config(socket_path, uplink=None, extra=''):
    """The update channel's settings: on, its socket, the own group, and the uplink setting."""
    text = 'update_channel: true\nupdate_channel_socket_path: "%s"\ntrusted_group: "%s"\n' % (socket_path, OWN_GROUP)
    if uplink is not None:
        text += 'update_uplink { %s }\n' % uplink
    return text + extra


def start_node(work, name, config_text):
    """velto-tarnd with its debug log on standard error; the configuration file is
    <work>/<name>.conf, read anew (and its revision counted) on every request."""
    return harness.start_daemon(config_text, work, name, revision=None)


def write_config(path, config_text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(harness.STDERR_LOG + config_text)


class clients_test_case(harness.daemon_test_case):
    """A daemon test whose local clients (`connect`) are closed at its end, however it ends."""

    def setUp(self):
        super().setUp()
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        super().tearDown()

    def connect(self, client):
        self.clients.append(client)
        return client
