#!/usr/bin/env python3
"""A small MC protocol server (binary 3E and 1E frames, TCP or UDP) for tests
and for trying the MELSEC driver by hand. Written from the public frame
descriptions, apart from the driver's own code, so that a misreading in one
does not hide in the other.

  melsec_peer.py --tcp 0 --frame 3E --w D100=0x1234,0x5678 --bits M20=1
prints "PORT <n>" once listening (port 0 picks a free one), then serves until
killed. Options:
  --tcp PORT | --udp PORT     transport (default --tcp 5000)
  --frame 3E|1E               the frame spoken (default 3E)
  --w DEV<num>=v1,v2,...      initial words from that device number on
  --bits DEV<num>=1,0,...     initial bits of a bit device
  --limit DEV=N               requests reaching device number N or above are
                              refused (3E end code 0xC056, 1E 0x5B 0x10)
  --end DEV<num>=CODE         requests touching that point get end code CODE
                              (3E); under 1E the answer is 0x5B and CODE's low byte
  --delay-ms N                every answer waits N ms
  --fault K=KIND              the K-th request served (1-based, counted over all
                              connections) gets a fault: silent (no answer),
                              close (connection closed without answer; TCP), cut
                              (half the answer, then closed; TCP), garble (first
                              byte of the answer changed), short (one data word
                              less, lengths consistent), delay:MS (answer late)
  --log FILE                  "CONN n" per connection, "REQ <hex>" per request,
                              "MAXINFLIGHT n" at exit
Device numbers in --w/--bits/--end/--limit are decimal, except the hexadecimal
devices of the Q/L/iQ-R numbering (X Y B W SB SW DX DY), which are written in
hexadecimal here too, as users of those controllers write them.
"""
import argparse
import signal
import socket
import struct
import sys
import threading
import time

# Device letters -> (3E code, bit device?). Written from the controllers'
# device code lists.
DEV3E = {
    "X": (0x9C, True), "Y": (0x9D, True), "M": (0x90, True), "L": (0x92, True),
    "F": (0x93, True), "V": (0x94, True), "B": (0xA0, True), "SB": (0xA1, True),
    "SM": (0x91, True), "DX": (0xA2, True), "DY": (0xA3, True), "TS": (0xC1, True),
    "TC": (0xC0, True), "STS": (0xC7, True), "STC": (0xC6, True), "CS": (0xC4, True),
    "CC": (0xC3, True), "D": (0xA8, False), "W": (0xB4, False), "R": (0xAF, False),
    "ZR": (0xB0, False), "SD": (0xA9, False), "SW": (0xB5, False), "TN": (0xC2, False),
    "STN": (0xC8, False), "CN": (0xC5, False), "Z": (0xCC, False),
}
CODE3E = {code: name for name, (code, _) in DEV3E.items()}
# 1E device codes are the letters in ASCII (high byte first letter, a space
# after a single letter); the frame carries them low byte first.
DEV1E = ["X", "Y", "M", "S", "D", "R", "TN", "TS", "CN", "CS", "B", "W", "F"]
BIT1E = {"X", "Y", "M", "S", "TS", "CS", "B", "F"}


def code1e(name):
    a = ord(name[0])
    b = ord(name[1]) if len(name) > 1 else 0x20
    return (a << 8) | b


CODE1E = {code1e(n): n for n in DEV1E}
HEXDEV = {"X", "Y", "B", "W", "SB", "SW", "DX", "DY"}


def is_bit(dev):
    if dev in DEV3E:
        return DEV3E[dev][1]
    return dev in BIT1E


def split_point(text):
    for n in (3, 2, 1):
        d = text[:n].upper()
        if (d in DEV3E or d in DEV1E) and len(text) > n:
            num = text[n:]
            return d, int(num, 16 if d in HEXDEV else 10)
    raise SystemExit("bad device point: " + text)


class Memory:
    def __init__(self):
        self.words = {}  # (dev, num) -> 0..65535, word devices
        self.bits = {}   # (dev, num) -> 0/1, bit devices
        self.lock = threading.Lock()

    def read_words(self, dev, start, count):
        out = []
        for i in range(count):
            if is_bit(dev):
                w = 0
                for b in range(16):
                    w |= self.bits.get((dev, start + 16 * i + b), 0) << b
                out.append(w)
            else:
                out.append(self.words.get((dev, start + i), 0))
        return out

    def write_words(self, dev, start, values):
        for i, w in enumerate(values):
            if is_bit(dev):
                for b in range(16):
                    self.bits[(dev, start + 16 * i + b)] = (w >> b) & 1
            else:
                self.words[(dev, start + i)] = w

    def write_bits(self, dev, start, values):
        for i, v in enumerate(values):
            self.bits[(dev, start + i)] = v


