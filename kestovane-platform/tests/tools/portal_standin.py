#!/usr/bin/python3
"""A stand-in of the RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop) for tests.

It owns org.freedesktop.portal.Desktop on the test's private session bus, answers the
consent dialog as the test scripted it (nobody is asked), and forwards the keys of a started
session to the compositor's own org.gnome.Mutter.RemoteDesktop on the same bus, so they reach
real windows. Version 2 offers persistence: a restore token, single-use, renewed at each Start.

    portal_standin.py --version 2 --answer grant|refuse|ignore

Control (for the test) on /org/kestovane/PortalStandin, interface org.kestovane.PortalStandin:
Stats() -> JSON text, SetAnswer(s), CloseSessions(), ForgetSessions(u): after that many more
keys, every session is forgotten without a word (as by a portal that restarted): the next key
is refused with "Invalid session".
"""

import argparse
import json
import secrets
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.RemoteDesktop"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"
MUTTER = "org.gnome.Mutter.RemoteDesktop"
MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop"
MUTTER_SESSION_IFACE = "org.gnome.Mutter.RemoteDesktop.Session"
CONTROL_PATH = "/org/kestovane/PortalStandin"
CONTROL_IFACE = "org.kestovane.PortalStandin"

KEYBOARD = 1


class PortalError(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.Failed"


class AccessDenied(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


def escaped(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.closed = False

    @dbus.service.signal(REQUEST_IFACE, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST_IFACE, in_signature="", out_signature="")
    def Close(self):
        self.closed = True
        self.remove_from_connection()

    def respond(self, response, results):
        if self.closed:
            return
        self.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
        self.closed = True
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, portal, path, sender):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.sender = sender
        self.types = 0
        self.persist_mode = 0
        self.offered_token = None
        self.started = False
        self.devices = 0
        self.mutter = None  # the compositor's session interface
        self.alive = True

    @dbus.service.signal(SESSION_IFACE, signature="a{sv}")
    def Closed(self, details):
        pass

    @dbus.service.method(SESSION_IFACE, in_signature="", out_signature="")
    def Close(self):
        self.end(emit=False)

    def end(self, emit):
        if not self.alive:
            return
        self.alive = False
        if self.mutter is not None:
            try:
                self.mutter.Stop()
            except dbus.DBusException:
                pass
            self.mutter = None
        if emit:
            self.Closed(dbus.Dictionary({}, signature="sv"))
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, version, answer):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.version = version
        self.answer = answer
        self.sessions = {}
        self.tokens = set()  # restore tokens handed out and not used yet
        self.counts = {"dialogs": 0, "restored": 0, "keys": 0, "stale_token": 0, "sessions": 0}
        self.forget_after = None  # keys left before every session is forgotten
        bus.add_signal_receiver(self.on_owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    def on_owner_changed(self, name, old, new):
        # A client that left the bus loses its sessions, as with the real portal.
        if name.startswith(":") and not new:
            for session in list(self.sessions.values()):
                if session.sender == name:
                    session.end(emit=False)

    # ---- properties ----
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != IFACE:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({"version": dbus.UInt32(self.version),
                                "AvailableDeviceTypes": dbus.UInt32(7)}, signature="sv")

    # ---- helpers ----
    def request(self, sender, options):
        token = str(options.get("handle_token", "t" + secrets.token_hex(4)))
        path = "%s/request/%s/%s" % (PORTAL_PATH, escaped(sender), token)
        return Request(self.bus, path)

    def session_of(self, path, sender):
        session = self.sessions.get(str(path))
        if session is None or session.sender != sender:
            raise PortalError("Invalid session")
        return session

    def later(self, request, response, results):
        GLib.idle_add(lambda: (request.respond(response, results), False)[1])

    # ---- the portal ----
    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        request = self.request(sender, options)
        token = str(options.get("session_handle_token", "s" + secrets.token_hex(4)))
        path = "%s/session/%s/%s" % (PORTAL_PATH, escaped(sender), token)
        self.sessions[path] = Session(self, path, sender)
        self.counts["sessions"] += 1
        self.later(request, 0, {"session_handle": dbus.String(path)})
        return dbus.ObjectPath(request.path)

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender=None):
        session = self.session_of(session_handle, sender)
        request = self.request(sender, options)
        session.types = int(options.get("types", 7))
        if self.version >= 2:
            session.persist_mode = int(options.get("persist_mode", 0))
            if "restore_token" in options:
                session.offered_token = str(options["restore_token"])
        self.later(request, 0, {})
        return dbus.ObjectPath(request.path)

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o",
                         sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        session = self.session_of(session_handle, sender)
        request = self.request(sender, options)
        restored = False
        if session.offered_token is not None:
            if session.offered_token in self.tokens:
                self.tokens.discard(session.offered_token)  # single use
                restored = True
            else:
                self.counts["stale_token"] += 1
        if restored:
            self.counts["restored"] += 1
            answer = "grant"
        else:
            self.counts["dialogs"] += 1
            answer = self.answer
        if answer == "ignore":
            return dbus.ObjectPath(request.path)
        if answer != "grant":
            self.later(request, 1, {})
            return dbus.ObjectPath(request.path)
        try:
            rd = dbus.Interface(self.bus.get_object(MUTTER, MUTTER_PATH), MUTTER)
            mutter_path = rd.CreateSession()
            session.mutter = dbus.Interface(self.bus.get_object(MUTTER, mutter_path),
                                            MUTTER_SESSION_IFACE)
            session.mutter.connect_to_signal("Closed", lambda: session.end(emit=True))
            session.mutter.Start()
        except dbus.DBusException:
            session.mutter = None
            self.later(request, 2, {})
            return dbus.ObjectPath(request.path)
        session.started = True
        session.devices = session.types & 7
        results = {"devices": dbus.UInt32(session.devices)}
        if self.version >= 2 and session.persist_mode != 0:
            token = secrets.token_hex(16)
            self.tokens.add(token)
            results["restore_token"] = dbus.String(token)
        self.later(request, 0, results)
        return dbus.ObjectPath(request.path)

    def forward(self, session_handle, sender, method, value, state):
        if self.forget_after is not None:
            if self.forget_after == 0:
                self.forget_after = None
                for forgotten in list(self.sessions.values()):
                    forgotten.end(emit=False)
            else:
                self.forget_after -= 1
        session = self.session_of(session_handle, sender)
        if not session.started or session.mutter is None:
            raise AccessDenied("Session not started")
        if not session.devices & KEYBOARD:
            raise AccessDenied("Session doesn't have access to a keyboard")
        try:
            getattr(session.mutter, method)(dbus.UInt32(value), bool(state))
        except dbus.DBusException as error:
            # The compositor went away: the session is over.
            session.end(emit=True)
            raise PortalError("the compositor did not take the key: %s" % error)
        self.counts["keys"] += 1

    @dbus.service.method(IFACE, in_signature="oa{sv}iu", out_signature="",
                         sender_keyword="sender")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state, sender=None):
        self.forward(session_handle, sender, "NotifyKeyboardKeycode", keycode, state)

    @dbus.service.method(IFACE, in_signature="oa{sv}iu", out_signature="",
                         sender_keyword="sender")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state, sender=None):
        self.forward(session_handle, sender, "NotifyKeyboardKeysym", keysym, state)


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, CONTROL_PATH)
        self.portal = portal

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def Stats(self):
        return json.dumps(self.portal.counts)

    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def SetAnswer(self, answer):
        self.portal.answer = str(answer)

    @dbus.service.method(CONTROL_IFACE, in_signature="u", out_signature="")
    def ForgetSessions(self, after_keys):
        self.portal.forget_after = int(after_keys)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def CloseSessions(self):
        for session in list(self.portal.sessions.values()):
            session.end(emit=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", type=int, default=2)
    parser.add_argument("--answer", default="grant")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args.version, args.answer)
    Control(bus, portal)
    # The name last, so that a client that sees it finds everything in place.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    sys.exit(main())
