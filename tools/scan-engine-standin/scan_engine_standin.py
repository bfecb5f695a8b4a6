#!/usr/bin/python3
"""A stand-in for the suite's scanning engine, as library and as command.

It listens on a Unix-domain stream socket and speaks the scan-engine client protocol: it
accepts only se.ClientMessage frames with the tag REMOTE_SHELL_MESSAGE and answers with
se.ServerMessage frames with the tag REMOTE_ENGINE_MESSAGE, carrying the engine's remote
protocol (vl.ShellToEngine in, vl.EngineToShell out).

What it does with the remote protocol:
- several connections at once, each with its own sessions (environment, supported
  callbacks and priority as the host gave them);
- the nesting rules of calls and callbacks, enforced on the host: a call only while every
  pending call waits for a callback result, a callback result only for an outstanding
  callback; a host that breaks them loses its connection;
- `scan_sparse_file` and `scan_sparse_file_parted`: the call's `id` is the path of the
  file that holds the data (on a serving node, its aux file); the file is walked by the
  access pattern of the command line, a `region_fault` is sent for the missing ranges of
  every chunk and its answer awaited, and a marker string (also across chunk boundaries)
  gives a known-virus report; with `cure` asked it cures by zeroing (`region_update`),
  deletion or rename, as the command line says;
- `scan_file` reads the file through the host's `open_file`/`read_file`/`close_file`
  callbacks when the session declared them (so nested calls can be exercised);
- fault switches that break the protocol on purpose, for the host's tests;
- a hostile script (`--hostile FILE`, read anew at every sparse-file scan): file callbacks
  the engine sends once the file is walked, and cure fields its report claims whether a
  cure was asked or not, so a host's confinement of its engine can be tested;
- a record file: one JSON object per line for every message in either direction, every
  connection event and one line of counters per sparse-file scan.

The framing (a 4-byte little-endian length, then the payload) is written here on purpose
and not shared with the daemon, so that each side checks the other.

The protobuf modules are generated into the folder of this file by the build.
"""

import argparse
import json
import os
import signal
import socket
import stat
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from google.protobuf import text_format  # noqa: E402

import remote_engine_pb2 as re_pb  # noqa: E402
import scan_report_pb2  # noqa: E402
import se_client_ipc_pb2 as se_pb  # noqa: E402

MAX_MESSAGE_SIZE = 0x4000000

ClientMessage = se_pb.ClientMessage
ServerMessage = se_pb.ServerMessage

# Return values of the calls (the engine's own numbers; the host passes them on unchanged).
RETURN_CLEAN = 0
RETURN_INFECTED = 1
RETURN_ERROR = 2
ENGINE_VERSION = 1100
API_VERSION = 7
HANDLE_FAILURE = 4294967295

# Numbers of the report enumerations used here.
SE_KNOWN_VIRUS = 1
SE_FILE_NOT_FOUND = 2
SE_NO_ACCESS = 6
SE_READ_ERROR = 7
SE_CAN_NOT_BE_CURED = 26

# "alarm-with-error" aborts as "alarm-mid-scan" does, its report carrying the engine's own error
# (SE_NO_ACCESS) beside what was found.
FAULTS = ('alarm-mid-scan', 'alarm-with-error', 'double-callback', 'bad-tag', 'close-mid-call', 'undeclared-callback', 'hang',
          'empty-final-parted')

# Callback kinds whose argument message has no field: the one sent by the
# "undeclared-callback" fault is the first of them the session did not declare.
EMPTY_CALLBACKS = ('get_hdd_num', 'get_fdd_num', 'open_tmp_file', 'close_win', 'mem_grade', 'init_proc',
                   'close_proc', 'get_sys_base')


# --- wire ---------------------------------------------------------------------------------

def frame(payload):
    return struct.pack('<I', len(payload)) + payload


def engine_frame(envelope):
    """One se.ServerMessage frame carrying a vl.EngineToShell."""
    message = ServerMessage(tag=ServerMessage.REMOTE_ENGINE_MESSAGE)
    message.engine_message.CopyFrom(envelope)
    return frame(message.SerializeToString())


def shell_frame(envelope):
    """One se.ClientMessage frame carrying a vl.ShellToEngine (the host's side, for tests)."""
    message = ClientMessage(tag=ClientMessage.REMOTE_SHELL_MESSAGE)
    message.shell_message.CopyFrom(envelope)
    return frame(message.SerializeToString())


