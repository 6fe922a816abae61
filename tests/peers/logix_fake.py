#!/usr/bin/env python3
"""A fake Logix controller for the EtherNet/IP tests, also a command-line tool.

It speaks EtherNet/IP encapsulation and CIP as a Logix controller does for
explicit messages: sessions, identity (directly or by Unconnected Send along a
route), Forward Open and Large Forward Open, the Symbol object's instance
list (paged), the Template object, Read Tag, Read Tag Fragmented, Write Tag,
Read Modify Write and Multiple Service Packet. It serves atomic tags, arrays
(BOOL arrays kept as 32-bit words), strings, user structures and program
tags, and it can refuse, delay, cut, fall silent and answer noise.

  logix_fake.py --port 0 [--revision 33.11] [--micro800] [--many N]
                [--mode deny-forward-open|refuse-session|refuse-writes|foreign-reads]
                [--temperaturas N]
                [--cut-after N] [--freeze-after N] [--half-after N] [--garble-after N]
                [--delay-ms D] [--page-entries N] [--log FILE]

It prints "PORT <n>" once it listens. Every CIP service it receives is logged
as one line: the service code, the sequence count of a connected request and
the request bytes in hex.
"""
import argparse
import os
import random
import socket
import socketserver
import struct
import sys
import threading
import time

BOOL, SINT, INT, DINT, LINT = 0xC1, 0xC2, 0xC3, 0xC4, 0xC5
USINT, UINT, UDINT, ULINT, REAL, LREAL = 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB
DWORD = 0xD3
SIZES = {BOOL: 1, SINT: 1, INT: 2, DINT: 4, LINT: 8, USINT: 1, UINT: 2, UDINT: 4,
         ULINT: 8, REAL: 4, LREAL: 8, DWORD: 4}
FORMATS = {BOOL: '<B', SINT: '<b', INT: '<h', DINT: '<i', LINT: '<q', USINT: '<B',
           UINT: '<H', UDINT: '<I', ULINT: '<Q', REAL: '<f', LREAL: '<d', DWORD: '<I'}


class Template:
    """A structure type: members (name, type code or Template, array count,
    bit number, offset), its size, instance and handle."""

    def __init__(self, instance, handle, name, size, members):
        self.instance, self.handle, self.name, self.size = instance, handle, name, size
        self.members = members  # list of dicts

    def member(self, name):
        for m in self.members:
            if m['name'] == name:
                return m
        return None

    def definition(self):
        out = b''
        for m in self.members:
            t = m['type']
            if isinstance(t, Template):
                code = 0x8000 | t.instance
            else:
                code = t
            info = 0
            if m.get('array'):
                code |= 0x2000
                info = m['array']
            elif t == BOOL:
                info = m.get('bit', 0)
            out += struct.pack('<HHI', info, code, m['offset'])
        out += (self.name + ';n').encode() + b'\0'
        for m in self.members:
            out += m['name'].encode() + b'\0'
        words = (len(out) + 23 + 3) // 4
        return out + b'\0' * (words * 4 - 23 - len(out)), words


STRING = Template(0x0101, 0x0FCE, 'STRING', 88, [
    {'name': 'LEN', 'type': DINT, 'offset': 0},
    {'name': 'DATA', 'type': SINT, 'array': 82, 'offset': 4}])
CURTA = Template(0x0102, 0x1A2B, 'Curta', 24, [
    {'name': 'LEN', 'type': DINT, 'offset': 0},
    {'name': 'DATA', 'type': SINT, 'array': 20, 'offset': 4}])
TANQUE = Template(0x0103, 0x3C4D, 'Tanque', 12, [
    {'name': 'Nivel', 'type': REAL, 'offset': 0},
    {'name': 'Volume', 'type': DINT, 'offset': 4},
    {'name': 'ZZZZZZZZZZTanque2', 'type': SINT, 'offset': 8},
    {'name': 'Alarme', 'type': BOOL, 'bit': 0, 'offset': 8}])
RECEITA = Template(0x0104, 0x5E6F, 'Receita', 120, [
    {'name': 'Passos', 'type': DINT, 'array': 8, 'offset': 0},
    {'name': 'Nome', 'type': STRING, 'offset': 32}])
