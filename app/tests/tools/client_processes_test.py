#!/usr/bin/env python3
"""The real client as a process, on a private display and session bus:

  webdriver  automation mode (KESTOVANE_AUTOMATION=1): WebKitWebDriver starts the client,
             loads the app's page and reaches the bridge from it
  inspector  without automation mode the client clears WEBKIT_INSPECTOR_SERVER: nothing
             listens on the port it names

usage (with kestovane-desktop/tests/tools on PYTHONPATH, for desktop_harness):
  dbus-run-session -- client_processes_test.py webdriver|inspector <kestovane_client>
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import urllib.request

import desktop_harness
from desktop_harness import fail, start_display, stop_display, wait_for

desktop_harness.LIMIT = LIMIT = 30.0
desktop_harness.POLL = 0.05


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def private_home(tmp):
    home = os.path.join(tmp, "home")
    run = os.path.join(tmp, "run")
    os.makedirs(home)
    os.makedirs(run, mode=0o700)
    os.environ.update({"HOME": home, "XDG_RUNTIME_DIR": run, "NO_COLOR": "1"})
    for var in ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "KESTOVANE_BLE"]:
        os.environ.pop(var, None)


def http(method, url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=LIMIT) as r:
            return json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        fail("%s %s: %d %s" % (method, url, e.code, e.read().decode(errors="replace")))


def test_webdriver(client, tmp):
    os.environ["KESTOVANE_AUTOMATION"] = "1"
    port = free_port()
    log = open(os.path.join(tmp, "driver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], stdout=log,
                              stderr=subprocess.STDOUT)
    base = "http://127.0.0.1:%d" % port

    def up():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    try:
        wait_for(up, "the driver")
        session = http("POST", base + "/session", {"capabilities": {"alwaysMatch": {
            "timeouts": {"implicit": 5000},
            "webkitgtk:browserOptions": {"binary": client, "args": []}}}})
        sid = session["value"]["sessionId"]
        s = base + "/session/" + sid
        http("POST", s + "/url", {"url": "kestovane://app/index.html"})
        url = http("GET", s + "/url")["value"]
        if url != "kestovane://app/index.html":
            fail("the page is at %r" % url)
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__kestovane.invoke('framework:opener.open_url', {url: 'javascript:1'})"
                  ".then((v) => done({ok: v}), (e) => done({err: e}));")
        got = http("POST", s + "/execute/async", {"script": script, "args": []})["value"]
        if got != {"err": "not allowed to open `javascript:1`"}:
            fail("the bridge answered %r" % got)
        got = http("POST", s + "/execute/sync",
                   {"script": "return Object.isFrozen(window.__kestovane)", "args": []})["value"]
        if got is not True:
            fail("the bridge object is not frozen: %r" % got)
        http("DELETE", s)
    finally:
        driver.terminate()
        driver.wait(10)


def test_inspector(client, tmp):
    port = free_port()
    os.environ["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % port
    os.environ["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:%d" % free_port()
    os.environ["KESTOVANE_LOG"] = "kestovane_desktop=debug"
    os.environ.pop("KESTOVANE_AUTOMATION", None)
    err = os.path.join(tmp, "client.err")
    proc = subprocess.Popen([client], stdout=subprocess.DEVNULL, stderr=open(err, "w"))
    try:
        wait_for(lambda: "window main: page rendered" in open(err).read(), "the main page")
        for var in ["WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"]:
            p = int(os.environ[var].rsplit(":", 1)[1])
            try:
                with socket.create_connection(("127.0.0.1", p), timeout=1):
                    fail("something listens on %s's port %d" % (var, p))
            except ConnectionRefusedError:
                pass
    finally:
        proc.terminate()
        code = proc.wait(LIMIT)
        if code != 0:
            fail("the client ended with %d after SIGTERM: %s" % (code, open(err).read()[-2000:]))


def main():
    mode, client = sys.argv[1], os.path.realpath(sys.argv[2])
    tmp = tempfile.mkdtemp(prefix="kestovane-client-")
    private_home(tmp)
    display = start_display()
    try:
        if mode == "webdriver":
            test_webdriver(client, tmp)
        elif mode == "inspector":
            test_inspector(client, tmp)
        else:
            fail("unknown mode " + mode)
    finally:
        stop_display(display)
    print("ok")


if __name__ == "__main__":
    main()