def read_exactly(sock, size):
    data = b''
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    """The payload of the next frame; None at end of file. Raises ValueError on an oversized
    length or end of file inside a frame."""
    header = read_exactly(sock, 4)
    if header is None:
        return None
    (size,) = struct.unpack('<I', header)
    if size > MAX_MESSAGE_SIZE:
        raise ValueError('message size is too big: %d' % size)
    payload = read_exactly(sock, size)
    if payload is None:
        raise ValueError('end of file inside a message')
    return payload


def kind_of(envelope):
    """A short name of an envelope's content: "call.scan_file", "callback.region_fault",
    "callback_result.read_file", "start_session", ..."""
    kind = envelope.WhichOneof('kind')
    if kind is None:
        return 'none'
    inner = getattr(envelope, kind)
    sub = {'call': 'call', 'callback': 'callback', 'call_result': 'result', 'callback_result': 'result'}.get(kind)
    if sub is not None:
        which = inner.WhichOneof(sub)
        if which is not None:
            return kind + '.' + which
    return kind


def one_line(message):
    return text_format.MessageToString(message, as_one_line=True)


# --- access patterns and ranges -----------------------------------------------------------

class setting_error(argparse.ArgumentTypeError, ValueError):
    """A setting that does not parse; its text is shown as it is on the command line."""

def parse_pattern(text):
    """"whole", "headtail" or "offsets:A,B,..." -> (name, offsets)."""
    if text in ('whole', 'headtail'):
        return text, []
    if text.startswith('offsets:'):
        try:
            offsets = [int(part, 0) for part in text[len('offsets:'):].split(',') if part]
        except ValueError:
            raise setting_error('bad offset list in %r' % text)
        if not offsets or min(offsets) < 0:
            raise setting_error('bad offset list in %r' % text)
        return 'offsets', offsets
    raise setting_error('unknown access pattern %r (whole, headtail or offsets:A,B,...)' % text)


def chunks_of(pattern, size, chunk_size):
    """The byte ranges [start, end) the scan reads, in order."""
    name, offsets = pattern
    if name == 'whole':
        starts = range(0, size, chunk_size)
    elif name == 'headtail':
        starts = [0] + ([size - chunk_size] if size > chunk_size else [])
        starts = sorted(set(max(start, 0) for start in starts))
    else:
        starts = [offset for offset in offsets if offset < size]
    return [(start, min(start + chunk_size, size)) for start in starts]


class ranges_t:
    """Disjoint half-open byte ranges [start, end), sorted; touching ranges merge."""

    def __init__(self):
        self.items = []

    def add(self, start, end):
        if start >= end:
            return
        merged = []
        for a, b in self.items:
            if b < start or a > end:
                merged.append((a, b))
            else:
                start, end = min(a, start), max(b, end)
        merged.append((start, end))
        self.items = sorted(merged)

    def missing(self, start, end):
        """The parts of [start, end) not covered."""
        gaps = []
        for a, b in self.items:
            if b <= start or a >= end:
                continue
            if a > start:
                gaps.append((start, a))
            start = max(start, b)
        if start < end:
            gaps.append((start, end))
        return gaps


# --- one call's work ----------------------------------------------------------------------
#
# A call runs as a generator. It yields actions and receives, for a callback, the host's
# vl.CallbackResult; its return value is the vl.CallResult. Actions:
#   ('callback', [vl.Callback, ...])  send them; resume with the answer to the last one
#   ('part', vl.CallResultPart)       send and go on
#   ('info', vl.ScanFileInfo)         send and go on
#   ('alarm', vl.Alarm)               abort the session
#   ('raw', se.ServerMessage)         send a message outside the remote protocol
#   ('close',)                        close the connection
#   ('hang',)                         never go on


def callback(kind, **fields):
    message = re_pb.Callback()
    argument = getattr(message, kind)
    argument.SetInParent()
    for name, value in fields.items():
        setattr(argument, name, value)
    return message


def load_hostile(path):
    """The hostile script of `path`, or None when there is none (no file, or an empty one).

    A JSON object:
      "steps": [STEP, ...]   callbacks sent in order once the file is walked; a STEP is
                             {"kind": K, "args": {...}, "repeat": N} or {"group": [STEP, ...],
                             "repeat": N}; a text argument of a bytes field is sent as UTF-8,
                             {"filled": N} as N bytes, and the text "$prev" stands for the
                             previous answer's value, "$NAME" for the last answer of a step
                             with "as": NAME; a step with "until_refused": true repeats only
                             until an answer is -1;
      "claim": {...}         report fields set whatever the scan asked (cured,
                             cured_by_deletion, new_path);
      "inode_size": N        the size of the result's inode_info;
      "hang": true           the call never ends once the steps are done.
    Every answer goes into the scan's counters as "hostile": [[kind, value, result], ...].
    """
    if not path:
        return None
    try:
        with open(path, encoding='utf-8') as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return json.loads(text) if text.strip() else None


