#!/usr/bin/env python3
"""The real client on a private session bus (dbus-run-session) and a private display
(Xvfb -displayfd), with the simulated mouse: its tray, read and clicked over D-Bus through a
StatusNotifierWatcher stand-in, and its HUD window follow the engine through the mouse's
utterance, and a mode click changes the settings.

usage: dbus-run-session -- client_tray_test.py <kestovane_client> <sn_watcher>
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

LIMIT = 30.0  # real seconds; only keeps a broken run from hanging


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def wait_for(cond, what):
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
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


def layout_items(text):
    """id, label and check state of every labelled item in a GetLayout answer."""
    items = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}", text):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        state = re.search(r"'toggle-state': <(\d+)>", props)
        if label:
            items.append({"id": int(m.group(1)), "label": label.group(1),
                          "state": int(state.group(1)) if state else None})
    return items


def visible_window(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                         capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[0] if out.returncode == 0 and ids else None


def window_position(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True,
                         text=True)
    m = re.search(r"Position: (-?\d+),(-?\d+)", out.stdout)
    if not m:
        fail("no geometry for the HUD: %s" % out.stdout)
    return int(m.group(1)), int(m.group(2))


def main():
    client, watcher_bin = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="kestovane-client-")
    display = start_display()
    env = dict(os.environ)
    runtime = os.path.join(tmp, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update({
        "HOME": tmp,
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_RUNTIME_DIR": runtime,
        "KESTOVANE_BLE": "sim",
        "NO_COLOR": "1",
        # The sanitizer build's leak report at exit would change the exit code.
        "ASAN_OPTIONS": "detect_leaks=0:handle_abort=1",
    })
    watcher = Child([watcher_bin], tmp, "watcher")
    app = None
    try:
        wait_for(lambda: "owned" in watcher.text(), "the watcher's name")
        app = Child([client], tmp, "client", env)
        reg = wait_for(lambda: re.search(r"registered (\S+) (\S+)", watcher.text()),
                       "the tray item")
        dest, path = reg.group(1), reg.group(2)
        props = gdbus("--dest", dest, "--object-path", path, "--method",
                      "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem")
        if "'Id': <'kestovane-tray'>" not in props:
            fail("the item is not the client's tray: %s" % props)
        menu = re.search(r"'Menu': <objectpath '([^']*)'>", props).group(1)

        def layout():
            answer = gdbus("--dest", dest, "--object-path", menu, "--method",
                           "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
            return {i["label"]: i for i in layout_items(answer)}

        items = wait_for(lambda: layout() or None, "the menu")
        for label in ["SW1 听写方式", "本地离线识别", "云端识别", "微信输入法", "仅保存录音",
                      "录音时显示悬浮条", "打开 Kestovane 控制面板", "重新连接鼠标",
                      "退出 Kestovane"]:
            if label not in items:
                fail("no menu item %r in %s" % (label, sorted(items)))
        if items["本地离线识别"]["state"] != 1 or items["仅保存录音"]["state"] != 0:
            fail("the first snapshot's mode is not marked: %s" % items)

        # The status line follows the engine as the simulated mouse connects.
        wait_for(lambda: any(l.startswith("鼠标 · 已连接") or l.startswith("鼠标 · 录音中")
                             for l in layout()), "the connected status line: %s"
                 % sorted(layout()))

        # The mouse plays its utterance: the HUD window comes up at the bottom centre of the
        # screen and goes away after the result (here a failed recognition: no model).
        hud = wait_for(lambda: visible_window("Kestovane Voice HUD"), "the HUD window")
        x, y = window_position(hud)
        if not (1280 // 2 - 172 <= x <= 1280 // 2 and 800 // 2 <= y < 800):
            fail("the HUD is not at the bottom centre: %d,%d" % (x, y))
        wait_for(lambda: not visible_window("Kestovane Voice HUD"), "the HUD to hide")

        # A mode click is a settings patch: stored, and the marks follow the new snapshot.
        gdbus("--dest", dest, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
              "--", str(items["仅保存录音"]["id"]), '"clicked"', "<int32 0>", "0")
        settings = os.path.join(tmp, "config", "kestovane", "KestovaneClient", "config",
                                "config.json")

        def stored_provider():
            try:
                with open(settings) as f:
                    return json.load(f)["asr"]["provider"] == "disabled"
            except (OSError, ValueError, KeyError):
                return False

        wait_for(stored_provider, "the stored provider")
        wait_for(lambda: layout()["仅保存录音"]["state"] == 1
                 and layout()["本地离线识别"]["state"] == 0, "the moved mark")

        gdbus("--dest", dest, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
              "--", str(items["退出 Kestovane"]["id"]), '"clicked"', "<int32 0>", "0")
        code = app.proc.wait(LIMIT)
        if code != 0:
            fail("quit ended with %d: %s" % (code, app.text()[-6000:]))
    finally:
        if app:
            app.stop()
        watcher.stop()
        display.terminate()
        display.wait(5)
    print("ok")


if __name__ == "__main__":
    main()