TEMPLATES = {t.instance: t for t in (STRING, CURTA, TANQUE, RECEITA)}


class Tag:
    def __init__(self, instance, name, type_, dims=(), access=0, system=False):
        self.instance, self.name, self.type, self.dims = instance, name, type_, list(dims)
        self.access, self.system = access, system
        count = 1
        for d in self.dims:
            count *= d
        if type_ == DWORD and self.dims:  # BOOL array: bits kept in words
            count = (count + 31) // 32
        self.data = bytearray(self.element_size() * count)

    def element_size(self):
        return self.type.size if isinstance(self.type, Template) else SIZES.get(self.type, 0)

    def symbol_type(self):
        code = (0x8000 | self.type.instance) if isinstance(self.type, Template) else self.type
        code |= len(self.dims) << 13
        if self.system:
            code |= 0x1000
        return code


def put_string(buf, offset, tmpl, text):
    raw = text.encode('latin-1')
    struct.pack_into('<i', buf, offset + tmpl.member('LEN')['offset'], len(raw))
    d = tmpl.member('DATA')['offset']
    buf[offset + d:offset + d + len(raw)] = raw


def build_tags(many, temperaturas=20):
    tags, programs = {}, {}
    inst = [0x100]

    def add(name, type_, dims=(), access=0, system=False, scope=None):
        inst[0] += 1
        t = Tag(inst[0], name, type_, dims, access, system)
        (programs.setdefault(scope, {}) if scope else tags)[name] = t
        return t

    struct.pack_into('<i', add('Contador', DINT).data, 0, 12345)
    struct.pack_into('<b', add('Sint', SINT).data, 0, -5)
    struct.pack_into('<h', add('Inteiro', INT).data, 0, -300)
    struct.pack_into('<q', add('Grande', LINT).data, 0, 1 << 40)
    struct.pack_into('<d', add('Preciso', LREAL).data, 0, 2.5)
    t = add('Temperaturas', REAL, [temperaturas])
    for i in range(temperaturas):
        struct.pack_into('<f', t.data, 4 * i, 20.5 + i)
    t = add('Big', REAL, [2500])
    for i in range(2500):
        struct.pack_into('<f', t.data, 4 * i, i * 0.5)
    t = add('Matriz', DINT, [2, 3])
    for i in range(6):
        struct.pack_into('<i', t.data, 4 * i, i * 10)
    t = add('Flags', DWORD, [64])
    struct.pack_into('<II', t.data, 0, (1 << 0) | (1 << 3), 1 << 3)
    put_string(add('Mensagem', STRING).data, 0, STRING, 'Olá mundo')
    put_string(add('Curto', CURTA).data, 0, CURTA, 'abc')
    t = add('Tanque1', TANQUE)
    struct.pack_into('<fiB', t.data, 0, 12.3, 100, 1)
    t = add('Tanques', TANQUE, [3])
    for i in range(3):
        struct.pack_into('<fi', t.data, 12 * i, 1.5 * i, i)
    t = add('Receita', RECEITA)
    for i in range(8):
        struct.pack_into('<i', t.data, 4 * i, i + 1)
    put_string(t.data, 32, STRING, 'Bolo')
    struct.pack_into('<i', add('Leitura', DINT, access=2).data, 0, 7)
    struct.pack_into('<i', add('Oculta', DINT, access=3).data, 0, 9)
    add('__Sistema', DINT, system=True)
    add('Map:Local', DINT)
    add('Program:MainProgram', 0x68)
    struct.pack_into('<i', add('Passo', DINT, scope='MainProgram').data, 0, 3)
    add('Fase', DINT, scope='MainProgram')
    for i in range(many):
        struct.pack_into('<i', add('D%d' % i, DINT).data, 0, i)
    return tags, programs


class Failure(Exception):
    def __init__(self, status, ext=None):
        Exception.__init__(self, status)
        self.status, self.ext = status, ext