def hostile_callback(kind, args, previous, named=None):
    message = re_pb.Callback()
    argument = getattr(message, kind)
    argument.SetInParent()
    for name, value in args.items():
        if value == '$prev':
            value = previous
        elif isinstance(value, str) and value.startswith('$') and named and value[1:] in named:
            value = named[value[1:]]
        elif isinstance(value, dict) and 'filled' in value:
            value = b'F' * value['filled']
        field = argument.DESCRIPTOR.fields_by_name[name]
        if field.type == field.TYPE_BYTES and isinstance(value, str):
            value = value.encode()
        setattr(argument, name, value)
    return message


def region_fault_callback(gaps):
    message = re_pb.Callback()
    message.region_fault.SetInParent()
    for start, end in gaps:
        message.region_fault.missed_region.add(offset=start, size=end - start)
    return message


class scan_t:
    """One sparse-file scan: the walk, the marker search, the cure and the counters."""

    def __init__(self, engine, session, kind, call, fault):
        self.engine = engine
        self.session = session
        self.kind = kind  # "scan_sparse_file" or "scan_sparse_file_parted"
        self.call = call
        self.fault = fault
        self.size = call.inode_info.size
        self.present = ranges_t()
        for region in call.data_region:
            self.present.add(min(region.offset, self.size), min(region.offset + region.size, self.size))
        self.hits = []
        self.cured = False
        self.hostile = load_hostile(engine.hostile)
        self.parts = []  # vl.PartedScanReport sent in parts so far
        self.counters = {
            'event': 'scan', 'conn': session.connection.number, 'session': session.session_id, 'call': kind,
            'id': call.id.decode('utf-8', 'replace'), 'orig_path': call.orig_path.decode('utf-8', 'replace'),
            'size': self.size, 'cure_asked': call.scan_options.cure,
            'data_region': [[r.offset, r.size] for r in call.data_region],
            'faults': 0, 'missed_bytes': 0, 'swapped_in_bytes': 0, 'unfilled_bytes': 0, 'scanned_bytes': 0,
            'round_trips_ms': [], 'hits': self.hits, 'cure': None, 'fault_switch': fault, 'result': None,
        }

    def run(self):
        options = self.call.scan_options
        try:
            fd = os.open(self.call.id, os.O_RDONLY | os.O_CLOEXEC)
        except (OSError, ValueError) as e:  # ValueError: a NUL byte in the id
            self.counters['result'] = 'error'
            self.counters['open_error'] = str(e)
            return self.final(RETURN_ERROR, error=SE_FILE_NOT_FOUND)
        try:
            carry_end, carry = None, b''
            chunks = chunks_of(self.engine.pattern, self.size, self.engine.chunk_size)
            fault_done = False
            for index, (start, end) in enumerate(chunks):
                yield from self.fetch(start, end)
                data = bytearray(os.pread(fd, end - start, start).ljust(end - start, b'\0'))
                for gap_start, gap_end in self.present.missing(start, end):
                    data[gap_start - start:gap_end - start] = bytes(gap_end - gap_start)
                self.counters['scanned_bytes'] += end - start
                if carry_end == start:
                    window, window_start = bytes(carry) + bytes(data), start - len(carry)
                else:
                    window, window_start = bytes(data), start
                for offset in self.find_marker(window, window_start):
                    yield from self.on_hit(offset)
                keep = len(self.engine.marker) - 1
                carry_end, carry = end, (bytes(data[-keep:]) if keep else b'')
                if options.info_interval_ms > 0:
                    info = re_pb.ScanFileInfo()
                    info.object.append(self.call.orig_path)
                    yield ('info', info)
                if not fault_done:
                    fault_done = True
                    stop = yield from self.fault_point(chunks[index + 1:] or [(start, end)])
                    if stop:
                        return None
            if not fault_done:
                stop = yield from self.fault_point([(0, min(self.size, self.engine.chunk_size))])
                if stop:
                    return None
        finally:
            os.close(fd)
        if self.hostile:
            stop = yield from self.run_hostile()
            if stop:
                return None
        if self.hits and options.cure:
            yield from self.cure()
        if self.counters['unfilled_bytes']:
            self.counters['result'] = 'error'
            return self.final(RETURN_ERROR, error=SE_READ_ERROR)
        self.counters['result'] = 'infected' if self.hits else 'clean'
        return self.final(RETURN_INFECTED if self.hits else RETURN_CLEAN)

    def fetch(self, start, end):
        """Asks for the chunk's missing bytes until they are present or an answer brings
        nothing new; what is still missing then counts as unfilled."""
        while True:
            gaps = self.present.missing(start, end)
            if not gaps:
                return
            if not self.session.supports('region_fault'):
                break
            self.counters['faults'] += 1
            self.counters['missed_bytes'] += sum(b - a for a, b in gaps)
            began = time.monotonic()
            answer = yield ('callback', [region_fault_callback(gaps)])
            self.counters['round_trips_ms'].append(round((time.monotonic() - began) * 1000, 3))
            if answer.WhichOneof('result') != 'region_fault':
                self.engine.log_event(self.session.connection, 'wrong result kind', session=self.session.session_id,
                                      expected='region_fault', got=answer.WhichOneof('result'))
                break
            for region in answer.region_fault.swapped_in_region:
                self.counters['swapped_in_bytes'] += region.size
                self.present.add(min(region.offset, self.size), min(region.offset + region.size, self.size))
            if self.present.missing(start, end) == gaps:
                break
        self.counters['unfilled_bytes'] += sum(b - a for a, b in self.present.missing(start, end))

    def find_marker(self, window, window_start):
        marker = self.engine.marker
        found = []
        position = window.find(marker)
        while position >= 0:
            offset = window_start + position
            if offset not in self.hits:
                found.append(offset)
            position = window.find(marker, position + len(marker))
        return found

    def on_hit(self, offset):
        self.hits.append(offset)
        if self.kind == 'scan_sparse_file_parted':
            part_report = re_pb.PartedScanReport(object=self.call.orig_path + b'//marker@%d' % offset, level=1)
            part_report.virus.add(type=self.engine.virus_type, name=self.engine.virus_name)
            self.parts.append(part_report)
            part = re_pb.CallResultPart()
            part.parted_scan_report.add().CopyFrom(part_report)
            yield ('part', part)

    def fault_point(self, next_chunks):
        """Runs the fault switch, if any; True when the call must not go on."""
        fault = self.fault
        if fault in (None, 'empty-final-parted'):
            return False
        if fault in ('alarm-mid-scan', 'alarm-with-error'):
            error = SE_NO_ACCESS if fault == 'alarm-with-error' else None
            alarm = re_pb.Alarm()
            if self.kind == 'scan_sparse_file':
                alarm.scan_report.CopyFrom(self.scan_report(error))
            else:
                for part in self.parts:
                    alarm.parted_scan_report.add().CopyFrom(part)
                alarm.parted_scan_report.add().CopyFrom(self.file_parted_report(error))
            self.counters['result'] = 'alarm'
            yield ('alarm', alarm)
            return True
        if fault == 'double-callback':
            start, end = next_chunks[0]
            gaps = [(start, max(end, start + 1))]
            yield ('callback', [region_fault_callback(gaps), region_fault_callback(gaps)])
            yield ('hang',)
            return True
        if fault == 'bad-tag':
            yield ('raw', ServerMessage(tag=ServerMessage.SCAN_FILE_RESULT))
            yield ('hang',)
            return True
        if fault == 'close-mid-call':
            yield ('close',)
            return True
        if fault == 'undeclared-callback':
            kind = next((k for k in EMPTY_CALLBACKS if not self.session.supports(k)), None)
            if kind is None:
                return False
            self.counters['undeclared_callback'] = kind
            yield ('callback', [callback(kind)])
            return False
        if fault == 'hang':
            yield ('hang',)
            return True
        return False

    def run_hostile(self):
        """Sends the script's callbacks; True when the call must hang."""
        answers = self.counters.setdefault('hostile', [])
        previous = HANDLE_FAILURE
        named = {}
        limit = self.engine.record_limit

        def steps(items):
            nonlocal previous
            for item in items:
                for _ in range(item.get('repeat', 1)):
                    if 'group' in item:
                        yield from steps(item['group'])
                        continue
                    answer = yield ('callback', [hostile_callback(item['kind'], item.get('args', {}), previous,
                                                                  named)])
                    previous = answer.return_value
                    if 'as' in item:
                        named[item['as']] = previous
                    which = answer.WhichOneof('result')
                    result = getattr(answer, which) if which else None
                    if result is not None and limit is not None and result.ByteSize() > limit:
                        result = '<%d bytes>' % result.ByteSize()
                    elif result is not None:
                        result = one_line(result)
                    answers.append([item['kind'], answer.return_value, result])
                    if item.get('until_refused') and previous == HANDLE_FAILURE:
                        break
        yield from steps(self.hostile.get('steps', []))
        if self.hostile.get('hang'):
            self.counters['result'] = 'hanging'
            self.engine.log_event(self.session.connection, 'hanging', session=self.session.session_id)
            yield ('hang',)
            return True
        return False

    def cure(self):
        mode = self.engine.cure
        self.counters['cure'] = mode
        if mode is None:
            return
        if mode == 'zero':
            if not self.session.supports('region_update'):
                self.cure_failed('region_update not declared')
                return
            for offset in self.hits:
                answer = yield ('callback', [callback('region_update', offset=offset,
                                                      buf=bytes(len(self.engine.marker)))])
                if answer.return_value != 0:
                    self.cure_failed('region_update answered %d' % answer.return_value)
                    return
        self.cured = True

    def cure_failed(self, why):
        self.counters['cure_failed'] = why
        self.cured = False

    def cure_fields(self, report):
        if not self.cured:
            if self.counters.get('cure_failed'):
                report.error = SE_CAN_NOT_BE_CURED
            return
        report.cured = True
        if self.engine.cure == 'delete':
            report.cured_by_deletion = True
        elif self.engine.cure.startswith('rename='):
            report.new_path = self.engine.cure[len('rename='):].encode()

    def scan_report(self, error=None):
        report = scan_report_pb2.ScanReport()
        report.object = self.call.orig_path
        report.size = self.size
        if self.hits:
            report.virus.add(type=self.engine.virus_type, name=self.engine.virus_name)
            self.cure_fields(report)
        if error is not None:
            report.error = error
        if self.hostile:
            for name, value in self.hostile.get('claim', {}).items():
                setattr(report, name, value.encode() if isinstance(value, str) else value)
        return report

    def file_parted_report(self, error=None):
        report = re_pb.PartedScanReport(object=self.call.orig_path, level=0, size=self.size)
        if self.hits:
            self.cure_fields(report)
        if error is not None:
            report.error = error
        return report

    def final(self, return_value, error=None):
        result = re_pb.CallResult(return_value=return_value)
        if self.kind == 'scan_sparse_file':
            body = result.scan_sparse_file
            body.scan_report.CopyFrom(self.scan_report(error))
        else:
            body = result.scan_sparse_file_parted
            body.SetInParent()
            if self.fault != 'empty-final-parted':
                body.parted_scan_report.add().CopyFrom(self.file_parted_report(error))
        if self.engine.inode_info:
            body.inode_info.CopyFrom(self.inode_info())
        if self.hostile and 'inode_size' in self.hostile:
            body.inode_info.CopyFrom(self.call.inode_info)
            body.inode_info.size = self.hostile['inode_size']
        return result

    def inode_info(self):
        info = re_pb.InodeInfo()
        info.CopyFrom(self.call.inode_info)
        if self.engine.inode_size is not None:
            info.size = self.engine.inode_size
        else:
            try:
                info.size = os.stat(self.call.id).st_size
            except (OSError, ValueError):
                pass
        return info


