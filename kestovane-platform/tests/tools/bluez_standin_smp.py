"""The boot loader's management service of the bluetoothd stand-in (bluez_standin.py): MCUmgr
SMP over the SMP characteristic, with the CBOR subset its clients write."""

import hashlib
import struct
import time

from gi.repository import GLib


def cbor_encode(v):
    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        for size, code in ((1, 24), (2, 25), (4, 26), (8, 27)):
            if n < 1 << (8 * size):
                return bytes([major << 5 | code]) + n.to_bytes(size, "big")
        raise ValueError(n)
    if isinstance(v, bool):
        return b"\xf5" if v else b"\xf4"
    if isinstance(v, int):
        return head(0, v) if v >= 0 else head(1, -1 - v)
    if isinstance(v, (bytes, bytearray)):
        return head(2, len(v)) + bytes(v)
    if isinstance(v, str):
        b = v.encode()
        return head(3, len(b)) + b
    if isinstance(v, list):
        return head(4, len(v)) + b"".join(cbor_encode(x) for x in v)
    if isinstance(v, dict):
        return head(5, len(v)) + b"".join(cbor_encode(k) + cbor_encode(x) for k, x in v.items())
    raise TypeError(v)


def cbor_decode(b, i=0):
    """(value, next index) for the definite-length subset MCUmgr clients write."""
    ib = b[i]
    major, info = ib >> 5, ib & 31
    i += 1
    if info < 24:
        n = info
    elif info in (24, 25, 26, 27):
        size = 1 << (info - 24)
        n = int.from_bytes(b[i:i + size], "big")
        i += size
    else:
        raise ValueError("indefinite length")
    if major == 0:
        return n, i
    if major == 1:
        return -1 - n, i
    if major == 2:
        return bytes(b[i:i + n]), i + n
    if major == 3:
        return bytes(b[i:i + n]).decode(), i + n
    if major == 4:
        out = []
        for _ in range(n):
            x, i = cbor_decode(b, i)
            out.append(x)
        return out, i
    if major == 5:
        out = {}
        for _ in range(n):
            k, i = cbor_decode(b, i)
            out[k], i = cbor_decode(b, i)
        return out, i
    if major == 7:
        return {20: False, 21: True, 22: None}.get(info), i
    raise ValueError("major %d" % major)


class Smp:
    """Slot 0 runs; an upload fills slot 1; a test mark makes it pending; a reset drops the
    link for --boot-ms, after which the new image runs and confirms itself."""

    def __init__(self, world):
        self.world = world
        self.slot0 = {"version": "1.4.0", "hash": bytes([0x5A] * 32)}
        self.image = bytearray()
        self.size = 0
        self.sha = b""
        self.pending = False
        self.buf = bytearray()

    def slots(self):
        out = [{"slot": 0, "version": self.slot0["version"], "hash": self.slot0["hash"],
                "bootable": True, "pending": False, "confirmed": True, "active": True,
                "permanent": False}]
        if self.size and len(self.image) == self.size:
            out.append({"slot": 1, "version": self.image_version(), "hash": self.image_hash(),
                        "bootable": True, "pending": self.pending, "confirmed": False,
                        "active": False, "permanent": False})
        return out

    def image_hash(self):
        """MCUboot's: SHA-256 over header, image and protected TLV area."""
        im = bytes(self.image)
        if len(im) < 32 or struct.unpack_from("<I", im, 0)[0] != 0x96F3B83D:
            return bytes(32)
        hdr, prot, size = (struct.unpack_from("<H", im, 8)[0], struct.unpack_from("<H", im, 10)[0],
                           struct.unpack_from("<I", im, 12)[0])
        return hashlib.sha256(im[:hdr + size + prot]).digest()

    def image_version(self):
        im = bytes(self.image)
        v = "%d.%d.%d" % (im[20], im[21], struct.unpack_from("<H", im, 22)[0])
        build = struct.unpack_from("<I", im, 24)[0]
        return v + (".%d" % build if build else "")

    def request(self, mouse, data):
        arrived = time.monotonic()
        self.buf += data
        while len(self.buf) >= 8:
            op, _flags, length, group, seq, cmd = struct.unpack(">BBHHBB", self.buf[:8])
            if len(self.buf) < 8 + length:
                return
            body, self.buf = bytes(self.buf[8:8 + length]), self.buf[8 + length:]
            self.world.count("smp_request")
            if self.world.faults.get("smp") == "silent":
                continue
            try:
                req = cbor_decode(body)[0] if body else {}
            except (ValueError, IndexError):
                req = {}
            reply = self.answer(mouse, op, group, cmd, req)
            if reply is None:
                continue
            rbody = cbor_encode(reply)
            frame = struct.pack(">BBHHBB", op + 1, 0, len(rbody), group, seq, cmd) + rbody
            delay = self.world.args.smp_delay_ms
            if delay > 0:
                self.send_at(mouse, frame, arrived + delay / 1000.0)
            else:
                self.send(mouse, frame)
            if group == 0 and cmd == 5:
                GLib.timeout_add(50, lambda: (self.reboot(mouse), False)[1])

    def send_at(self, mouse, frame, due):
        """Sends at `due` (time.monotonic()), as the scripted round trip says: GLib's timeouts
        count whole milliseconds and wake up to one late, so the last of it is slept."""
        def fire():
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
            self.send(mouse, frame)
            return False
        lead_ms = int((due - time.monotonic()) * 1000) - 1
        if lead_ms > 0:
            GLib.timeout_add(lead_ms, fire)
        else:
            fire()

    def send(self, mouse, frame):
        step = mouse.mtu - 3
        for i in range(0, len(frame), step):
            mouse.smp.notify(frame[i:i + step])

    def answer(self, mouse, op, group, cmd, req):
        if group == 1 and cmd == 0 and op == 0:
            return {"images": self.slots()}
        if group == 1 and cmd == 0 and op == 2:
            if req.get("hash") == self.image_hash() and len(self.image) == self.size:
                self.pending = True
            return {"images": self.slots()}
        if group == 1 and cmd == 1 and op == 2:
            off = req.get("off", 0)
            if off == 0:
                self.image = bytearray()
                self.size = req.get("len", 0)
                self.sha = req.get("sha", b"")
                self.pending = False
            if off == len(self.image):
                self.image += req.get("data", b"")
            return {"rc": 0, "off": len(self.image)}
        if group == 0 and cmd == 5:
            return {}
        return {"rc": 8}

    def reboot(self, mouse):
        mouse.link_lost(self.world.args.boot_ms)
        if self.pending:
            self.slot0 = {"version": self.image_version(), "hash": self.image_hash()}
            self.image, self.size, self.pending = bytearray(), 0, False
        self.world.count("smp_reset")