def parse_path(path):
    """Segments of an EPATH: ('sym', text) / ('elem', n) / ('class'|'inst'|'attr', n)."""
    out, i = [], 0
    while i < len(path):
        s = path[i]
        if s == 0x91:
            n = path[i + 1]
            out.append(('sym', path[i + 2:i + 2 + n].decode('latin-1')))
            i += 2 + n + (n & 1)
        elif s in (0x28, 0x29, 0x2A):
            size = {0x28: 1, 0x29: 2, 0x2A: 4}[s]
            off = i + (1 if size == 1 else 2)
            out.append(('elem', int.from_bytes(path[off:off + size], 'little')))
            i = off + size
        elif s & 0xFC in (0x20, 0x24, 0x30):
            kind = {0x20: 'class', 0x24: 'inst', 0x30: 'attr'}[s & 0xFC]
            size = {0: 1, 1: 2, 2: 4}[s & 3]
            off = i + (1 if size == 1 else 2)
            out.append((kind, int.from_bytes(path[off:off + size], 'little')))
            i = off + size
        else:
            raise Failure(0x04)
    return out


class Controller:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.tags, self.programs = build_tags(args.many, args.temperaturas)
        major, minor = (args.revision.split('.') + ['0'])[:2]
        self.revision = (int(major), int(minor))
        self.frames = 0
        self.log = open(args.log, 'a', buffering=1) if args.log else None

    def note(self, text):
        if self.log:
            self.log.write(text + '\n')

    # --- tag resolution -----------------------------------------------------
    def resolve(self, segs):
        """(tag, byte offset, type, elements left at that place)."""
        if not segs or segs[0][0] != 'sym':
            raise Failure(0x04)
        name = segs[0][1]
        k = 1
        scope = self.tags
        if name.startswith('Program:'):
            prog = self.programs.get(name[8:])
            if prog is None or k >= len(segs) or segs[k][0] != 'sym':
                raise Failure(0x05)
            scope, name = prog, segs[k][1]
            k += 1
        tag = scope.get(name)
        if tag is None or tag.access == 3:
            raise Failure(0x05)
        type_, offset, dims = tag.type, 0, list(tag.dims)
        if tag.type == DWORD and dims:  # BOOL array: addressed by word
            dims = [(dims[0] + 31) // 32]
        left = 1
        for d in dims:
            left *= d
        idx = []
        while k < len(segs) and segs[k][0] == 'elem':
            idx.append(segs[k][1])
            k += 1
        if idx:
            if len(idx) != max(1, len(dims)) or any(i >= d for i, d in zip(idx, dims or [1])):
                raise Failure(0xFF, 0x2105)
            lin = 0
            for i, d in zip(idx, dims or [1]):
                lin = lin * d + i
            size = tag.element_size()
            offset, left = lin * size, left - lin
        while k < len(segs):
            if segs[k][0] != 'sym' or not isinstance(type_, Template):
                raise Failure(0x05)
            m = type_.member(segs[k][1])
            if m is None:
                raise Failure(0x05)
            k += 1
            offset += m['offset']
            type_, left = m['type'], m.get('array') or 1
            if k < len(segs) and segs[k][0] == 'elem':
                i = segs[k][1]
                if i >= left:
                    raise Failure(0xFF, 0x2105)
                offset += i * (type_.size if isinstance(type_, Template) else SIZES[type_])
                left -= i
                k += 1
        return tag, offset, type_, left

    @staticmethod
    def type_bytes(type_):
        if isinstance(type_, Template):
            return struct.pack('<HH', 0x02A0, type_.handle)
        return struct.pack('<H', type_)

    # --- services ---------------------------------------------------------------
    def service(self, msg, conn, seq=None):
        svc, words = msg[0], msg[1]
        path, data = msg[2:2 + 2 * words], msg[2 + 2 * words:]
        self.note('svc=%02x seq=%s path=%s data=%s' % (svc, '-' if seq is None else seq, path.hex(), data.hex()))
        segs = []
        try:
            segs = parse_path(path)
            if svc == 0x52 and segs[:2] == [('class', 0x06), ('inst', 0x01)]:
                # Unconnected Send: the embedded request's own answer comes back.
                size = struct.unpack_from('<H', data, 2)[0]
                return self.service(data[4:4 + size], conn)
            status, ext, out = 0, None, self.dispatch(svc, segs, data, conn)
            if isinstance(out, tuple):
                status, out = out
        except Failure as f:
            status, ext, out = f.status, f.ext, b''
        except (IndexError, struct.error, KeyError, ValueError):
            status, ext, out = 0x13, None, b''
        ext_bytes = struct.pack('<H', ext) if ext is not None else b''
        if self.args.mode == 'foreign-reads' and svc == 0x4C and not any(k == 'class' for k, _ in segs):
            # A Read Tag of a symbol answered as if another service had been asked.
            svc = 0x4D
        return bytes([svc | 0x80, 0, status, len(ext_bytes) // 2]) + ext_bytes + out

    def dispatch(self, svc, segs, data, conn):
        classes = [v for k, v in segs if k == 'class']
        inst = [v for k, v in segs if k == 'inst']
        cls = classes[0] if classes else None
        if cls == 0x06 and svc in (0x54, 0x5B):
            return self.forward_open(svc, data, conn)
        if cls == 0x06 and svc == 0x4E:
            conn.connection = None
            return data[2:10] + b'\0\0'
        if cls == 0x01 and svc == 0x01:
            return self.identity()
        if cls == 0x02 and svc == 0x0A:
            return self.multiple(data, conn)
        if cls == 0x6B and svc == 0x55:
            prefix = [v for k, v in segs if k == 'sym']
            return self.symbols(prefix, inst[0] if inst else 0, conn)
        if cls == 0x6C and svc == 0x03:
            return self.template_attributes(inst[0])
        if cls == 0x6C and svc == 0x4C:
            return self.read_template(inst[0], data, conn)
        if cls is None and svc == 0x4C:
            return self.read_tag(segs, data, conn, fragmented=False)
        if cls is None and svc == 0x52:
            return self.read_tag(segs, data, conn, fragmented=True)
        if cls is None and svc == 0x4D:
            return self.write_tag(segs, data)
        if cls is None and svc == 0x4E:
            return self.read_modify_write(segs, data)
        raise Failure(0x08)

    def identity(self):
        name = b'2080-LC50-24QWB Micro850' if self.args.micro800 else b'Fake Logix 5580'
        status = 0x1060  # key switch in RUN
        return struct.pack('<HHHBBHIB', 1, 0x0E, 0x9A, self.revision[0], self.revision[1], status,
                           0xC0FFEE01, len(name)) + name + b'\0'

    def forward_open(self, svc, data, conn):
        if self.args.mode == 'deny-forward-open':
            raise Failure(0x01, 0x0100)
        large = svc == 0x5B
        if large and self.revision[0] < 20:
            raise Failure(0x08)
        to_id = struct.unpack_from('<I', data, 6)[0]
        serial, vendor, orig = struct.unpack_from('<HHI', data, 10)
        params = struct.unpack_from('<I' if large else '<H', data, 26)[0]
        conn.size = params & (0xFFFF if large else 0x1FF)
        conn.connection = random.randint(1, 0xFFFFFFFF)
        conn.to_id = to_id
        return struct.pack('<IIHHIIIBB', conn.connection, to_id, serial, vendor, orig, 2000000, 2000000, 0, 0)

    def room(self, conn):
        return max(100, (conn.size or 500) - 8)

    def multiple(self, data, conn):
        if self.args.micro800:
            raise Failure(0x08)
        count = struct.unpack_from('<H', data, 0)[0]
        offs = list(struct.unpack_from('<%dH' % count, data, 2)) + [len(data)]
        replies = [self.service(data[offs[i]:offs[i + 1]], conn) for i in range(count)]
        out = struct.pack('<H', count)
        pos = 2 + 2 * count
        for r in replies:
            out += struct.pack('<H', pos)
            pos += len(r)
        body = out + b''.join(replies)
        return (0x1E if any(r[2] != 0 for r in replies) else 0, body)

    def symbols(self, prefix, start, conn):
        if prefix:
            prog = self.programs.get(prefix[0][8:]) if prefix[0].startswith('Program:') else None
            if prog is None:
                raise Failure(0x05)
            tags = prog
        else:
            tags = self.tags
        entries = sorted((t for t in tags.values() if t.instance >= start), key=lambda t: t.instance)
        out, n = b'', 0
        for t in entries:
            name = t.name.encode()
            dims = (t.dims + [0, 0, 0])[:3]
            one = struct.pack('<IH', t.instance, len(name)) + name + struct.pack(
                '<HIIIB', t.symbol_type(), dims[0], dims[1], dims[2], t.access if t.access != 3 else 3)
            if len(out) + len(one) > self.room(conn) or (self.args.page_entries and n >= self.args.page_entries):
                return (0x06, out)
            out += one
            n += 1
        return out

    def template_attributes(self, instance):
        t = TEMPLATES.get(instance)
        if t is None:
            raise Failure(0x05)
        _, words = t.definition()
        return struct.pack('<HHHIHHIHHHHHH', 4, 4, 0, words, 5, 0, t.size, 2, 0, len(t.members), 1, 0, t.handle)

    def read_template(self, instance, data, conn):
        t = TEMPLATES.get(instance)
        if t is None:
            raise Failure(0x05)
        offset, count = struct.unpack_from('<IH', data, 0)
        body, _ = t.definition()
        want = body[offset:offset + count]
        chunk = want[:self.room(conn)]
        return (0x06, chunk) if len(chunk) < len(want) else chunk

    def read_tag(self, segs, data, conn, fragmented):
        count = struct.unpack_from('<H', data, 0)[0]
        start = struct.unpack_from('<I', data, 2)[0] if fragmented else 0
        tag, offset, type_, left = self.resolve(segs)
        size = type_.size if isinstance(type_, Template) else SIZES[type_]
        if count == 0 or count > left:
            raise Failure(0xFF, 0x2105)
        with self.lock:
            value = bytes(tag.data[offset:offset + size * count])
        head = self.type_bytes(type_)
        room = self.room(conn) - len(head)
        part = value[start:start + room]
        if start + len(part) < len(value):
            return (0x06, head + part)
        return head + part

    def write_tag(self, segs, data):
        if self.args.mode == 'refuse-writes':
            raise Failure(0x0F)
        tag, offset, type_, left = self.resolve(segs)
        if tag.access != 0:
            raise Failure(0x0F)
        if isinstance(type_, Template):
            code, handle = struct.unpack_from('<HH', data, 0)
            if code != 0x02A0 or handle != type_.handle:
                raise Failure(0xFF, 0x2107)
            pos, size = 4, type_.size
        else:
            code = struct.unpack_from('<H', data, 0)[0]
            if code != type_:
                raise Failure(0xFF, 0x2107)
            pos, size = 2, SIZES[type_]
        count = struct.unpack_from('<H', data, pos)[0]
        value = data[pos + 2:]
        if count == 0 or count > left or len(value) != size * count:
            raise Failure(0x13 if len(value) < size * count else 0x15)
        with self.lock:
            tag.data[offset:offset + len(value)] = value
        return b''

    def read_modify_write(self, segs, data):
        if self.args.mode == 'refuse-writes':
            raise Failure(0x0F)
        tag, offset, type_, left = self.resolve(segs)
        if tag.access != 0:
            raise Failure(0x0F)
        if isinstance(type_, Template) or type_ in (REAL, LREAL, BOOL):
            raise Failure(0xFF, 0x2107)
        n = struct.unpack_from('<H', data, 0)[0]
        if n != SIZES[type_] or len(data) != 2 + 2 * n:
            raise Failure(0x20)
        or_mask = int.from_bytes(data[2:2 + n], 'little')
        and_mask = int.from_bytes(data[2 + n:2 + 2 * n], 'little')
        with self.lock:
            old = int.from_bytes(tag.data[offset:offset + n], 'little')
            new = (old | or_mask) & and_mask
            tag.data[offset:offset + n] = new.to_bytes(n, 'little')
        return b''


class Connection:
    def __init__(self):
        self.session = 0
        self.connection = None
        self.to_id = 0
        self.size = 500
        self.last = None  # (sequence, reply) of the last connected request


def make_handler(plc):
    class Handler(socketserver.BaseRequestHandler):
        def recv_exact(self, n):
            buf = b''
            while len(buf) < n:
                part = self.request.recv(n - len(buf))
                if not part:
                    raise EOFError
                buf += part
            return buf

        def handle(self):
            conn = Connection()
            try:
                while True:
                    head = self.recv_exact(24)
                    cmd, length, session, status, ctx, opts = struct.unpack('<HHII8sI', head)
                    body = self.recv_exact(length)
                    with plc.lock:
                        plc.frames += 1
                        n = plc.frames
                    args = plc.args
                    if args.cut_after and n >= args.cut_after:
                        plc.note('cut at frame %d' % n)
                        return
                    if args.freeze_after and n >= args.freeze_after:
                        plc.note('freeze at frame %d' % n)
                        time.sleep(3600)
                        return
                    reply = self.answer(conn, cmd, session, body)
                    if reply is None:
                        if cmd == 0x66:
                            return
                        continue
                    out_status, data = reply
                    frame = struct.pack('<HHII8sI', cmd, len(data), conn.session, out_status, ctx, 0) + data
                    if args.delay_ms:
                        time.sleep(args.delay_ms / 1000.0)
                    if args.half_after and n >= args.half_after:
                        self.request.sendall(frame[:len(frame) // 2])
                        plc.note('half frame at %d' % n)
                        return
                    self.request.sendall(frame)
            except (EOFError, ConnectionError, OSError):
                return

        def answer(self, conn, cmd, session, body):
            if cmd == 0x65:
                if plc.args.mode == 'refuse-session':
                    return (0x69, body)
                conn.session = random.randint(1, 0xFFFFFFFF)
                return (0, body)
            if cmd == 0x66:
                return None
            if session != conn.session or conn.session == 0:
                return (0x64, b'')
            if cmd == 0x6F:
                items = self.items(body)
                msg = items.get(0xB2)
                if msg is None:
                    return (0x03, b'')
                reply = plc.service(msg, conn)
                if plc.args.garble_after and plc.frames >= plc.args.garble_after:
                    reply = self.garbled(reply)
                return (0, self.cpf([(0, b''), (0xB2, reply)]))
            if cmd == 0x70:
                items = self.items(body)
                addr, data = items.get(0xA1), items.get(0xB1)
                if addr is None or data is None or conn.connection is None or \
                        struct.unpack('<I', addr)[0] != conn.connection:
                    return (0x03, b'')
                seq = struct.unpack_from('<H', data, 0)[0]
                if conn.last and conn.last[0] == seq:
                    # A repeated sequence count is a duplicate: the answer of
                    # the first one is sent again and nothing is executed.
                    plc.note('duplicate seq=%d' % seq)
                    reply = conn.last[1]
                else:
                    reply = plc.service(data[2:], conn, seq)
                    conn.last = (seq, reply)
                if plc.args.garble_after and plc.frames >= plc.args.garble_after:
                    reply = self.garbled(reply)
                return (0, self.cpf([(0xA1, struct.pack('<I', conn.to_id)),
                                     (0xB1, struct.pack('<H', seq) + reply)]))
            return (0x01, b'')

        @staticmethod
        def garbled(reply):
            # The reply's service and a plausible status, then noise.
            rng = random.Random(len(reply) * 7919 + plc.frames)
            body = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 48)))
            return bytes([reply[0], 0, rng.choice([0, 0, 6, 0x1E]), 0]) + body

        @staticmethod
        def items(body):
            count = struct.unpack_from('<H', body, 6)[0]
            pos, out = 8, {}
            for _ in range(count):
                t, n = struct.unpack_from('<HH', body, pos)
                out[t] = body[pos + 4:pos + 4 + n]
                pos += 4 + n
            return out

        @staticmethod
        def cpf(items):
            out = struct.pack('<IHH', 0, 0, len(items))
            for t, d in items:
                out += struct.pack('<HH', t, len(d)) + d
            return out

    return Handler


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    p = argparse.ArgumentParser(description='A fake Logix controller.')
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--port', type=int, default=44818)
    p.add_argument('--revision', default='33.11')
    p.add_argument('--micro800', action='store_true')
    p.add_argument('--many', type=int, default=0)
    p.add_argument('--temperaturas', type=int, default=20)
    p.add_argument('--mode', default='')
    p.add_argument('--cut-after', type=int, default=0)
    p.add_argument('--freeze-after', type=int, default=0)
    p.add_argument('--half-after', type=int, default=0)
    p.add_argument('--garble-after', type=int, default=0)
    p.add_argument('--delay-ms', type=int, default=0)
    p.add_argument('--page-entries', type=int, default=0)
    p.add_argument('--log', default='')
    args = p.parse_args()
    plc = Controller(args)
    server = Server((args.host, args.port), make_handler(plc))
    print('PORT %d' % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
