"""Helpers of the hostile-peer tests: a listening node under the BrannD stand-in (optionally
with a descriptor limit), its resident memory, and a proper handshake by the SSH probe."""

import os
import re
import resource
import subprocess
import threading
import time

import daemon_harness as harness

PROBE = harness.tool('ssh-probe')


def make_key(path):
    return harness.make_rsa_key(path)


def start_listening_node(work, descriptor_limit=None):
    """A node listening on 127.0.0.1 with a fresh RSA key; returns (node, port)."""
    key = make_key(os.path.join(work, 'node.pem'))
    port = harness.free_port()
    config = ('discovery_responder_port: %d\nlisten_address { socket { address: "127.0.0.1" port: %d } }\n'
              'rsa_key_path: "%s"\n' % (harness.free_udp_port(), port, key))
    prefix = ()
    if descriptor_limit is not None:
        prefix = ('prlimit', '--nofile=%d:%d' % (descriptor_limit, descriptor_limit), '--')
    node = harness.start_daemon(config, work, 'node', prefix=prefix)
    node.wait_line(r'Node acceptor: listening at 127\.0\.0\.1:%d$' % port, timeout=20)
    return node, port


def sanitized_build():
    """A build with the address and undefined-behaviour sanitizers: its memory use says nothing about
    ours (freed blocks wait in quarantine, every block has red zones), and its runtime needs
    descriptors of its own (it probes memory through a pipe when it checks a virtual call)."""
    with open(os.path.join(harness.BUILD_DIR, 'CMakeCache.txt'), encoding='utf-8') as f:
        return re.search(r'^TARND_SANITIZE:BOOL=ON$', f.read(), re.M) is not None


def rss_kib(pid):
    with open('/proc/%d/status' % pid, encoding='ascii') as f:
        return int(re.search(r'^VmRSS:\s+(\d+) kB$', f.read(), re.M).group(1))


class rss_peak:
    """The highest resident memory of a process (KiB) while the `with` block runs, sampled
    every 50 ms; `baseline` is the figure at the start."""

    def __init__(self, pid):
        self.pid = pid
        self.baseline = self.peak = rss_kib(pid)
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.05)

    def __enter__(self):
        self._sampler.start()
        return self

    def __exit__(self, *exception):
        self._stop.set()
        self._sampler.join()
        return False

    @property
    def growth(self):
        return self.peak - self.baseline


def assert_rss_growth_below(testcase, memory, bound_kib, what):
    """Prints the figures of `memory` (an rss_peak) with `what` and checks the growth against
    the bound, except in the sanitizer build."""
    print('resident memory: %d KiB before, %d KiB at the peak (+%d KiB) %s'
          % (memory.baseline, memory.peak, memory.growth, what))
    if not sanitized_build():
        testcase.assertLess(memory.growth, bound_kib)


def raise_own_descriptor_limit(wanted):
    """This process holds many client sockets: its soft limit goes up to `wanted` (or the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


# What one source address may have in its handshakes at a time.
HANDSHAKES_PER_ADDRESS = 16


def flood_source(n):
    """The loopback address of a flood's n-th connection: a fresh one for every 16 connections,
    so that many connections together meet the node's own caps, not one address's share."""
    k = n // HANDSHAKES_PER_ADDRESS
    return '127.1.%d.%d' % (k // 250, k % 250 + 1)


def count_lines(node, pattern):
    regex = re.compile(pattern)
    with node.condition:
        return sum(1 for line in node.lines if regex.search(line))


def wait_distinct(node, pattern, count, timeout):
    """Waits until the pattern's first group has taken `count` distinct values among the node's
    lines (or the node ended, or the deadline passed); returns the set of values."""
    regex = re.compile(pattern)

    def values():
        return {m.group(1) for m in map(regex.search, node.lines) if m}
    with node.condition:
        node.condition.wait_for(lambda: len(values()) >= count or node.process.poll() is not None, timeout)
        return values()


def probe(port, key, *args, timeout=60):
    return subprocess.run([PROBE, 'client', '--port', str(port), '--key', key] + list(args),
                          capture_output=True, text=True, timeout=timeout)


def assert_handshake_succeeds(testcase, node, port, key):
    """A full handshake with authentication, as another node would make it."""
    before = count_lines(node, r'Node acceptor: handshake complete; client node id is ')
    result = probe(port, key, '--until', 'auth')
    testcase.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    testcase.assertIn('authenticated', result.stdout)
    # The node's line may come after the probe has ended: wait for one more than before.
    harness.wait_for(lambda: count_lines(node, r'Node acceptor: handshake complete; client node id is ') > before,
                     timeout=60)
    testcase.assertEqual(count_lines(node, r'Node acceptor: handshake complete; client node id is '), before + 1)
