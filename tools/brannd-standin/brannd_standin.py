#!/usr/bin/python3
"""A stand-in for the supervisor BrannD, as library and as command.

It starts velto-tarnd with one end of a connected Unix socket pair named by COM_VELTO_MONITOR
(and optionally an extra log pipe named by COM_VELTO_ADD_LOG_PIPE), answers the daemon's
requests, prints every message it receives as one line and ends with the daemon's status.

The framing (a 4-byte little-endian length, then the payload) is written here on purpose and
not shared with the daemon, so that each side checks the other.

The protobuf modules are generated into the folder of this file by the build.
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from google.protobuf import text_format  # noqa: E402

import application_pb2  # noqa: E402
import brannd_tarnd_ipc_pb2 as ipc  # noqa: E402
import error_pb2  # noqa: E402
import se_appinfo_pb2  # noqa: E402  (also registers the se_info extension)
import tarnd_appinfo_pb2  # noqa: E402,F401  (registers the tarnd_info extension)
import tarnd_config_pb2  # noqa: E402

MAX_MESSAGE_SIZE = 0x4000000
# The waits below end as soon as their condition holds; their deadlines are stretched by this
# factor so that a loaded machine or a sanitized build turns a slow answer into a wait, not a
# failure. Only a run that is about to fail waits a deadline out.
DEADLINE_SCALE = 6

ToBrannd = ipc.TarnD2BranndMessage
ToDaemon = ipc.Brannd2TarnDMessage

# Sibling daemons whose socket paths the daemon asks for: request tag -> (response tag,
# error code given when the stand-in has no path for it).
SOCKET_REQUESTS = {
    ToBrannd.GET_NCHECK_REQUEST: (ToDaemon.GET_NCHECK_RESPONSE, error_pb2.EC_NO_NET_CHECK),
    ToBrannd.GET_SE_REQUEST: (ToDaemon.GET_SE_RESPONSE, error_pb2.EC_NO_SCAN_ENGINE),
    ToBrannd.GET_URL_CHECK_REQUEST: (ToDaemon.GET_URL_CHECK_RESPONSE, error_pb2.EC_NO_URL_CHECK),
}


# --- wire ---------------------------------------------------------------------------------

def frame(payload):
    return struct.pack('<I', len(payload)) + payload


def config_response(revision, config):
    message = ToDaemon(tag=ToDaemon.GET_CONFIG_RESPONSE, config_revision=revision)
    message.config.SetInParent()  # present even when empty
    message.config.CopyFrom(config)
    return message


def socket_response(tag, path=None, code=None, what=None):
    """A socket-path answer: the path, or else an error with the code (and text)."""
    message = ToDaemon(tag=tag)
    if path is not None:
        message.socket_path = path
    else:
        message.error.code = code
        if what is not None:
            message.error.what = what
    return message


def appinfo_notification(records):
    message = ToDaemon(tag=ToDaemon.APPINFO_NOTIFICATION)
    for record in records:
        message.appinfo.add().CopyFrom(record)
    return message


def scan_engine_appinfo(pid=1, core_engine_version='7.0.1', core_fingerprint=b'\x01\x02\x03\x04',
                        base_stamp=1700000000, max_forks=4, api_version=7):
    """The scanning engine's application record (app 2) with an engine record that carries every
    field its subscribers rely on, and one virus base with its order, type and SHA-1."""
    record = application_pb2.AppInfo(app=application_pb2.APP_SCAN_ENGINE, pid=pid)
    engine = record.Extensions[se_appinfo_pb2.se_info]
    engine.core_engine_version = core_engine_version
    engine.core_fingerprint = core_fingerprint
    engine.base_stamp = base_stamp
    engine.max_forks = max_forks
    engine.api_version = api_version
    engine.virus_base.add(path='/var/db/bases/main.vdb', virus_records=1000, version=1, timestamp=base_stamp,
                          md5=bytes(16), load_result=0, order=1, type=0, sha1=bytes(20))
    return record


def one_line(message):
    """The message as one line: the tag's name, then the other fields in text format."""
    rest = type(message)()
    rest.CopyFrom(message)
    rest.ClearField('tag')
    text = text_format.MessageToString(rest, as_one_line=True)
    name = type(message).MessageTag.Name(message.tag)
    return name + (' ' + text if text else '')


def parse_text(text, message_type):
    message = message_type()
    text_format.Parse(text, message)
    return message


class ConfigFile:
    """The configuration, a vl.TarnDConfig in text format, read anew for every answer.

    With a fixed revision every answer carries it; otherwise the revision counts from 1 and
    grows whenever the file's content changes.
    """

    def __init__(self, path, revision=None):
        self.path = path
        self.fixed_revision = revision
        self.counted_revision = 0
        self.content = None
        self.config = None
        self.lock = threading.Lock()
        self.load()

    def load(self):
        """Reads the file; returns True when its content changed. A file that does not parse
        raises, and the last good configuration stays."""
        with self.lock:
            with open(self.path, encoding='utf-8') as f:
                content = f.read()
            if content == self.content:
                return False
            self.config = parse_text(content, tarnd_config_pb2.TarnDConfig)
            self.content = content
            self.counted_revision += 1
            return True

    def current(self):
        """The file as it is now, as (revision, configuration); the last good one when the
        file cannot be read or parsed."""
        try:
            self.load()
        except Exception:  # OSError or the text-format parser's ParseError
            pass
        with self.lock:
            return self.revision, self.config

    @property
    def revision(self):
        return self.counted_revision if self.fixed_revision is None else self.fixed_revision


