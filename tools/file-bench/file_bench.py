#!/usr/bin/python3
"""The file channel benchmark, on loopback, with the network-check stand-in as node A's
network-check daemon (both nodes under the BrannD stand-in). Not a test.

    file_bench.py BUILD [--runs N] [--sizes 0,32768,...] [--rss-mib M]

Verdict latency per file size, in one run for both roads:
  local    a local client on A (tools/file-client) assists the file and serves its pieces;
           timed from the assist to the answer (the client's SHA-1 is computed before).
  channel  node B (tarnd-file-node) judges the same file through its uplink A over a file
           channel (SSH link on loopback); timed from the probe's request to its verdict line,
           so B's reading of the file for its SHA-1 is included.
Each line gives the median and the best of N runs and the CPU seconds per run of node A (and
of node B on the channel road), read from /proc before and after the runs; the stand-in's CPU is
not counted. The files are random (clean) data.

RSS: node A's peak resident set while a local client offers a file of M MiB and the
stand-in stops reading after its first messages (--stall-after), so pieces cannot be written
to it; how many bytes the client was asked for by then shows whether A keeps pulling the file
into memory.
"""

import argparse
import hashlib
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def rss_kib(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def make_file(path, size):
    with open(path, 'wb') as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            left -= len(block)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('build')
    parser.add_argument('--runs', type=int, default=10)
    parser.add_argument('--sizes', default='0,32768,1048576,67108864')
    parser.add_argument('--rss-mib', type=int, default=256)
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    source = os.path.abspath(os.path.join(os.path.dirname(os.path.realpath(__file__)), '..', '..'))
    if not os.path.exists(os.path.join(source, 'tests', 'support', 'daemon_harness.py')):
        source = os.path.abspath(os.path.join(build, '..'))
    os.environ['TARND_BUILD_DIR'] = build
    sys.path[:0] = [os.path.join(source, 'tests', 'support'), os.path.join(build, 'tools', 'file-client')]
    import daemon_harness as harness
    import file_client
    import standins

    work = tempfile.mkdtemp(prefix='file-bench.')
    processes = []
    try:
        checker_path = os.path.join(work, 'ncheck.sock')
        checker = standins.ncheck(checker_path)
        processes.append(checker)
        key = harness.make_rsa_key(os.path.join(work, 'a.pem'))
        port = harness.free_port()
        local_path = os.path.join(work, 'file.sock')
        a_text = ('listen_address { socket { address: "127.0.0.1" port: %d } }\nrsa_key_path: "%s"\n'
                  'discovery_responder_port: %d\nfile_channel: true\nfile_channel_socket_path: "%s"\n'
                  'trusted_group: "%s"\n' % (port, key, harness.free_port(kind=socket.SOCK_DGRAM), local_path,
                                             __import__('grp').getgrgid(os.getgid()).gr_name))
        paths = {harness.ToBrannd.GET_NCHECK_REQUEST: checker_path}
        node_a = harness.start_daemon(a_text, work, 'a', debug_log=False, socket_paths=paths)
        processes.append(node_a)
        node_a.wait_message(harness.ToBrannd.MY_INFO_NOTIFICATION)
        probe_path = os.path.join(work, 'probe.sock')
        node_b = harness.start_daemon('file_channel: true\nfile_uplink { socket { address: "127.0.0.1" port: %d } }\n'
                                      % port, work, 'b', debug_log=False,
                                      program=harness.tool('file-node', 'tarnd-file-node'),
                                      env={'TARND_FILE_PROBE_SOCKET': probe_path})
        processes.append(node_b)
        node_b.wait_message(harness.ToBrannd.MY_INFO_NOTIFICATION)
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.settimeout(600)
        probe.connect(probe_path)
        probe_lines = probe.makefile('r')
        pid_a, pid_b = node_a.process.pid, node_b.process.pid

        print('%-8s %10s %12s %12s %14s %14s' % ('road', 'size', 'median ms', 'best ms', 'A cpu s/run',
                                                 'B cpu s/run'))
        for size in [int(s) for s in args.sizes.split(',')]:
            path = os.path.join(work, 'data-%d' % size)
            make_file(path, size)
            sha1 = hashlib.sha1(open(path, 'rb').read()).digest()
            files = {sha1: (path, size)}

            client = file_client.FileClient(local_path, timeout=600)
            times = []
            cpu = cpu_seconds(pid_a)
            for _ in range(args.runs):
                start = time.perf_counter()
                client.assist([(sha1, size)])
                while True:
                    post = client.receive()
                    if post.WhichOneof('kind') == 'get_file':
                        client.serve(post.get_file, files)
                    else:
                        assert file_client.verdict_text(post.answer.pair[0]) == 'clean'
                        break
                times.append(time.perf_counter() - start)
            cpu_a = (cpu_seconds(pid_a) - cpu) / args.runs
            client.close()
            print('%-8s %10d %12.2f %12.2f %14.4f %14s' % ('local', size, statistics.median(times) * 1e3,
                                                           min(times) * 1e3, cpu_a, '-'))

            times = []
            cpu = (cpu_seconds(pid_a), cpu_seconds(pid_b))
            for _ in range(args.runs):
                start = time.perf_counter()
                probe.sendall((path + '\n').encode())
                line = probe_lines.readline()
                times.append(time.perf_counter() - start)
                assert line.endswith(': clean\n'), line
            cpu_a = (cpu_seconds(pid_a) - cpu[0]) / args.runs
            cpu_b = (cpu_seconds(pid_b) - cpu[1]) / args.runs
            print('%-8s %10d %12.2f %12.2f %14.4f %14.4f' % ('channel', size, statistics.median(times) * 1e3,
                                                             min(times) * 1e3, cpu_a, cpu_b))
            os.remove(path)
        probe.close()

        # RSS with a network-check daemon that stops reading.
        checker.stop()
        processes.remove(checker)
        if os.path.exists(checker_path):
            os.remove(checker_path)
        checker = standins.ncheck(checker_path, '--stall-after', '3')
        processes.append(checker)
        size = args.rss_mib << 20
        path = os.path.join(work, 'big')
        make_file(path, size)
        sha1 = hashlib.sha1(open(path, 'rb').read()).digest()
        files = {sha1: (path, size)}
        before = rss_kib(pid_a)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(pid_a))
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        client = file_client.FileClient(local_path, timeout=1.0)
        client.assist([(sha1, size)])
        asked = 0
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                post = client.receive()
            except socket.timeout:
                continue  # no further piece asked for: A waits for the stalled daemon
            if post is None:
                break
            if post.WhichOneof('kind') == 'get_file':
                client.serve(post.get_file, files)
                asked += post.get_file.size
        stop.set()
        sampler.join()
        client.close()
        print('rss: file of %d MiB, stand-in stalled after 3 messages: %d KiB of it asked for in 10 s; '
              'node A RSS %d KiB before, %d KiB peak (+%d KiB)'
              % (args.rss_mib, asked // 1024, before, peak[0], peak[0] - before))
        os.remove(path)
    finally:
        for process in reversed(processes):
            try:
                process.stop()
            except Exception:  # noqa: BLE001 - best effort at the end of a benchmark
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