def scan_file(session, call):
    """`scan_file`: reads the file through the host's handle callbacks when declared, else
    asks only for its attributes; the marker gives RETURN_INFECTED."""
    engine = session.engine
    if not all(session.supports(k) for k in ('open_file', 'read_file', 'close_file')):
        if session.supports('get_file_attrib'):
            yield ('callback', [callback('get_file_attrib', file=call.path)])
        return re_pb.CallResult(return_value=RETURN_CLEAN)
    answer = yield ('callback', [callback('open_file', file=call.path, mode=0)])
    handle = answer.return_value
    if handle == HANDLE_FAILURE:
        return re_pb.CallResult(return_value=RETURN_ERROR)
    data = b''
    while True:
        answer = yield ('callback', [callback('read_file', file=handle, size=engine.chunk_size)])
        buf = answer.read_file.buf if answer.WhichOneof('result') == 'read_file' else b''
        data += buf
        if len(buf) < engine.chunk_size:
            break
    yield ('callback', [callback('close_file', file=handle)])
    return re_pb.CallResult(return_value=RETURN_INFECTED if engine.marker in data else RETURN_CLEAN)


def plain_call(kind):
    """The calls that need no callback: a constant answer of their own kind."""
    result = re_pb.CallResult(return_value=RETURN_CLEAN)
    if kind == 'get_engine_version':
        result.return_value = ENGINE_VERSION
    elif kind == 'get_api_version':
        result.return_value = API_VERSION
    elif kind == 'last_archive_name':
        result.last_archive_name.archiver_name = b''
    elif kind == 'get_virus_info':
        result.get_virus_info.virus_name = b''
    elif kind in ('get_next_file_header', 'extract_and_test_next_file'):
        result.return_value = 1  # no further entry
        getattr(result, kind).archive_info.SetInParent()
        info = getattr(result, kind).archive_info
        info.len, info.compressed_len, info.name, info.file = 0, 0, b'', b''
    return result
    yield  # a generator like the others


