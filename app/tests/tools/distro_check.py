#!/usr/bin/env python3
"""The Debian package as a user installs it, in clean roots of every supported release.

For each release (Debian 12 bookworm, Debian 13 trixie) a minimal root made with debootstrap
from the machine's own archive is kept under the cache folder; each check runs in a copy of it:
`apt-get install ./<package>.deb` with and without Recommends, the installed client started by
an ordinary user of the root on a private X display until its main window is shown and its
page rendered, a font with Chinese glyphs looked for, (on Debian 13) the metainfo validated by
that release's appstreamcli, then `apt-get purge --autoremove`, after which the root must hold
exactly the packages it had before and no file of the package.

Prints the figures (download and installed size, install time, start time) and writes them to
<out>/distros.json.

usage (as root, with kestovane-desktop/tests/tools on PYTHONPATH):
  distro_check.py <package.deb> <out folder> [--cache=/var/cache/kestovane-package]
                  [--releases=bookworm,trixie]
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import desktop_harness
from desktop_harness import fail, start_display, stop_display, visible_window, wait_for

desktop_harness.LIMIT = LIMIT = 120.0
desktop_harness.POLL = 0.05

PACKAGE = "kestovane-client"
APP_ID = "com.kestovane.client"
MAIN_TITLE = "Kestovane 智能语音鼠标"
USER = "tester"
APT_ENV = {"DEBIAN_FRONTEND": "noninteractive", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "LC_ALL": "C.UTF-8", "HOME": "/root"}


def log(text):
    print("distro_check: " + text, flush=True)


def run(argv, **kw):
    kw.setdefault("check", True)
    return subprocess.run(argv, **kw)


def archive_uri():
    """The machine's main Debian archive (not the security one), from its apt sources."""
    entries = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for block in re.split(r"\n\s*\n", open(path).read()):
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", block, re.M))
            if "deb" in fields.get("Types", "").split():
                for uri in fields.get("URIs", "").split():
                    entries.append((uri, fields.get("Suites", "").split()))
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.exists(path):
            for line in open(path).read().splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(words) >= 3 and words[0] == "deb":
                    entries.append((words[1], [words[2]]))
    for uri, suites in entries:
        if not any(s.endswith("-security") for s in suites):
            return uri.rstrip("/")
    fail("no Debian archive in /etc/apt/sources.list*")


def chroot(root, argv, user=None, env=None, **kw):
    prefix = ["chroot"] + (["--userspec=%s:%s" % (user, user)] if user else []) + [root]
    return run(prefix + ["env", "-i"] + ["%s=%s" % kv for kv in (env or APT_ENV).items()] + argv,
               **kw)


def packages(root):
    out = chroot(root, ["dpkg-query", "-W", "-f", "${Package}\n"], capture_output=True, text=True)
    return set(out.stdout.split())


def du_kib(root):
    # Not the package cache mounted in (what apt downloaded is no part of the install).
    out = run(["du", "-skx", "--exclude=" + os.path.join(root, "var/cache/apt/archives"), root],
              capture_output=True, text=True)
    return int(out.stdout.split()[0])


def base_root(cache, release, uri):
    """The cached minimal root of a release, made on first use."""
    root = os.path.join(cache, "roots", release)
    if os.path.exists(os.path.join(root, ".kestovane-ready")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    log("making a minimal %s root from %s (once; kept in %s)" % (release, uri, root))
    started = time.monotonic()
    run(["debootstrap", "--variant=minbase", release, root, uri], stdout=subprocess.DEVNULL)
    security = uri.replace("/debian", "/debian-security")
    with open(os.path.join(root, "etc/apt/sources.list"), "w") as f:
        f.write("deb %s %s main\n" % (uri, release))
        f.write("deb %s %s-updates main\n" % (uri, release))
        f.write("deb %s %s-security main\n" % (security, release))
    chroot(root, ["apt-get", "update", "-qq"])
    chroot(root, ["useradd", "--create-home", "--shell", "/bin/sh", USER])
    # The downloaded packages are kept outside the copies (see Scratch).
    chroot(root, ["apt-get", "clean"])
    open(os.path.join(root, ".kestovane-ready"), "w").close()
    log("%s root made in %.0f s" % (release, time.monotonic() - started))
    return root


class Scratch:
    """A throw-away copy of a base root with /proc, /dev, /sys, the X sockets and the
    release's package cache mounted in."""

    def __init__(self, base, archives):
        self.dir = tempfile.mkdtemp(prefix="kestovane-distro-", dir="/var/tmp")
        self.root = os.path.join(self.dir, "root")
        run(["cp", "-a", "--reflink=auto", base, self.root])
        self.mounts = []
        os.makedirs(archives, exist_ok=True)
        self.bind(archives, "var/cache/apt/archives")
        self.mount(["-t", "proc", "proc"], "proc")
        self.bind("/sys", "sys")
        self.bind("/dev", "dev")
        self.bind("/dev/pts", "dev/pts")
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        self.bind("/tmp/.X11-unix", "tmp/.X11-unix")

    def mount(self, args, target):
        path = os.path.join(self.root, target)
        os.makedirs(path, exist_ok=True)
        run(["mount"] + args + [path])
        self.mounts.append(path)

    def bind(self, source, target):
        self.mount(["--bind", source], target)

    def stop_processes(self):
        """Ends what the client left running in the root: the session bus it started and the
        services the bus started (portals, keyring daemon, accessibility bus)."""
        for sig in (15, 9):
            pids = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        if os.readlink("/proc/%s/root" % entry) == self.root:
                            pids.append(int(entry))
                    except OSError:
                        pass
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % p) for p in pids):
                time.sleep(0.05)

    def close(self):
        self.stop_processes()
        # Mounts the root's own processes made (the document portal's) go first.
        with open("/proc/mounts") as f:
            inner = [line.split()[1] for line in f if line.split()[1].startswith(self.root + "/")]
        for path in sorted(set(inner) - set(self.mounts), reverse=True) + list(reversed(self.mounts)):
            if subprocess.run(["umount", path], stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["umount", "-l", path])
        # Nothing may be left mounted before the copy goes.
        with open("/proc/mounts") as f:
            if self.root in f.read():
                fail("mounts are left under %s" % self.root)
        shutil.rmtree(self.dir)


