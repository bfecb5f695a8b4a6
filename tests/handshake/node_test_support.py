"""Helpers of the handshake area's script tests: daemons under the BrannD stand-in and free ports."""

import os
import socket
import sys

BUILD_DIR = os.environ['TARND_BUILD_DIR']
SOURCE_DIR = os.environ['TARND_SOURCE_DIR']
BIN = os.environ['TARND_BIN']
sys.path.insert(0, os.path.join(BUILD_DIR, 'tools', 'brannd-standin'))
sys.path.insert(0, os.path.join(SOURCE_DIR, 'tests', 'node'))

import brannd_standin as bs  # noqa: E402
import node_id_oracle_test as oracle  # noqa: E402,F401  (the independent node-id computation)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
        probe.bind(('::', 0))
        return probe.getsockname()[1]


def start_node(work, name, config_text, extra_env=None):
    """velto-tarnd under the stand-in with the configuration text, a discovery responder port of
    its own (a listening node answers discovery) and the debug log on standard error."""
    path = os.path.join(work, name + '.conf')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('log_level: LOG_LEVEL_DEBUG\nactual_log { type: STDERR }\ndiscovery_responder_port: %d\n'
                % free_udp_port() + config_text)
    env = {k: v for k, v in os.environ.items() if k not in ('COM_VELTO_MONITOR', 'COM_VELTO_ADD_LOG_PIPE')}
    env.update(extra_env or {})
    return bs.Standin([BIN], bs.ConfigFile(path, 1), env=env)