# --- sessions and connections ---------------------------------------------------------------

class session_t:
    def __init__(self, connection, session_id, start):
        self.connection = connection
        self.engine = connection.engine
        self.session_id = session_id
        self.environment = start.environment
        self.supported_callbacks = start.supported_callbacks
        self.priority = start.priority if start.HasField('priority') else None
        self.frames = []  # pending calls, innermost last: [generator, waiting for a callback result]

    def supports(self, kind):
        return getattr(self.supported_callbacks, kind)

    def close(self):
        for frame_ in self.frames:
            frame_[0].close()
        self.frames = []


class protocol_error(Exception):
    pass


class connection_t:
    def __init__(self, engine, sock, number):
        self.engine = engine
        self.sock = sock
        self.number = number
        self.sessions = {}
        self.send_lock = threading.Lock()
        self.closed = False

    def send_envelope(self, envelope):
        self.engine.log_message(self, 'out', envelope)
        self.send_raw(engine_frame(envelope))

    def send_raw(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def serve(self):
        why = 'end of file'
        try:
            while True:
                payload = read_frame(self.sock)
                if payload is None:
                    break
                message = ClientMessage()
                try:
                    message.ParseFromString(payload)
                    valid = message.IsInitialized()
                except Exception:  # the protobuf module's DecodeError
                    valid = False
                if not valid:
                    raise protocol_error('invalid message: ' + payload.hex(' '))
                if message.tag != ClientMessage.REMOTE_SHELL_MESSAGE or not message.HasField('shell_message'):
                    raise protocol_error('unexpected message: ' + one_line(message))
                envelope = message.shell_message
                self.engine.log_message(self, 'in', envelope)
                self.on_envelope(envelope)
                if self.closed:
                    why = 'closed by fault switch'
                    break
        except (protocol_error, ValueError) as e:
            why = str(e)
        except OSError as e:
            why = 'closed' if self.closed else str(e)
        except Exception as e:  # a fault of the stand-in itself: visible in the record and on stderr
            why = 'stand-in error: %r' % e
            traceback.print_exc()
        for session in self.sessions.values():
            session.close()
        self.sessions = {}
        self.engine.log_event(self, 'disconnected', why=why)
        self.close()

    def on_envelope(self, envelope):
        kind = envelope.WhichOneof('kind')
        session_id = envelope.session_id
        session = self.sessions.get(session_id)
        if kind is None:
            raise protocol_error('envelope without a kind')
        if kind == 'start_session':
            if session is not None:
                self.engine.log_event(self, 'session restarted', session=session_id)
                session.environment = envelope.start_session.environment
                session.supported_callbacks = envelope.start_session.supported_callbacks
                if envelope.start_session.HasField('priority'):
                    session.priority = envelope.start_session.priority
            else:
                self.sessions[session_id] = session_t(self, session_id, envelope.start_session)
            return
        if session is None:
            self.engine.log_event(self, 'no such session', session=session_id, kind=kind)
            return
        if kind == 'alarm':
            session.close()
            del self.sessions[session_id]
            self.engine.log_event(self, 'session closed', session=session_id)
        elif kind == 'update_session':
            session.priority = envelope.update_session.priority
        elif kind == 'call':
            if any(not waiting for _, waiting in session.frames):
                raise protocol_error('session %d: call while a call runs' % session_id)
            self.start_call(session, envelope.call)
        elif kind == 'callback_result':
            if not session.frames or not session.frames[-1][1]:
                raise protocol_error('session %d: callback result without a callback' % session_id)
            session.frames[-1][1] = False
            self.advance(session, envelope.callback_result)

    def start_call(self, session, call):
        kind = call.WhichOneof('call')
        if kind is None:
            raise protocol_error('session %d: call without a kind' % session.session_id)
        if kind in ('scan_sparse_file', 'scan_sparse_file_parted'):
            fault = self.engine.next_sparse_fault()
            scan = scan_t(self.engine, session, kind, getattr(call, kind), fault)
            work = self.engine.counted(scan)
        elif kind == 'scan_file':
            work = scan_file(session, call.scan_file)
        else:
            work = plain_call(kind)
        session.frames.append([work, False])
        self.advance(session, None)

    def advance(self, session, value):
        """Runs the innermost call until it waits for the host, ends or ends the session."""
        work = session.frames[-1][0]
        while True:
            try:
                action = work.send(value)
            except StopIteration as stop:
                session.frames.pop()
                if stop.value is not None:
                    self.send_envelope(re_pb.EngineToShell(session_id=session.session_id, call_result=stop.value))
                return
            value = None
            what = action[0]
            if what == 'callback':
                for message in action[1]:
                    self.send_envelope(re_pb.EngineToShell(session_id=session.session_id, callback=message))
                session.frames[-1][1] = True
                return
            if what == 'part':
                self.send_envelope(re_pb.EngineToShell(session_id=session.session_id, call_result_part=action[1]))
            elif what == 'info':
                self.send_envelope(re_pb.EngineToShell(session_id=session.session_id, info=action[1]))
            elif what == 'alarm':
                self.send_envelope(re_pb.EngineToShell(session_id=session.session_id, alarm=action[1]))
                session.close()
                del self.sessions[session.session_id]
                return
            elif what == 'raw':
                self.engine.log_event(self, 'sent outside the protocol', text=one_line(action[1]))
                self.send_raw(frame(action[1].SerializeToString()))
            elif what == 'close':
                self.engine.log_event(self, 'closing mid-call', session=session.session_id)
                self.close()
                return
            elif what == 'hang':
                self.engine.log_event(self, 'hanging', session=session.session_id)
                return


# --- the engine -----------------------------------------------------------------------------

class Engine:
    """The stand-in engine: a listener on `path` and a thread per connection.

    Settings (attributes, may be changed between scans): `pattern` (see parse_pattern),
    `chunk_size`, `marker` (bytes), `virus_name`, `virus_type` (a number, known to the daemon
    or not), `cure` (None, "zero", "delete" or
    "rename=PATH"), `inode_info` (bool), `inode_size` (None or the size to report),
    `faults` (list of (name, scan number or None for every sparse-file scan)), `hostile`
    (None or the path of a hostile script, see load_hostile), `record_limit` (None, or the size
    in bytes above which a message and a hostile answer are recorded by their size alone).
    `record` holds every record entry; `scans` the counters of every finished scan.
    """

    def __init__(self, path, record_path=None, pattern='whole', chunk_size=65536, marker=b'TARND-TEST-MARKER',
                 virus_name='Test.Marker', virus_type=SE_KNOWN_VIRUS, cure=None, inode_info=False, inode_size=None,
                 faults=(), echo=None, hostile=None, record_limit=None):
        self.path = path
        self.pattern = parse_pattern(pattern) if isinstance(pattern, str) else pattern
        self.chunk_size = chunk_size
        self.marker = marker
        self.virus_name = virus_name
        self.virus_type = virus_type
        self.cure = cure
        self.inode_info = inode_info
        self.inode_size = inode_size
        self.faults = list(faults)
        self.echo = echo
        self.hostile = hostile
        self.record_limit = record_limit
        self.record = []
        self.scans = []
        self.sparse_calls = 0
        self.connections = []
        self.lock = threading.Lock()
        self.condition = threading.Condition(self.lock)
        self.record_file = open(record_path, 'a', encoding='utf-8') if record_path else None
        self.started = time.monotonic()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path) and stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)  # left behind by an earlier run that was killed
        self.listener.bind(path)
        self.listener.listen(16)
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            connection.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass
        if self.record_file:
            with self.lock:
                self.record_file.close()
                self.record_file = None

    def _accept(self):
        number = 0
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            number += 1
            connection = connection_t(self, sock, number)
            with self.lock:
                self.connections.append(connection)
            self.log_event(connection, 'connected')
            threading.Thread(target=connection.serve, daemon=True).start()

    def next_sparse_fault(self):
        with self.lock:
            self.sparse_calls += 1
            number = self.sparse_calls
        return next((name for name, on in self.faults if on is None or on == number), None)

    def counted(self, scan):
        """Runs the scan and records its counters when it ends, however it ends."""
        try:
            return (yield from scan.run())
        finally:
            if scan.counters['result'] is None:
                scan.counters['result'] = 'abandoned'
            self._write(dict(scan.counters, t=self._now()))
            with self.condition:
                self.scans.append(scan.counters)
                self.condition.notify_all()

    def _now(self):
        return round(time.monotonic() - self.started, 6)

    def _write(self, entry):
        line = json.dumps(entry, sort_keys=True)
        with self.condition:
            self.record.append(entry)
            if self.record_file:
                self.record_file.write(line + '\n')
                self.record_file.flush()
            self.condition.notify_all()
        if self.echo:
            self.echo(line)

    def log_message(self, connection, direction, envelope):
        if self.record_limit is not None and envelope.ByteSize() > self.record_limit:
            text = '<%d bytes>' % envelope.ByteSize()
        else:
            text = one_line(envelope)
        self._write({'t': self._now(), 'conn': connection.number, 'dir': direction, 'session': envelope.session_id,
                     'kind': kind_of(envelope), 'text': text})

    def log_event(self, connection, event, **fields):
        self._write(dict(fields, t=self._now(), conn=connection.number, event=event))

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(record) holds; returns its value."""
        with self.condition:
            value = self.condition.wait_for(lambda: predicate(self.record), timeout)
            if not value:
                raise TimeoutError('the record did not reach the expected state within %.1f s' % timeout)
            return value


def read_record(path):
    """The entries of a record file, in order."""
    with open(path, encoding='utf-8') as f:
        return [json.loads(line) for line in f if line.strip()]


def parse_fault(text):
    """"NAME" (every sparse-file scan) or "NAME@N" (the N-th, counted from 1)."""
    name, _, number = text.partition('@')
    if name not in FAULTS:
        raise setting_error('unknown fault %r (one of %s)' % (name, ', '.join(FAULTS)))
    if number and (not number.isdigit() or int(number) < 1):
        raise setting_error('bad scan number in %r' % text)
    return name, int(number) if number else None


def parse_cure(text):
    if text in ('zero', 'delete') or (text.startswith('rename=') and len(text) > len('rename=')):
        return text
    raise setting_error('unknown cure %r (zero, delete or rename=PATH)' % text)


# --- command ------------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description='Stand-in for the scanning engine on a Unix socket.')
    parser.add_argument('--socket', required=True, help='path of the listening socket')
    parser.add_argument('--record', help='record file: one JSON object per line (appended)')
    parser.add_argument('--pattern', default='whole', type=parse_pattern,
                        help='access pattern of sparse-file scans: whole, headtail or offsets:A,B,...')
    parser.add_argument('--chunk-size', type=int, default=65536, help='bytes read per step (default 65536)')
    parser.add_argument('--marker', default='TARND-TEST-MARKER', help='string whose presence is a virus')
    parser.add_argument('--virus-name', default='Test.Marker')
    parser.add_argument('--virus-type', type=int, default=SE_KNOWN_VIRUS,
                        help='the vl.VirusType number reported for a hit (default 1, a known virus)')
    parser.add_argument('--cure', type=parse_cure, help='how to cure when asked: zero, delete or rename=PATH')
    parser.add_argument('--inode-info', action='store_true', help='answer sparse-file scans with inode_info')
    parser.add_argument('--inode-size', type=int, help='the size reported in inode_info (default: the file\'s)')
    parser.add_argument('--fault', action='append', default=[], type=parse_fault,
                        help='fault switch NAME or NAME@N (the N-th sparse-file scan): ' + ', '.join(FAULTS))
    parser.add_argument('--echo', action='store_true', help='print the record on standard output too')
    parser.add_argument('--hostile', help='hostile script, read at every sparse-file scan (see load_hostile)')
    parser.add_argument('--record-limit', type=int,
                        help='messages and hostile answers larger than this many bytes are recorded by size alone')
    args = parser.parse_args(argv)
    if args.chunk_size < 1:
        parser.error('--chunk-size must be positive')
    if not args.marker:
        parser.error('--marker must not be empty')

    def echo(line):
        sys.stdout.write(line + '\n')
        sys.stdout.flush()

    engine = Engine(args.socket, record_path=args.record, pattern=args.pattern, chunk_size=args.chunk_size,
                    marker=args.marker.encode(), virus_name=args.virus_name,
                    virus_type=args.virus_type, cure=args.cure,
                    inode_info=args.inode_info or args.inode_size is not None, inode_size=args.inode_size,
                    faults=args.fault, echo=echo if args.echo else None, hostile=args.hostile,
                    record_limit=args.record_limit)
    stopped = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopped.set())
    engine.start()
    sys.stdout.write('listening on %s\n' % args.socket)
    sys.stdout.flush()
    while not stopped.wait(0.2):
        pass
    engine.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
