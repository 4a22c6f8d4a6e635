#!/usr/bin/env python3
"""The real client on a private session bus (dbus-run-session) and a private display
(Xvfb -displayfd), with the simulated mouse: its tray, read and clicked over D-Bus through a
StatusNotifierWatcher stand-in, and its HUD window follow the engine through the mouse's
utterance, and a mode click changes the settings.

usage (with kestovane-desktop/tests/tools on PYTHONPATH, for desktop_harness):
  dbus-run-session -- client_tray_test.py <kestovane_client> <sn_watcher>
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import desktop_harness
from desktop_harness import (Child, Tray, fail, start_display, start_watcher, stop_display,
                             visible_window, wait_for)

desktop_harness.LIMIT = LIMIT = 30.0
desktop_harness.POLL = 0.05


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
    watcher = app = None
    try:
        watcher = start_watcher(watcher_bin, tmp)
        app = Child([client], tmp, "client", env)
        tray = Tray(watcher)
        if "'Id': <'kestovane-tray'>" not in tray.props:
            fail("the item is not the client's tray: %s" % tray.props)

        def layout():
            return {i["label"]: i for i in tray.layout() if i["label"]}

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
        tray.click(items["仅保存录音"]["id"])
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

        tray.click(items["退出 Kestovane"]["id"])
        code = app.proc.wait(LIMIT)
        if code != 0:
            fail("quit ended with %d: %s" % (code, app.text()[-6000:]))
    finally:
        if app:
            app.stop()
        if watcher:
            watcher.stop()
        stop_display(display)
    print("ok")


if __name__ == "__main__":
    main()