def need_to_get(output):
    """apt's "Need to get 361 MB of archives." as MB (the first run's download)."""
    m = re.search(r"Need to get ([0-9.,]+) ([kMG]?B)", output)
    if not m:
        return 0.0
    n = float(m.group(1).replace(",", ""))
    return n / 1000 if m.group(2) == "kB" else n * 1000 if m.group(2) == "GB" else n


def start_client(scratch):
    """Starts the installed client as the root's user on a private display; the seconds until
    its main window is shown with its page rendered."""
    root = scratch.root
    display = start_display()
    run_dir = "/tmp/run-" + USER
    os.makedirs(root + run_dir, mode=0o700, exist_ok=True)
    chroot(root, ["chown", USER, run_dir])
    err_path = root + "/tmp/client.err"
    env = {"HOME": "/home/" + USER, "DISPLAY": os.environ["DISPLAY"], "XDG_RUNTIME_DIR": run_dir,
           "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "KESTOVANE_BLE": "sim",
           "KESTOVANE_LOG": "kestovane_desktop=debug",
           # A chrooted process may not make the user namespace WebKit's sandbox needs.
           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}
    argv = ["/usr/bin/" + PACKAGE]
    if os.path.exists(root + "/usr/bin/dbus-run-session"):
        argv = ["dbus-run-session", "--"] + argv
    prefix = ["chroot", "--userspec=%s:%s" % (USER, USER), root, "env", "-i"]
    started = time.monotonic()
    proc = subprocess.Popen(prefix + ["%s=%s" % kv for kv in env.items()] + argv,
                            stdout=subprocess.DEVNULL, stderr=open(err_path, "w"))

    def text():
        with open(err_path, errors="replace") as f:
            return f.read()

    try:
        def shown():
            if proc.poll() is not None:
                fail("the client ended with %d: %s" % (proc.returncode, text()[-3000:]))
            return "window main: page rendered" in text() and visible_window(MAIN_TITLE)

        wait_for(shown, "the installed client's main window")
        seconds = time.monotonic() - started
        extensions = "/usr/lib/%s/web-extensions" % PACKAGE
        if "web process extension in " + extensions not in text():
            fail("the installed client did not find its web process extension in %s: %s"
                 % (extensions, text()[-3000:]))
    finally:
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        scratch.stop_processes()
        stop_display(display)
    if "\x1b[" in text():
        fail("the log to a file carries colour codes")
    return seconds