# --- the conversation ---------------------------------------------------------------------

class Conversation:
    """The BrannD end of one socket: reads the daemon's messages on a thread of its own,
    records and prints them, and answers them from its settings."""

    def __init__(self, sock, config, socket_paths=None, appinfo=(), echo=None, answer_config=True):
        self.sock = sock
        self.config = config
        self.socket_paths = dict(socket_paths or {})  # request tag -> path
        self.appinfo = list(appinfo)
        self.echo = echo
        self.answer_config = answer_config
        self.received = []  # every vl.TarnD2BranndMessage, in arrival order
        self.failure = None  # why reading stopped: "end of file" or an error text
        self.condition = threading.Condition()
        self.send_lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def say(self, text):
        if self.echo:
            self.echo('brannd: ' + text)

    def send(self, message):
        self.say('--> ' + one_line(message))
        self.send_raw(frame(message.SerializeToString()))

    def send_raw(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def close(self):
        """Closes the supervisor's end; the daemon reads end of file."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def wait_message(self, tag, timeout=5.0, count=1):
        """Waits until `count` messages with the tag have arrived; returns the last of them."""
        def found():
            matching = [m for m in self.received if m.tag == tag]
            return matching[count - 1] if len(matching) >= count else None
        with self.condition:
            timeout *= DEADLINE_SCALE
            if not self.condition.wait_for(lambda: found() is not None or self.failure, timeout):
                raise TimeoutError('no %s #%d within %.1f s' % (ToBrannd.MessageTag.Name(tag), count, timeout))
            message = found()
            if message is None:
                raise ConnectionError('%s before %s #%d' % (self.failure, ToBrannd.MessageTag.Name(tag), count))
            return message

    def count(self, tag):
        with self.condition:
            return sum(1 for m in self.received if m.tag == tag)

    def wait_failure(self, timeout=5.0):
        timeout *= DEADLINE_SCALE
        with self.condition:
            if not self.condition.wait_for(lambda: self.failure, timeout):
                raise TimeoutError('the conversation did not end within %.1f s' % timeout)
            return self.failure

    def _read_exactly(self, size):
        data = b''
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self):
        try:
            while True:
                header = self._read_exactly(4)
                if header is None:
                    self._stop('end of file')
                    return
                (size,) = struct.unpack('<I', header)
                if size > MAX_MESSAGE_SIZE:
                    self._stop('message size is too big: %d' % size)
                    return
                payload = self._read_exactly(size)
                if payload is None:
                    self._stop('end of file inside a message')
                    return
                message = ToBrannd()
                try:
                    message.ParseFromString(payload)
                    valid = message.IsInitialized()  # required fields, a tag the enumeration holds
                except Exception:  # the protobuf module's DecodeError
                    valid = False
                if not valid:
                    self._stop('invalid message: ' + payload.hex(' '))
                    return
                self.say('<-- ' + one_line(message))
                with self.condition:
                    self.received.append(message)
                    self.condition.notify_all()
                self._answer(message)
        except OSError as e:
            self._stop(str(e))

    def _stop(self, why):
        self.say('conversation ended: ' + why)
        with self.condition:
            self.failure = why
            self.condition.notify_all()

    def _answer(self, message):
        if message.tag == ToBrannd.GET_CONFIG_REQUEST:
            if self.answer_config:
                self.send(config_response(*self.config.current()))
        elif message.tag in SOCKET_REQUESTS:
            response_tag, code = SOCKET_REQUESTS[message.tag]
            path = self.socket_paths.get(message.tag)
            if path is not None:
                self.send(socket_response(response_tag, path=path))
            else:
                self.send(socket_response(response_tag, code=code, what='Not running'))
        elif message.tag == ToBrannd.SUBSCRIBE_TO_APPINFO and self.appinfo:
            self.send(appinfo_notification(self.appinfo))


# --- the daemon ---------------------------------------------------------------------------

class Standin(Conversation):
    """Starts the daemon over a fresh socket pair and holds it; lines the daemon writes to
    standard output or standard error (and to the extra log pipe) are kept in `lines`
    (and `pipe_lines`)."""

    def __init__(self, argv, config, log_pipe=False, env=None, echo=None, **settings):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        super().__init__(ours, config, echo=echo, **settings)
        self.lines = []
        self.pipe_lines = []
        child_env = dict(os.environ if env is None else env)
        child_env['COM_VELTO_MONITOR'] = str(theirs.fileno())
        pass_fds = [theirs.fileno()]
        pipe_read = None
        if log_pipe:
            pipe_read, pipe_write = os.pipe()
            child_env['COM_VELTO_ADD_LOG_PIPE'] = str(pipe_write)
            pass_fds.append(pipe_write)
        self.process = subprocess.Popen(argv, env=child_env, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        theirs.close()
        self.readers = [threading.Thread(target=self._collect, args=(self.process.stdout, self.lines, ''),
                                         daemon=True)]
        if log_pipe:
            os.close(pipe_write)
            self.readers.append(threading.Thread(target=self._collect,
                                                 args=(os.fdopen(pipe_read, 'rb'), self.pipe_lines, 'pipe: '),
                                                 daemon=True))
        for reader in self.readers:
            reader.start()
        self.start()

    def _collect(self, stream, lines, prefix):
        for raw in stream:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            if self.echo:
                self.echo(prefix + line)
            with self.condition:
                lines.append(line)
                self.condition.notify_all()
        stream.close()

    def wait_line(self, pattern, timeout=5.0, pipe=False):
        """Waits for a line matching the regular expression; returns the match."""
        lines = self.pipe_lines if pipe else self.lines
        regex = re.compile(pattern)

        def found():
            return next((m for m in map(regex.search, lines) if m), None)
        timeout *= DEADLINE_SCALE
        with self.condition:
            if not self.condition.wait_for(lambda: found() is not None, timeout):
                raise TimeoutError('no line matching %r within %.1f s; lines: %r' % (pattern, timeout, lines))
            return found()

    def send_signal(self, signum):
        self.process.send_signal(signum)

    def wait_exit(self, timeout=10.0):
        """Waits for the daemon to end; returns its status (128 + signal when killed)."""
        timeout *= DEADLINE_SCALE
        status = self.process.wait(timeout)
        for reader in self.readers:
            reader.join(timeout)
        return 128 - status if status < 0 else status

    def stop(self):
        """Ends a daemon that is still running (tests' clean-up)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.close()


# --- command ------------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description='Stand-in for BrannD: runs velto-tarnd under supervision.')
    parser.add_argument('--config', required=True, help='vl.TarnDConfig in protobuf text format')
    parser.add_argument('--revision', type=int, help='fixed revision (default: counted from 1 per change)')
    parser.add_argument('--se-socket', help='socket path given for GET_SE_REQUEST (default: an error)')
    parser.add_argument('--ncheck-socket', help='socket path given for GET_NCHECK_REQUEST (default: an error)')
    parser.add_argument('--url-check-socket', help='socket path given for GET_URL_CHECK_REQUEST (default: an error)')
    parser.add_argument('--appinfo', action='append', default=[],
                        help='a vl.AppInfo in text format, sent when the daemon subscribes (repeatable)')
    parser.add_argument('--se-appinfo', action='store_true',
                        help='also send the scanning engine\'s record (app 2) when the daemon subscribes')
    parser.add_argument('--log-pipe', action='store_true', help='give the daemon an extra log pipe')
    parser.add_argument('command', nargs=argparse.REMAINDER, help='the daemon and its arguments')
    args = parser.parse_args(argv)
    if args.command and args.command[0] == '--':
        args.command = args.command[1:]
    if not args.command:
        parser.error('the daemon to run is missing')

    config = ConfigFile(args.config, args.revision)
    paths = {ToBrannd.GET_SE_REQUEST: args.se_socket, ToBrannd.GET_NCHECK_REQUEST: args.ncheck_socket,
             ToBrannd.GET_URL_CHECK_REQUEST: args.url_check_socket}
    paths = {tag: path for tag, path in paths.items() if path is not None}
    appinfo = [parse_text(text, application_pb2.AppInfo) for text in args.appinfo]
    if args.se_appinfo:
        appinfo.append(scan_engine_appinfo())

    echo_lock = threading.Lock()

    def echo(line):
        # Lines come from several threads: each goes out whole.
        with echo_lock:
            sys.stdout.write(line + '\n')
            sys.stdout.flush()

    standin = Standin(args.command, config, log_pipe=args.log_pipe, echo=echo, socket_paths=paths, appinfo=appinfo)

    # A new configuration reaches the daemon the way it asks for one: SIGHUP makes it order
    # the configuration, and the answer carries the file as it is then.
    reconfigure = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: reconfigure.set())
    for forwarded in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
        signal.signal(forwarded, lambda signum, _: standin.send_signal(signum))

    while standin.process.poll() is None:
        time.sleep(0.2)
        try:
            changed = config.load()
        except Exception as e:  # a file being edited or not parsing: keep the last good one
            standin.say('cannot read %s: %s' % (args.config, e))
            changed = False
        if changed or reconfigure.is_set():
            reconfigure.clear()
            standin.say('configuration revision %d, sending SIGHUP' % config.revision)
            standin.send_signal(signal.SIGHUP)
    status = standin.wait_exit()
    standin.say('daemon exited with status %d' % status)
    standin.close()
    return status


if __name__ == '__main__':
    sys.exit(main())