class Refused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Server:
    def __init__(self, args):
        self.args = args
        self.mem = Memory()
        self.count = 0
        self.conns = 0
        self.inflight = 0
        self.max_inflight = 0
        self.state = threading.Lock()
        self.faults = {}
        for f in args.fault:
            k, kind = f.split("=", 1)
            self.faults[int(k)] = kind
        self.limits = {}
        for l in args.limit:
            d, n = l.split("=", 1)
            self.limits[d.upper()] = int(n, 0)
        self.ends = {}
        for e in args.end:
            p, c = e.split("=", 1)
            self.ends[split_point(p)] = int(c, 0)
        for w in args.w:
            p, vals = w.split("=", 1)
            dev, num = split_point(p)
            self.mem.write_words(dev, num, [int(v, 0) & 0xFFFF for v in vals.split(",")])
        for b in args.bits:
            p, vals = b.split("=", 1)
            dev, num = split_point(p)
            self.mem.write_bits(dev, num, [1 if int(v, 0) else 0 for v in vals.split(",")])
        self.logf = open(args.log, "a", buffering=1) if args.log else None

    def log(self, line):
        if self.logf:
            with self.state:
                self.logf.write(line + "\n")

    def next_request(self, raw):
        with self.state:
            self.count += 1
            self.inflight += 1
            self.max_inflight = max(self.max_inflight, self.inflight)
            k = self.count
        self.log("REQ " + raw.hex())
        return self.faults.get(k)

    def done_request(self):
        with self.state:
            self.inflight -= 1

    def check_points(self, dev, start, count):
        words = count
        lim = self.limits.get(dev)
        if lim is not None and start + words - 1 >= lim:
            raise Refused(0xC056)
        for (d, n), code in self.ends.items():
            if d == dev and start <= n < start + words:
                raise Refused(code)

    # --- 3E -------------------------------------------------------------
    def answer_3e(self, req):
        """The whole answer to one whole 3E request."""
        head = bytes([0xD0, 0x00]) + req[2:7]

        def reply(end, data=b""):
            body = struct.pack("<H", end) + data
            return head + struct.pack("<H", len(body)) + body

        if len(req) < 21 or req[0:2] != b"\x50\x00":
            return reply(0xC058)
        length = struct.unpack_from("<H", req, 7)[0]
        if length != len(req) - 9:
            return reply(0xC058)
        cmd, sub = struct.unpack_from("<HH", req, 11)
        start = req[15] | (req[16] << 8) | (req[17] << 16)
        code = req[18]
        points = struct.unpack_from("<H", req, 19)[0]
        data = req[21:]
        dev = CODE3E.get(code)
        if dev is None:
            return reply(0xC05C)
        try:
            with self.mem.lock:
                if cmd == 0x0401 and sub == 0x0000:
                    if points < 1 or points > 960:
                        return reply(0xC051)
                    span = points * 16 if is_bit(dev) else points
                    self.check_points(dev, start, span)
                    words = self.mem.read_words(dev, start, points)
                    return reply(0, struct.pack("<%dH" % points, *words))
                if cmd == 0x1401 and sub == 0x0000:
                    if points < 1 or points > 960:
                        return reply(0xC051)
                    if len(data) != points * 2:
                        return reply(0xC061)
                    span = points * 16 if is_bit(dev) else points
                    self.check_points(dev, start, span)
                    self.mem.write_words(dev, start, list(struct.unpack("<%dH" % points, data)))
                    return reply(0)
                if cmd == 0x1401 and sub == 0x0001:
                    if not is_bit(dev):
                        return reply(0xC060)
                    if len(data) != (points + 1) // 2:
                        return reply(0xC061)
                    self.check_points(dev, start, points)
                    vals = []
                    for i in range(points):
                        byte = data[i // 2]
                        vals.append((byte >> 4) & 1 if i % 2 == 0 else byte & 1)
                    self.mem.write_bits(dev, start, vals)
                    return reply(0)
        except Refused as r:
            return reply(r.code)
        return reply(0xC059)

    # --- 1E -------------------------------------------------------------
    def answer_1e(self, req):
        cmd = req[0]
        sub = bytes([cmd | 0x80])
        start = struct.unpack_from("<I", req, 4)[0]
        dev = CODE1E.get(struct.unpack_from("<H", req, 8)[0])
        points = req[10] or 256
        data = req[12:]
        if dev is None:
            return sub + b"\x5b\x10"
        try:
            with self.mem.lock:
                if cmd == 0x01:
                    span = points * 16 if is_bit(dev) else points
                    self.check_points(dev, start, span)
                    words = self.mem.read_words(dev, start, points)
                    return sub + b"\x00" + struct.pack("<%dH" % points, *words)
                if cmd == 0x03:
                    span = points * 16 if is_bit(dev) else points
                    self.check_points(dev, start, span)
                    self.mem.write_words(dev, start, list(struct.unpack("<%dH" % points, data[: points * 2])))
                    return sub + b"\x00"
                if cmd == 0x02:
                    if not is_bit(dev):
                        return sub + b"\x5b\x10"
                    self.check_points(dev, start, points)
                    vals = [((data[i // 2] >> 4) & 1) if i % 2 == 0 else (data[i // 2] & 1) for i in range(points)]
                    self.mem.write_bits(dev, start, vals)
                    return sub + b"\x00"
        except Refused as r:
            if r.code == 0xC056:
                return sub + b"\x5b\x10"
            return sub + b"\x5b" + bytes([r.code & 0xFF])
        return sub + b"\x5b\x50"

    def answer(self, req):
        return self.answer_1e(req) if self.args.frame == "1E" else self.answer_3e(req)

    # --- faults ---------------------------------------------------------
    def apply(self, fault, ans):
        """(bytes to send, close afterwards?) or None for no answer."""
        if self.args.delay_ms:
            time.sleep(self.args.delay_ms / 1000.0)
        if fault is None:
            return ans, False
        if fault == "silent":
            return None
        if fault == "close":
            return b"", True
        if fault == "cut":
            return ans[: max(1, len(ans) // 2)], True
        if fault == "garble":
            return bytes([ans[0] ^ 0x5A]) + ans[1:], False
        if fault == "short":
            if self.args.frame == "1E":
                return ans[:-2] if len(ans) > 3 else ans, False
            if len(ans) >= 13:
                cut = ans[:-2]
                return cut[:7] + struct.pack("<H", len(cut) - 9) + cut[9:], False
            return ans, False
        if fault.startswith("delay:"):
            time.sleep(int(fault.split(":", 1)[1]) / 1000.0)
            return ans, False
        raise SystemExit("unknown fault " + fault)

    # --- TCP ------------------------------------------------------------
    def read_request_tcp(self, conn):
        def exact(n):
            buf = b""
            while len(buf) < n:
                chunk = conn.recv(n - len(buf))
                if not chunk:
                    return None
                buf += chunk
            return buf

        if self.args.frame == "1E":
            head = exact(12)
            if head is None:
                return None
            points = head[10] or 256
            extra = points * 2 if head[0] == 0x03 else (points + 1) // 2 if head[0] == 0x02 else 0
            rest = exact(extra) if extra else b""
            return None if rest is None else head + rest
        head = exact(9)
        if head is None:
            return None
        n = struct.unpack_from("<H", head, 7)[0]
        rest = exact(n) if n else b""
        return None if rest is None else head + rest

    def serve_tcp_conn(self, conn):
        try:
            while True:
                req = self.read_request_tcp(conn)
                if req is None:
                    return
                fault = self.next_request(req)
                try:
                    out = self.apply(fault, self.answer(req))
                finally:
                    self.done_request()
                if out is None:
                    continue
                data, close = out
                if data:
                    conn.sendall(data)
                if close:
                    return
        except OSError:
            return
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def run_tcp(self, port):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", port))
        srv.listen(16)
        print("PORT %d" % srv.getsockname()[1], flush=True)
        while True:
            conn, _ = srv.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.state:
                self.conns += 1
                n = self.conns
            self.log("CONN %d" % n)
            threading.Thread(target=self.serve_tcp_conn, args=(conn,), daemon=True).start()

    # --- UDP ------------------------------------------------------------
    def run_udp(self, port):
        srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        srv.bind(("127.0.0.1", port))
        print("PORT %d" % srv.getsockname()[1], flush=True)
        while True:
            req, addr = srv.recvfrom(65535)
            fault = self.next_request(req)

            def later(req=req, addr=addr, fault=fault):
                try:
                    out = self.apply(fault, self.answer(req))
                finally:
                    self.done_request()
                if out is not None and out[0]:
                    srv.sendto(out[0], addr)

            # Late answers must not hold up the next datagram.
            threading.Thread(target=later, daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    g = p.add_mutually_exclusive_group()
    g.add_argument("--tcp", type=int)
    g.add_argument("--udp", type=int)
    p.add_argument("--frame", choices=["3E", "1E"], default="3E")
    p.add_argument("--w", action="append", default=[])
    p.add_argument("--bits", action="append", default=[])
    p.add_argument("--limit", action="append", default=[])
    p.add_argument("--end", action="append", default=[])
    p.add_argument("--delay-ms", type=int, default=0)
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--log")
    args = p.parse_args()
    server = Server(args)

    def finish(*_):
        server.log("MAXINFLIGHT %d" % server.max_inflight)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    if args.udp is not None:
        server.run_udp(args.udp)
    else:
        server.run_tcp(5000 if args.tcp is None else args.tcp)


if __name__ == "__main__":
    main()
