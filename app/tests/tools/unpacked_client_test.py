#!/usr/bin/env python3
"""The client as the Debian package installs it, unpacked into a scratch root, started on a
private display, session bus and HOME with the simulated mouse: its main window is shown and
rendered, and the window's WM_CLASS is the desktop entry's StartupWMClass (what docks and
application menus match a window to its entry by).

usage (with kestovane-desktop/tests/tools on PYTHONPATH, for desktop_harness):
  dbus-run-session -- unpacked_client_test.py <unpacked root> <application id>
"""
import configparser
import os
import subprocess
import sys
import tempfile

import desktop_harness
from desktop_harness import fail, start_display, stop_display, visible_window, wait_for

# A cold start of WebKit on a loaded machine; only keeps a broken run from hanging.
desktop_harness.LIMIT = LIMIT = 90.0
desktop_harness.POLL = 0.1

MAIN_TITLE = "Kestovane 智能语音鼠标"


def private_home(tmp):
    home = os.path.join(tmp, "home")
    run = os.path.join(tmp, "run")
    os.makedirs(home)
    os.makedirs(run, mode=0o700)
    os.environ.update({"HOME": home, "XDG_RUNTIME_DIR": run, "NO_COLOR": "1",
                       "KESTOVANE_BLE": "sim", "KESTOVANE_LOG": "kestovane_desktop=debug"})
    for var in ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "KESTOVANE_AUTOMATION",
                "WAYLAND_DISPLAY"]:
        os.environ.pop(var, None)


def wm_class(window):
    out = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True)
    # WM_CLASS(STRING) = "instance", "class"
    if out.returncode != 0 or "=" not in out.stdout:
        fail("xprop could not read WM_CLASS: %s%s" % (out.stdout, out.stderr))
    return [part.strip().strip('"') for part in out.stdout.split("=", 1)[1].split(",")]


# What GLib, GTK or WebKit print as their own warnings; none of it is to appear at a start.
FOREIGN_WARNING = ("-WARNING", "-CRITICAL", "Gtk-Message", "GLib-GIO")


def second_start(client):
    """A second start hands over to the running client and exits 0, saying nothing but its
    own log line (no warning of GIO about the bus name it held)."""
    second = subprocess.run([client], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace", timeout=LIMIT)
    if second.returncode != 0:
        fail("a second start ended with %d: %s" % (second.returncode, second.stderr[-3000:]))
    bad = [line for line in second.stderr.splitlines()
           if any(mark in line for mark in FOREIGN_WARNING) or " WARN " in line]
    if bad:
        fail("a second start printed warnings: %s" % "\n".join(bad))
    if "another instance is running" not in second.stderr:
        fail("a second start did not hand over to the running client: %s" % second.stderr[-3000:])


def main():
    root, app_id = os.path.realpath(sys.argv[1]), sys.argv[2]
    client = os.path.join(root, "usr/bin/kestovane-client")
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(os.path.join(root, "usr/share/applications", app_id + ".desktop"), encoding="utf-8")
    wanted = entry["Desktop Entry"]["StartupWMClass"]

    tmp = tempfile.mkdtemp(prefix="kestovane-unpacked-")
    private_home(tmp)
    display = start_display()
    err_path = os.path.join(tmp, "client.err")
    proc = subprocess.Popen([client], stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))

    def log():
        with open(err_path, errors="replace") as f:
            return f.read()

    try:
        def shown():
            if proc.poll() is not None:
                fail("the client ended with %d: %s" % (proc.returncode, log()[-3000:]))
            return "window main: page rendered" in log() and visible_window(MAIN_TITLE)

        window = wait_for(shown, "the unpacked client's main window")
        # The web process extension is found under the unpacked prefix, as under /usr.
        extensions = os.path.normpath(os.path.join(os.path.dirname(client), "..", "lib",
                                                   os.path.basename(client), "web-extensions"))
        if "web process extension in " + extensions not in log():
            fail("the unpacked client did not find its web process extension in %s: %s"
                 % (extensions, log()[-3000:]))
        got = wm_class(window)
        if got != [wanted, wanted]:
            fail("the main window's WM_CLASS is %r, the desktop entry's StartupWMClass %r"
                 % (got, wanted))
        second_start(client)
        first = log()
        if "\x1b[" in first:
            fail("the log to a file carries colour codes: %r" % first[-500:])
    finally:
        if proc.poll() is None:
            proc.terminate()
        try:
            code = proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
        stop_display(display)
    if code != 0:
        fail("the client ended with %d after SIGTERM: %s" % (code, log()[-3000:]))
    print("ok: the unpacked client showed its main window (WM_CLASS %s)" % wanted)


if __name__ == "__main__":
    main()
