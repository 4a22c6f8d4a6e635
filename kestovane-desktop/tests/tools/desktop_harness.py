"""What the process tests of the shell and the client share: a private display (Xvfb
-displayfd), children whose output is collected in files, calls on the private session bus,
the tray-host stand-in and the tray menu it leads to, and polling with a time limit.

A test that needs a longer limit sets desktop_harness.LIMIT before it starts.
"""
import os
import re
import subprocess
import sys
import time

LIMIT = 20.0  # real seconds; only keeps a broken run from hanging
POLL = 0.02


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def wait_for(cond, what):
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        value = cond()
        if value:
            return value
        time.sleep(POLL)
    fail("timed out waiting for " + what)


def start_display():
    """Starts Xvfb on a free display, points DISPLAY at it and returns the server process."""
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


def stop_display(server):
    server.terminate()
    server.wait(5)


class Child:
    """A child process with its output collected in a file."""

    def __init__(self, argv, tmp, name, env=None):
        self.path = os.path.join(tmp, name + ".out")
        self.file = open(self.path, "w")
        self.proc = subprocess.Popen(argv, stdout=self.file, stderr=subprocess.STDOUT, env=env)

    def text(self):
        with open(self.path, errors="replace") as f:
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


def start_watcher(binary, tmp):
    """The StatusNotifierWatcher stand-in, once it owns its name on the bus."""
    watcher = Child([binary], tmp, "watcher")
    try:
        wait_for(lambda: "owned" in watcher.text(), "the watcher's name")
    except BaseException:
        watcher.stop()
        raise
    return watcher


class Tray:
    """The tray item the watcher saw registered, its properties and its menu."""

    def __init__(self, watcher):
        reg = wait_for(lambda: re.search(r"registered (\S+) (\S+)", watcher.text()),
                       "the tray item")
        self.dest, self.path = reg.group(1), reg.group(2)
        self.props = gdbus("--dest", self.dest, "--object-path", self.path, "--method",
                           "org.freedesktop.DBus.Properties.GetAll",
                           "org.kde.StatusNotifierItem")
        self.menu = re.search(r"'Menu': <objectpath '([^']*)'>", self.props).group(1)

    def layout(self):
        """Every item of the menu as it is now (see layout_items)."""
        return layout_items(gdbus("--dest", self.dest, "--object-path", self.menu, "--method",
                                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"))

    def click(self, item_id):
        gdbus("--dest", self.dest, "--object-path", self.menu, "--method",
              "com.canonical.dbusmenu.Event", "--", str(item_id), '"clicked"', "<int32 0>", "0")


def layout_items(text):
    """(id, label, toggle-type, toggle-state, enabled, type) of every item in a GetLayout
    answer."""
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


def visible_window(title):
    """The id of a shown window with this title, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                         capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[0] if out.returncode == 0 and ids else None