def check(release, base, cache, deb, recommends):
    mode = "with Recommends" if recommends else "without Recommends"
    log("%s, %s" % (release, mode))
    scratch = Scratch(base, os.path.join(cache, "archives", release))
    root = scratch.root
    try:
        before = packages(root)
        size_before = du_kib(root)
        shutil.copy(deb, root + "/tmp/" + os.path.basename(deb))
        argv = ["apt-get", "install", "-y"] + ([] if recommends else ["--no-install-recommends"])
        started = time.monotonic()
        out = chroot(root, argv + ["/tmp/" + os.path.basename(deb)], capture_output=True,
                     text=True, check=False)
        install_s = time.monotonic() - started
        if out.returncode != 0:
            fail("apt-get install failed on %s:\n%s%s" % (release, out.stdout[-4000:],
                                                          out.stderr[-4000:]))
        added = packages(root) - before
        installed_kib = du_kib(root) - size_before
        fonts = chroot(root, ["fc-list", ":lang=zh", "family"], capture_output=True, text=True)
        if not fonts.stdout.strip():
            fail("no font with Chinese glyphs on %s %s" % (release, mode))
        start_s = start_client(scratch)
        if release != "bookworm" and recommends:
            # This release's own AppStream validator (1.0 on Debian 13).
            chroot(root, ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                          "appstream"], stdout=subprocess.DEVNULL)
            version = chroot(root, ["appstreamcli", "--version"], capture_output=True,
                             text=True).stdout.strip().splitlines()[0]
            chroot(root, ["appstreamcli", "validate", "--no-net",
                          "/usr/share/metainfo/%s.metainfo.xml" % APP_ID])
            log("%s: appstreamcli validate passed (%s)" % (release, version))
            chroot(root, ["apt-get", "purge", "-y", "-qq", "--autoremove", "appstream"],
                   stdout=subprocess.DEVNULL)
        chroot(root, ["apt-get", "purge", "-y", "-qq", "--autoremove", PACKAGE],
               stdout=subprocess.DEVNULL)
        # What stays is only what the base system's own Recommends hold on to (apt recommends
        # ca-certificates, for one; debootstrap installs no Recommends): marked as installed
        # automatically, and nothing left for autoremove.
        after = packages(root)
        if before - after:
            fail("the purge removed packages of the base system: %s" % sorted(before - after))
        auto = set(chroot(root, ["apt-mark", "showauto"], capture_output=True,
                          text=True).stdout.split())
        manual = (after - before) - auto
        if manual:
            fail("the purge left packages marked as installed by hand: %s" % sorted(manual))
        removable = chroot(root, ["apt-get", "-s", "autoremove"], capture_output=True,
                           text=True).stdout
        if re.search(r"^Remv ", removable, re.M):
            fail("the purge left packages for autoremove:\n%s" % removable)
        if chroot(root, ["dpkg-query", "-W", PACKAGE], capture_output=True,
                  check=False).returncode == 0:
            fail("%s is still known to dpkg after the purge" % PACKAGE)
        for path in ["usr/bin/" + PACKAGE, "usr/share/applications/%s.desktop" % APP_ID,
                     "usr/share/metainfo/%s.metainfo.xml" % APP_ID, "usr/share/doc/" + PACKAGE]:
            if os.path.lexists(os.path.join(root, path)):
                fail("the purge left /%s" % path)
        figures = {"release": release, "recommends": recommends, "packages": len(added),
                   "download_mb_first_run": need_to_get(out.stdout),
                   "installed_mib": round(installed_kib / 1024, 1),
                   "install_s": round(install_s, 1), "start_s": round(start_s, 2),
                   "chinese_fonts": sorted(set(fonts.stdout.split("\n")) - {""})[:3],
                   "kept_by_base_recommends": sorted(after - before)}
        log("%s %s: %d packages, %.0f MiB installed, install %.1f s, window in %.2f s"
            % (release, mode, len(added), installed_kib / 1024, install_s, start_s))
        return figures
    finally:
        scratch.close()


def main():
    if os.geteuid() != 0:
        fail("needs root (debootstrap, chroot and mounts)")
    deb, out = os.path.realpath(sys.argv[1]), sys.argv[2]
    cache, releases = "/var/cache/kestovane-package", ["bookworm", "trixie"]
    for arg in sys.argv[3:]:
        if arg.startswith("--cache="):
            cache = arg.split("=", 1)[1]
        elif arg.startswith("--releases="):
            releases = arg.split("=", 1)[1].split(",")
        else:
            fail("unknown argument %s" % arg)
    uri = archive_uri()
    results = []
    for release in releases:
        base = base_root(cache, release, uri)
        for recommends in (True, False):
            results.append(check(release, base, cache, deb, recommends))
    with open(os.path.join(out, "distros.json"), "w") as f:
        json.dump(results, f, indent=2, ensure_ascii=False)
    print("\n%-9s %-16s %8s %10s %10s %10s %8s" % ("release", "Recommends", "packages",
                                                   "download", "installed", "install", "window"))
    for r in results:
        print("%-9s %-16s %8d %7.0f MB %6.0f MiB %8.1f s %6.2f s" % (
            r["release"], "yes" if r["recommends"] else "no", r["packages"],
            r["download_mb_first_run"], r["installed_mib"], r["install_s"], r["start_s"]))
    print("ok: the package installs, shows its window and purges cleanly on %s"
          % ", ".join(releases))


if __name__ == "__main__":
    main()
