#!/usr/bin/python3
"""The local scanning clients of the remote scan benchmark (see run.sh), on node A's
scan-engine adaptor socket, through tools/se-client's library.

    scan_load.py --build <build> one SOCKET FILE WARM-UP
        one scan of FILE after a scan of WARM-UP (so the engine channel is up); prints
        "bytes seconds cpu_seconds" for the timed scan, from the request to its result
    scan_load.py --build <build> many SOCKET CLIENTS SECONDS FILE...
        CLIENTS connections, each with one scan outstanding at a time, cycling over the
        files, for SECONDS after a warm-up; prints "scans seconds cpu_seconds"
    scan_load.py --build <build> hold SOCKET COUNT FILE
        COUNT connections with one scan each of FILE, kept until a SIGTERM; prints
        "started" once every request is sent

CPU is this process's (framing, parsing, threads). Every result must carry no error.
"""

import os
import resource
import signal
import sys
import threading
import time

_build = sys.argv[sys.argv.index('--build') + 1]
sys.path.insert(0, os.path.join(_build, 'tools', 'scan-engine-standin'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'se-client'))
import se_client  # noqa: E402


def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def checked(result, path):
    if result is None:
        raise SystemExit('connection closed during the scan of %s' % path)
    if result.scan_report.HasField('error'):
        raise SystemExit('scan of %s failed: %s' % (path, se_client.text_of(result)))
    return result


def one(socket_path, path, warm_up):
    client = se_client.SeClient(socket_path, timeout=600)
    checked(client.scan_file(1, warm_up), warm_up)
    c0, t0 = cpu(), time.monotonic()
    checked(client.scan_file(2, path), path)
    t1, c1 = time.monotonic(), cpu()
    client.close()
    print(os.path.getsize(path), t1 - t0, c1 - c0)


def many(socket_path, clients, seconds, paths):
    counts = [0] * clients
    stop = threading.Event()
    ready = threading.Barrier(clients + 1)
    errors = []

    def run(number):
        try:
            client = se_client.SeClient(socket_path, timeout=60)
            checked(client.scan_file(0, paths[0]), paths[0])
            ready.wait()
            serial = 1
            while not stop.is_set():
                path = paths[(number + serial) % len(paths)]
                checked(client.scan_file(serial, path), path)
                serial += 1
                counts[number] += 1
            client.close()
        except BaseException as e:  # noqa: B902 (reported by the main thread)
            errors.append(e)
            ready.abort()

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    ready.wait()
    c0, t0 = cpu(), time.monotonic()
    time.sleep(seconds)
    total = sum(counts)
    t1, c1 = time.monotonic(), cpu()
    stop.set()
    for thread in threads:
        thread.join()
    if errors:
        raise SystemExit(str(errors[0]))
    print(total, t1 - t0, c1 - c0)


def hold(socket_path, count, path):
    clients = []
    for serial in range(count):
        client = se_client.SeClient(socket_path, timeout=60)
        client.scan(serial, path)
        clients.append(client)
    print('started', flush=True)
    signal.sigwait([signal.SIGTERM])
    for client in clients:
        client.close()


def main():
    args = [a for i, a in enumerate(sys.argv[1:], 1) if a != '--build' and sys.argv[i - 1] != '--build']
    mode = args[0]
    if mode == 'one':
        one(args[1], args[2], args[3])
    elif mode == 'many':
        many(args[1], int(args[2]), float(args[3]), args[4:])
    elif mode == 'hold':
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
        hold(args[1], int(args[2]), args[3])
    else:
        raise SystemExit('unknown mode ' + mode)


if __name__ == '__main__':
    main()
