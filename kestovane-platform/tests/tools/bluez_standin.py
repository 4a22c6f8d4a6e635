#!/usr/bin/python3
"""bluetoothd as the client's tests need it: one adapter and one voice mouse on a private bus.

Owns org.bluez on the bus named by DBUS_SYSTEM_BUS_ADDRESS and exports what bluetoothd 5.66
exports for an LE peripheral (ObjectManager on /, Adapter1, Device1, GattService1,
GattCharacteristic1), answering as bluetoothd answers: Connect returns before the services
are resolved, AcquireNotify hands out a SOCK_SEQPACKET socket (one record per notification),
AcquireWrite one for write commands (one record per write; WriteValue is refused meanwhile),
a read also updates the cached Value (PropertiesChanged), a lost link closes the sockets and
turns ServicesResolved and Connected false in one signal.

Tests drive it through /standin, interface org.kestovane.StandIn (not in the managed tree).
It prints "ready" on its standard output once it owns the name. Run it with Debian's
/usr/bin/python3, which has python3-dbus and python3-gi.
"""

import argparse
import socket
import struct
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from bluez_standin_smp import Smp

PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"
CTL = "org.kestovane.StandIn"

MOUSE_SERVICE = "7a6f0001-8e21-4a31-9b55-766f6c736500"
AUDIO_STREAM = "7a6f0002-8e21-4a31-9b55-766f6c736500"
AUDIO_FORMAT = "7a6f0003-8e21-4a31-9b55-766f6c736500"
TOUCHPAD_GAIN = "7a6f0011-8e21-4a31-9b55-766f6c736500"
BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"
SMP_SERVICE = "8d53dc1d-1db7-4cd3-868b-8a527460aa84"
SMP_CHRC = "da2e7828-fbce-4e01-ae9e-261174997c48"
HID_SERVICE = "00001812-0000-1000-8000-00805f9b34fb"
FORMAT = "010180 3e10272800".replace(" ", "")


class Refusal(dbus.exceptions.DBusException):
    def __init__(self, name, text):
        super().__init__(text, name="org.bluez.Error." + name)


def refusal(spec, default_text="Operation failed"):
    """'NotPermitted:Not paired' -> org.bluez.Error.NotPermitted 'Not paired'."""
    name, _, text = spec.partition(":")
    return Refusal(name or "Failed", text or default_text)


def typed(sig, value):
    if sig == "ay":
        return dbus.Array([dbus.Byte(b) for b in value], signature="y")
    if sig == "as":
        return dbus.Array([dbus.String(x) for x in value], signature="s")
    return {"s": dbus.String, "o": dbus.ObjectPath, "b": dbus.Boolean, "n": dbus.Int16,
            "q": dbus.UInt16, "u": dbus.UInt32}[sig](value)


