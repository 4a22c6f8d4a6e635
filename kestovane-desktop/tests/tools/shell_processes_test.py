#!/usr/bin/env python3
"""Tests of the GTK back end that need processes of their own, run on a private session bus
(dbus-run-session) and a private display (Xvfb -displayfd):

  tray    the tray menu read and clicked over D-Bus through a StatusNotifierWatcher stand-in
  single  a second start hands over to the first instance, which shows its main window

usage: dbus-run-session -- shell_processes_test.py tray|single <shell_app> <sn_watcher>
"""
import os
import re
import subprocess
import sys
import tempfile
import time

LIMIT = 20.0  # real seconds; only keeps a broken run from hanging


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def wait_for(cond, what):
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    fail("timed out waiting for " + what)


def start_display():
    r, w = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            fail("Xvfb gave no display number")
        number += chunk
    os.close(r)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


class Lines:
    """Standard output of a child, read into a file as it comes."""

    def __init__(self, argv, tmp, name):
        self.path = os.path.join(tmp, name + ".out")
        self.file = open(self.path, "w")
        self.proc = subprocess.Popen(argv, stdout=self.file, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def gdbus(*args):
    out = subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True,
                         text=True, timeout=LIMIT)
    if out.returncode != 0:
        fail("gdbus %s: %s" % (" ".join(args), out.stderr))
    return out.stdout


def layout_items(text):
    """(id, label, toggle-type, toggle-state, enabled) of every item in a GetLayout answer."""
    items = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}", text):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        ttype = re.search(r"'toggle-type': <'([^']*)'>", props)
        tstate = re.search(r"'toggle-state': <(\d+)>", props)
        enabled = re.search(r"'enabled': <(true|false)>", props)
        kind = re.search(r"'type': <'([^']*)'>", props)
        items.append({
            "id": int(m.group(1)),
            "label": label.group(1) if label else None,
            "toggle": ttype.group(1) if ttype else None,
            "state": int(tstate.group(1)) if tstate else None,
            "enabled": enabled.group(1) != "false" if enabled else True,
            "type": kind.group(1) if kind else None,
        })
    return items


def test_tray(app, watcher, tmp):
    w = Lines([watcher], tmp, "watcher")
    wait_for(lambda: "owned" in w.text(), "the watcher's name")
    env_runtime = os.path.join(tmp, "runtime")
    os.makedirs(env_runtime, mode=0o700)
    os.environ["XDG_RUNTIME_DIR"] = env_runtime
    a = Lines([app, "tray"], tmp, "app")
    try:
        reg = wait_for(lambda: re.search(r"registered (\S+) (\S+)", w.text()), "the item")
        dest, path = reg.group(1), reg.group(2)
        props = gdbus("--dest", dest, "--object-path", path, "--method",
                      "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
        for want in ["'Id': <'kestovane-test-tray'>", "'Title': <'Tray Test'>",
                     "'Status': <'Active'>"]:
            if want not in props:
                fail("item properties lack %s: %s" % (want, props))
        icon = re.search(r"'IconName': <'([^']*)'>", props)
        if not icon or not icon.group(1).endswith(".png") or not os.path.exists(icon.group(1)):
            fail("the icon is no written PNG file: %s" % props)
        if not icon.group(1).startswith(env_runtime):
            fail("the icon is not in the runtime folder: %s" % icon.group(1))
        menu = re.search(r"'Menu': <objectpath '([^']*)'>", props).group(1)

        def layout():
            return layout_items(gdbus("--dest", dest, "--object-path", menu, "--method",
                                      "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"))

        items = wait_for(lambda: [i for i in layout() if i["label"]], "the menu")
        by_label = {i["label"]: i for i in items}
        expect = {
            "Mouse - offline": (None, None, False),
            "Mode": (None, None, True),
            "Mode A": ("checkmark", 1, True),
            "Mode B": ("checkmark", 0, True),
            "Show HUD": ("checkmark", 0, True),
            "Sync": (None, None, True),
            "Quit": (None, None, True),
        }
        for label, (toggle, state, enabled) in expect.items():
            i = by_label.get(label)
            if i is None:
                fail("no menu item %r in %s" % (label, items))
            if (i["toggle"], i["state"], i["enabled"]) != (toggle, state, enabled):
                fail("item %r is %s" % (label, i))
        everything = layout()
        if not any(i["type"] == "separator" for i in everything):
            fail("no separator in %s" % everything)

        def click(label):
            gdbus("--dest", dest, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
                  "--", str(by_label[label]["id"]), '"clicked"', "<int32 0>", "0")

        def state(label):
            return {i["label"]: i for i in layout()}[label]["state"]

        # A user's click toggles the mark and reaches the handler with the new state.
        click("Show HUD")
        wait_for(lambda: "menu hud checked=true" in a.text(), "the HUD click")
        wait_for(lambda: state("Show HUD") == 1, "the HUD mark")
        # A change made in code moves the mark and the text but reaches no handler.
        click("Sync")
        wait_for(lambda: "menu sync" in a.text(), "the sync click")
        wait_for(lambda: state("Show HUD") == 0, "the mark set in code")
        wait_for(lambda: "Mouse - synced" in by_label_text(layout()), "the new status text")
        if a.text().count("menu hud") != 1:
            fail("a change made in code reached the handler: %r" % a.text())
        click("Mode B")
        wait_for(lambda: "menu b checked=true" in a.text(), "the submenu click")
        click("Quit")
        code = a.proc.wait(LIMIT)
        if code != 0:
            fail("quit ended with %d: %s" % (code, a.text()))
    finally:
        a.stop()
        w.stop()


def by_label_text(items):
    return " | ".join(i["label"] or "" for i in items)


def window_shown(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                         capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.strip() != ""


def test_single(app, tmp):
    first = Lines([app, "single"], tmp, "first")
    try:
        wait_for(lambda: "primary" in first.text(), "the first instance")
        if window_shown("shell-test-main"):
            fail("the main window is shown before the second start")
        second = subprocess.run([app, "single"], capture_output=True, text=True, timeout=LIMIT)
        if second.returncode != 0:
            fail("the second start ended with %d: %s" % (second.returncode, second.stderr))
        if "primary" in second.stdout:
            fail("the second start ran as a primary of its own")
        wait_for(lambda: window_shown("shell-test-main"), "the first instance's main window")
        if first.proc.poll() is not None:
            fail("the first instance ended")
    finally:
        first.stop()


def main():
    mode, app = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="kestovane-shell-")
    display = start_display()
    try:
        if mode == "tray":
            test_tray(app, sys.argv[3], tmp)
        elif mode == "single":
            test_single(app, tmp)
        else:
            fail("unknown mode " + mode)
    finally:
        display.terminate()
        display.wait(5)
    print("ok")


if __name__ == "__main__":
    main()