class Exported(dbus.service.Object):
    """One object with one org.bluez interface; `props` maps a name to (signature, getter).
    A getter returning None: the property does not exist now."""

    IFACE = None

    def __init__(self, world, path):
        self.world, self.path, self.props, self.live = world, path, {}, False
        super().__init__()

    def show(self):
        if not self.live:
            self.add_to_connection(self.world.bus, self.path)
            self.live = True
            self.world.root.InterfacesAdded(self.path, self.interfaces())

    def hide(self):
        if self.live:
            self.world.root.InterfacesRemoved(self.path, [self.IFACE])
            self.remove_from_connection()
            self.live = False

    def values(self):
        out = dbus.Dictionary({}, signature="sv")
        for name, (sig, get) in self.props.items():
            val = get()
            if val is not None:
                out[name] = self.world.override(self.IFACE, name, typed(sig, val))
        return out

    def interfaces(self):
        return {self.IFACE: self.values()}

    def changed(self, *names):
        out, gone = dbus.Dictionary({}, signature="sv"), []
        for name in names:
            sig, get = self.props[name]
            val = get()
            if val is None:
                gone.append(name)
            else:
                out[name] = self.world.override(self.IFACE, name, typed(sig, val))
        if self.live:
            self.PropertiesChanged(self.IFACE, out, dbus.Array(gone, signature="s"))

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        vals = self.values()
        if iface != self.IFACE or name not in vals:
            raise dbus.exceptions.DBusException("No such property",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return vals[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.values() if iface == self.IFACE else dbus.Dictionary({}, signature="sv")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, world):
        self.world = world
        super().__init__(world.bus, "/")

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        self.world.count("get_managed_objects")
        return dbus.Dictionary({dbus.ObjectPath(o.path): o.interfaces()
                                for o in self.world.objects() if o.live}, signature="oa{sa{sv}}")

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(Exported):
    IFACE = "org.bluez.Adapter1"

    def __init__(self, world, powered):
        super().__init__(world, "/org/bluez/hci0")
        self.powered = powered
        self.scanners = {}  # sender -> UUID filter of its discovery
        self.filters = {}  # sender -> filter set before it starts
        self.props = {
            "Address": ("s", lambda: "00:1A:7D:DA:71:13"),
            "Name": ("s", lambda: "standin"),
            "Powered": ("b", lambda: self.powered),
            "Discovering": ("b", lambda: bool(self.scanners)),
        }

    def filter_passes(self, uuids):
        if not self.scanners:
            return False
        for f in self.scanners.values():
            if not f or set(f) & set(uuids):
                return True
        return False

    @dbus.service.method(IFACE, in_signature="a{sv}", sender_keyword="sender")
    def SetDiscoveryFilter(self, filt, sender=None):
        for key in filt:
            if key not in ("UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData",
                           "Discoverable", "Pattern"):
                raise Refusal("InvalidArguments", "Invalid arguments in method call")
        self.filters[sender] = [str(u).lower() for u in filt.get("UUIDs", [])]
        if sender in self.scanners:
            self.scanners[sender] = self.filters[sender]

    @dbus.service.method(IFACE, sender_keyword="sender")
    def StartDiscovery(self, sender=None):
        if not self.powered:
            raise Refusal("NotReady", "Resource Not Ready")
        if sender in self.scanners:
            raise Refusal("InProgress", "In Progress")
        self.world.count("start_discovery")
        first = not self.scanners
        self.scanners[sender] = self.filters.get(sender, [])
        self.world.watch(sender)
        if first:
            self.changed("Discovering")
        self.world.mouse.scan_started()

    @dbus.service.method(IFACE, sender_keyword="sender")
    def StopDiscovery(self, sender=None):
        if sender not in self.scanners:
            raise Refusal("Failed", "No discovery started")
        self.world.count("stop_discovery")
        self.client_gone(sender)

    def client_gone(self, sender):
        if self.scanners.pop(sender, None) is not None and not self.scanners:
            self.changed("Discovering")
            self.world.mouse.scan_stopped()


class Characteristic(Exported):
    IFACE = "org.bluez.GattCharacteristic1"

    def __init__(self, service, handle, uuid, flags, value=b""):
        super().__init__(service.world, "%s/char%04x" % (service.path, handle))
        self.mouse, self.uuid, self.flags = service.mouse, uuid, flags
        self.stored, self.cached = bytes(value), None
        self.sessions = set()  # senders with a StartNotify session
        self.sock, self.sock_watch = None, 0
        self.wsock, self.wsock_watch = None, 0  # AcquireWrite's socket
        self.on_write = None
        self.props = {
            "UUID": ("s", lambda: uuid),
            "Service": ("o", lambda: service.path),
            "Flags": ("as", lambda: flags),
            "Value": ("ay", lambda: self.cached),
        }
        if "notify" in flags:
            self.props["Notifying"] = ("b", lambda: bool(self.sessions))
            self.props["NotifyAcquired"] = ("b", lambda: self.sock is not None)
        if "write-without-response" in flags:
            self.props["WriteAcquired"] = ("b", lambda: self.wsock is not None)
        self.props["MTU"] = ("q", lambda: self.mouse.mtu if self.mouse.connected else None)

    def fault(self, op):
        spec = self.world.faults.get("%s:%s" % (op, self.uuid))
        if spec:
            raise refusal(spec)

    def notify(self, value):
        """The mouse notifies; returns where it went: 'fd', 'signal' or 'dropped'."""
        w = self.world
        if not self.mouse.connected or len(value) > self.mouse.mtu - 3:
            w.count("notify_dropped")
            return "dropped"
        if self.sock is not None:
            try:
                self.sock.send(value)
                w.count("notify_fd")
                return "fd"
            except OSError:
                w.count("notify_dropped")
                return "dropped"
        if self.sessions:
            self.cached = bytes(value)
            self.changed("Value")
            w.count("notify_signal")
            return "signal"
        w.count("notify_dropped")
        return "dropped"

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if not self.mouse.connected:
            raise Refusal("Failed", "Not connected")
        self.world.count("read")
        self.fault("read")
        if self.world.args.require_pairing:
            raise Refusal("NotPermitted", "Not paired")
        if "read" not in self.flags:
            raise Refusal("NotPermitted", "Read not permitted")
        self.cached = self.stored
        self.changed("Value")  # a read updates the cache, signal and all
        return typed("ay", self.stored)

    @dbus.service.method(IFACE, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if not self.mouse.connected:
            raise Refusal("Failed", "Not connected")
        if self.wsock is not None:
            raise Refusal("NotPermitted", "Write acquired")
        value = bytes(value)
        kind = str(options.get("type", "request" if "write" in self.flags else "command"))
        self.fault("write")
        if self.world.args.require_pairing:
            raise Refusal("NotPermitted", "Not paired")
        if kind == "request":
            self.world.count("write_request")
            if "write" not in self.flags:
                raise Refusal("NotPermitted", "Write not permitted")
        elif kind == "command":
            self.world.count("write_command")
            if len(value) > self.mouse.mtu - 3:
                raise Refusal("Failed", "Failed to initiate write")
        else:
            raise Refusal("NotSupported", "Operation is not supported")
        self.stored = value
        self.world.writes.setdefault(self.uuid, []).append(value)
        if self.on_write:
            # A write command is answered before the mouse acts on it.
            GLib.idle_add(lambda: (self.on_write(value), False)[1])

    @dbus.service.method(IFACE, sender_keyword="sender")
    def StartNotify(self, sender=None):
        if "notify" not in self.flags:
            raise Refusal("NotSupported", "Operation is not supported")
        if self.sock is not None:
            raise Refusal("NotPermitted", "Notify acquired")
        self.fault("start_notify")
        if sender in self.sessions:
            return
        self.world.count("start_notify")
        self.world.watch(sender)
        self.sessions.add(sender)
        if len(self.sessions) == 1:
            self.changed("Notifying")

    @dbus.service.method(IFACE, sender_keyword="sender")
    def StopNotify(self, sender=None):
        if self.sock is not None:
            self.close_sock()
            return
        if sender not in self.sessions:
            raise Refusal("Failed", "No notify session started")
        self.world.count("stop_notify")
        self.client_gone(sender)

    def client_gone(self, sender):
        if sender in self.sessions:
            self.sessions.discard(sender)
            if not self.sessions:
                self.changed("Notifying")

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireNotify(self, options):
        if not self.mouse.connected:
            raise Refusal("Failed", "Not connected")
        if self.sock is not None:
            raise Refusal("NotPermitted", "Notify acquired")
        if self.sessions:
            raise Refusal("InProgress", "In Progress")
        if "notify" not in self.flags:
            raise Refusal("NotSupported", "Operation is not supported")
        self.fault("acquire_notify")
        self.world.count("acquire_notify")
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setblocking(False)
        self.sock = ours
        # The client closing its end releases the notifications.
        self.sock_watch = GLib.io_add_watch(ours.fileno(), GLib.PRIORITY_DEFAULT,
                                            GLib.IO_HUP | GLib.IO_ERR,
                                            lambda *_: (self.close_sock(), False)[1])
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        self.changed("NotifyAcquired")
        return fd, dbus.UInt16(self.mouse.mtu)

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="hq")
    def AcquireWrite(self, options):
        """A socket for write commands: one record per write, nothing through the bus."""
        if not self.mouse.connected:
            raise Refusal("Failed", "Not connected")
        if "write-without-response" not in self.flags:
            raise Refusal("NotSupported", "Operation is not supported")
        if self.wsock is not None:
            raise Refusal("NotPermitted", "Write acquired")
        self.fault("acquire_write")
        self.world.count("acquire_write")
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        ours.setblocking(False)
        self.wsock = ours
        self.wsock_watch = GLib.io_add_watch(ours.fileno(), GLib.PRIORITY_DEFAULT,
                                             GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                             lambda *_: self.on_wsock())
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        self.changed("WriteAcquired")
        return fd, dbus.UInt16(self.mouse.mtu)

    def on_wsock(self):
        """Each record is a write command; the client closing its end releases the lock."""
        while self.wsock is not None:
            try:
                value = self.wsock.recv(4096)
            except BlockingIOError:
                return True
            except OSError:
                value = b""
            if not value:
                self.close_wsock()
                return False
            if len(value) > self.mouse.mtu - 3:
                self.world.count("write_dropped")
                continue
            self.world.count("write_command")
            self.stored = value
            self.world.writes.setdefault(self.uuid, []).append(value)
            if self.on_write:
                self.on_write(value)
        return False

    def close_wsock(self):
        if self.wsock is None:
            return
        if self.wsock_watch:
            GLib.source_remove(self.wsock_watch)
            self.wsock_watch = 0
        self.wsock.close()
        self.wsock = None
        self.changed("WriteAcquired")

    def close_sock(self):
        if self.sock is None:
            return
        if self.sock_watch:
            GLib.source_remove(self.sock_watch)
            self.sock_watch = 0
        self.sock.close()
        self.sock = None
        self.world.count("sock_closed")
        self.changed("NotifyAcquired")


class Service(Exported):
    IFACE = "org.bluez.GattService1"

    def __init__(self, mouse, handle, uuid):
        super().__init__(mouse.world, "%s/service%04x" % (mouse.path, handle))
        self.mouse, self.uuid, self.chrcs = mouse, uuid, []
        self.props = {"UUID": ("s", lambda: uuid), "Device": ("o", lambda: mouse.path),
                      "Primary": ("b", lambda: True)}

    def add(self, handle, uuid, flags, value=b""):
        c = Characteristic(self, handle, uuid, flags, value)
        self.chrcs.append(c)
        return c


class Mouse(Exported):
    IFACE = "org.bluez.Device1"

    def __init__(self, world, adapter):
        a = world.args
        address = a.address.upper()
        super().__init__(world, "%s/dev_%s" % (adapter.path, address.replace(":", "_")))
        self.adapter, self.address = adapter, address
        self.paired = a.paired
        self.connected = self.resolved = False
        self.rssi = None
        self.mtu = a.mtu
        self.pending = None  # (reply, error, timer) of a Connect under way
        self.back_at = 0.0  # monotonic time from which the mouse is in range again
        self.seen_timer = 0
        self.play_timer = 0
        services = [Service(self, 0x000a, MOUSE_SERVICE)]
        m = services[0]
        self.stream = m.add(0x000b, AUDIO_STREAM, ["notify"]) if not a.no_stream else None
        if not a.no_format:
            m.add(0x000e, AUDIO_FORMAT, ["read"], bytes.fromhex(a.audio_format))
        if not a.no_touchpad:
            m.add(0x0010, TOUCHPAD_GAIN, ["read", "write"], bytes([4]))
        if a.battery >= 0:
            b = Service(self, 0x0012, BATTERY_SERVICE)
            b.add(0x0013, BATTERY_LEVEL, ["read", "notify"], bytes([a.battery]))
            services.append(b)
        self.smp = None
        if a.smp:
            s = Service(self, 0x0016, SMP_SERVICE)
            self.smp = s.add(0x0017, SMP_CHRC, ["write-without-response", "notify"])
            self.smp.on_write = lambda req: world.smp.request(self, req)
            services.append(s)
        self.services = services
        adv = [MOUSE_SERVICE] if not a.no_advertise_service else []
        self.uuids = sorted(adv + [HID_SERVICE])
        self.props = {
            "Address": ("s", lambda: address),
            "AddressType": ("s", lambda: "random"),
            "Name": ("s", lambda: a.name or None),
            "Alias": ("s", lambda: a.name or address.replace(":", "-")),
            "Paired": ("b", lambda: self.paired),
            # BlueZ 5.71 on: whether the pairing's keys were kept (absent in 5.66).
            "Bonded": ("b", lambda: None if a.bonded_property is None
                       else self.paired and a.bonded_property == "yes"),
            "Trusted": ("b", lambda: self.paired),
            "Connected": ("b", lambda: self.connected),
            "ServicesResolved": ("b", lambda: self.resolved),
            "UUIDs": ("as", lambda: self.uuids),
            "RSSI": ("n", lambda: self.rssi),
            "Adapter": ("o", lambda: adapter.path),
        }

    def gatt(self):
        for s in self.services:
            yield s
            yield from s.chrcs

    def chrc(self, uuid):
        return next((c for c in self.gatt() if getattr(c, "flags", None) is not None
                     and c.uuid == uuid), None)

    # ---- being seen ----

    def scan_started(self):
        if self.live or self.world.args.not_advertising:
            return
        self.seen_timer = GLib.timeout_add(self.world.args.seen_after_ms, self.seen)

    def seen(self):
        self.seen_timer = 0
        if self.adapter.filter_passes(self.uuids) and not self.live:
            self.rssi = self.world.args.rssi
            self.show()
        return False

    def scan_stopped(self):
        if self.seen_timer:
            GLib.source_remove(self.seen_timer)
            self.seen_timer = 0
        if self.rssi is not None and self.live:
            self.rssi = None  # RSSI exists only while a discovery sees the device
            self.changed("RSSI")

    # ---- the link ----

    @dbus.service.method(IFACE, async_callbacks=("reply", "error"))
    def Connect(self, reply=None, error=None):
        w = self.world
        w.count("connect")
        if self.connected:
            reply()
            return
        if self.pending is not None:
            raise Refusal("Failed", "Operation already in progress")
        mode = w.faults.get("connect", "")
        if mode.startswith("fail"):
            raise refusal(mode.partition("=")[2] or "Failed:le-connection-abort-by-local")
        wait_ms = int(max(0.0, self.back_at - time.monotonic()) * 1000)
        if mode == "hang":
            timer = 0
        elif wait_ms > w.args.connect_timeout_ms:
            timer = GLib.timeout_add(w.args.connect_timeout_ms, self.connect_failed)
        else:
            timer = GLib.timeout_add(max(wait_ms, w.args.connect_delay_ms), self.connect_done)
        self.pending = (reply, error, timer)

    def connect_failed(self):
        _reply, error, _t = self.pending
        self.pending = None
        error(Refusal("Failed", "le-connection-abort-by-local"))
        return False

    def connect_done(self):
        reply, _error, _t = self.pending
        self.pending = None
        self.link_up()
        reply()  # before the services are resolved, as bluetoothd does
        return False

    def link_up(self):
        self.connected = True
        self.changed("Connected")
        GLib.timeout_add(self.world.args.resolve_delay_ms, self.resolve)

    def resolve(self):
        if not self.connected:
            return False
        for o in self.gatt():
            if o.live:
                if isinstance(o, Characteristic):
                    o.changed("MTU")
            else:
                o.show()
        self.resolved = True
        self.changed("ServicesResolved")
        return False

    @dbus.service.method(IFACE, async_callbacks=("reply", "error"))
    def Disconnect(self, reply=None, error=None):
        self.world.count("disconnect")
        if self.pending is not None:
            _r, err, timer = self.pending
            if timer:
                GLib.source_remove(timer)
            self.pending = None
            err(Refusal("Failed", "br-connection-canceled"))
        self.link_lost(0)
        reply()

    def link_lost(self, out_of_range_ms):
        self.back_at = time.monotonic() + out_of_range_ms / 1000.0
        if self.play_timer:
            GLib.source_remove(self.play_timer)
            self.play_timer = 0
        if not self.connected:
            return
        for o in self.gatt():
            if isinstance(o, Characteristic):
                o.close_sock()
                o.close_wsock()
        if self.world.args.cache == "no":
            for o in reversed(list(self.gatt())):
                if isinstance(o, Characteristic):
                    o.sessions.clear()
                    o.cached = None
                o.hide()
        self.connected = self.resolved = False
        self.changed("ServicesResolved", "Connected")

    # ---- the firmware ----

    def play(self, packets, interval_us):
        """Notifies the packets on the audio stream, interval_us apart, on the wall clock."""
        t0 = time.monotonic_ns()
        state = {"i": 0}

        def tick():
            now = time.monotonic_ns()
            while state["i"] < len(packets) and t0 + state["i"] * interval_us * 1000 <= now:
                p = packets[state["i"]]
                if self.world.stamp and len(p) >= 16 and p[1] == 2:
                    p = p[:8] + struct.pack("<Q", time.monotonic_ns()) + p[16:]
                self.stream.notify(p)
                state["i"] += 1
            if state["i"] >= len(packets):
                self.play_timer = 0
                return False
            due = t0 + state["i"] * interval_us * 1000
            self.play_timer = GLib.timeout_add(max(0, (due - time.monotonic_ns()) // 1000000), tick)
            return False

        tick()


# ---- the world ----------------------------------------------------------------------------------

class World:
    def __init__(self, bus, args, loop):
        self.bus, self.args, self.loop = bus, args, loop
        self.counters, self.faults, self.writes, self.overrides = {}, {}, {}, {}
        self.watched = set()
        self.stamp = False
        self.smp = Smp(self)
        self.root = Root(self)
        self.adapter = None if args.no_adapter else Adapter(self, not args.powered_off)
        self.mouse = Mouse(self, self.adapter) if self.adapter else None
        self.control = Control(self)

    def objects(self):
        if self.adapter:
            yield self.adapter
            yield self.mouse
            yield from self.mouse.gatt()

    def count(self, key):
        self.counters[key] = self.counters.get(key, 0) + 1

    def override(self, iface, name, value):
        """A property sent with another type than bluetoothd's (the client must cope)."""
        o = self.overrides.get("%s.%s" % (iface, name))
        return o if o is not None else value

    def watch(self, sender):
        # bluetoothd ends a client's discovery and notification sessions when it leaves.
        if sender in self.watched:
            return
        self.watched.add(sender)

        def owner_changed(new_owner):
            if new_owner:
                return
            self.watched.discard(sender)
            self.count("client_gone")
            if self.adapter:
                self.adapter.client_gone(sender)
                for o in self.mouse.gatt():
                    if isinstance(o, Characteristic):
                        o.client_gone(sender)

        self.bus.watch_name_owner(sender, owner_changed)


class Control(dbus.service.Object):
    def __init__(self, world):
        self.world = world
        super().__init__(world.bus, "/standin")

    def mouse(self):
        if self.world.mouse is None:
            raise Refusal("Failed", "no mouse")
        return self.world.mouse

    @dbus.service.method(CTL, in_signature="uuqyb")
    def HoldKey(self, frames, interval_us, session, trigger, stamp):
        """START, `frames` silent AUDIO packets and END, as the mouse sends a held key."""
        fmt = bytes.fromhex(FORMAT)
        packets = [struct.pack("<BBHI", 1, 1, session, 0) + fmt + bytes([trigger])]
        packets += [struct.pack("<BBHI", 1, 2, session, i) + bytes(40) for i in range(frames)]
        packets.append(struct.pack("<BBHI", 1, 3, session, frames) + bytes([0]))
        self.world.stamp = bool(stamp)
        self.mouse().play(packets, int(interval_us))

    @dbus.service.method(CTL, in_signature="aayu")
    def Play(self, packets, interval_us):
        self.world.stamp = False
        self.mouse().play([bytes(p) for p in packets], int(interval_us))

    @dbus.service.method(CTL, in_signature="say", out_signature="s")
    def Notify(self, uuid, value):
        c = self.mouse().chrc(str(uuid))
        if c is None:
            raise Refusal("Failed", "no such characteristic")
        return c.notify(bytes(value))

    @dbus.service.method(CTL, in_signature="s")
    def CloseNotify(self, uuid):
        """The acquired socket of `uuid` is shut down while the link stays up."""
        c = self.mouse().chrc(str(uuid))
        if c is None or c.sock is None:
            raise Refusal("Failed", "no acquired socket")
        c.close_sock()

    @dbus.service.method(CTL, in_signature="u")
    def DropLink(self, out_of_range_ms):
        self.mouse().link_lost(int(out_of_range_ms))

    @dbus.service.method(CTL, in_signature="ss")
    def SetFault(self, key, spec):
        """'connect': hang | fail | fail=Name:text; '<read|write|start_notify|acquire_notify>:
        <uuid>': Name:text; 'smp': silent. An empty spec clears it."""
        if spec:
            self.world.faults[str(key)] = str(spec)
        else:
            self.world.faults.pop(str(key), None)

    @dbus.service.method(CTL, in_signature="sv")
    def Override(self, key, value):
        """'<interface>.<property>' is sent with this value (and its type) from now on."""
        self.world.overrides[str(key)] = value

    @dbus.service.method(CTL, in_signature="b")
    def Pair(self, paired):
        """The user pairs the mouse in the system's settings (or removes the pairing)."""
        m = self.mouse()
        m.paired = bool(paired)
        m.changed("Paired", "Bonded", "Trusted")

    @dbus.service.method(CTL, in_signature="")
    def Vanish(self):
        """The mouse is removed (RemoveDevice, or a temporary device timing out)."""
        m = self.mouse()
        m.link_lost(0)
        for o in reversed(list(m.gatt())):
            o.hide()
        m.hide()

    @dbus.service.method(CTL, in_signature="", out_signature="a{st}")
    def Stats(self):
        return dbus.Dictionary({k: dbus.UInt64(v) for k, v in self.world.counters.items()},
                               signature="st")

    @dbus.service.method(CTL, in_signature="s", out_signature="aay")
    def Writes(self, uuid):
        return dbus.Array([dbus.ByteArray(w) for w in self.world.writes.get(str(uuid), [])],
                          signature="ay")

    @dbus.service.method(CTL, in_signature="")
    def Quit(self):
        GLib.idle_add(self.world.loop.quit)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--no-adapter", action="store_true")
    p.add_argument("--powered-off", action="store_true")
    p.add_argument("--address", default="C0:FF:EE:00:51:4D")
    p.add_argument("--name", default="Kestovane Mouse")
    p.add_argument("--known", action="store_true", help="listed from the start")
    p.add_argument("--paired", action="store_true", help="bonded (implies --known)")
    p.add_argument("--bonded-property", choices=("yes", "no"),
                   help="export Bonded as BlueZ 5.71 does; 'no': paired without kept keys")
    p.add_argument("--system-connected", action="store_true",
                   help="the system holds the link already (implies --paired)")
    p.add_argument("--not-advertising", action="store_true")
    p.add_argument("--no-advertise-service", action="store_true")
    p.add_argument("--seen-after-ms", type=int, default=30)
    p.add_argument("--rssi", type=int, default=-52)
    p.add_argument("--mtu", type=int, default=247)
    p.add_argument("--audio-format", default=FORMAT)
    p.add_argument("--no-format", action="store_true")
    p.add_argument("--no-stream", action="store_true")
    p.add_argument("--no-touchpad", action="store_true")
    p.add_argument("--battery", type=int, default=87, help="-1: no battery service")
    p.add_argument("--smp", action="store_true", help="offer the SMP management service")
    p.add_argument("--smp-delay-ms", type=int, default=0,
                   help="each SMP reply leaves this long after its request (a radio's round trip)")
    p.add_argument("--boot-ms", type=int, default=300, help="unreachable after an SMP reset")
    p.add_argument("--cache", choices=("always", "no"), default="always")
    p.add_argument("--require-pairing", action="store_true")
    p.add_argument("--connect-delay-ms", type=int, default=5)
    p.add_argument("--connect-timeout-ms", type=int, default=200,
                   help="how long a Connect to an unreachable mouse takes to fail")
    p.add_argument("--resolve-delay-ms", type=int, default=5)
    args = p.parse_args()
    if args.system_connected:
        args.paired = True
    if args.paired:
        args.known = True

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    world = World(bus, args, loop)
    if world.adapter:
        world.adapter.show()
        if args.known:
            world.mouse.show()
        if args.system_connected:
            world.mouse.connected = True
            world.mouse.resolve()
    # The name last: once it is owned, everything is in place.
    name = dbus.service.BusName("org.bluez", bus, do_not_queue=True)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
