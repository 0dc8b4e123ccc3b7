#!/usr/bin/env python3
"""End-to-end checks of the desktop program. Runs inside the namespaces that run_e2e.sh makes.

In this private world /etc/hosts maps the service's hosts (and one foreign host) to 127.0.0.1,
the CA bundle holds only a test authority made here, and a small HTTPS server answers on port
443 with probe pages that call commands through the shell's page object and post what they
got back to the server. The program runs under Xvfb with the session bus of dbus-run-session.
"""
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP_HOST, API_HOST, SITE_HOST, OTHER_HOST = (
    "app.loomvault.example", "api.loomvault.example", "loomvault.example", "elsewhere.example")
APP_ID = "example.loomvault.desktop"
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|ERROR) \S.*$")
SPLASH_PROBE = """
(function () {
  function go() {
    var s = window.__LV_SHELL__, r = { page: location.href, hasShell: !!s, calls: {} };
    function rec(name, p) {
      return p.then(function (v) { r.calls[name] = { ok: true, value: typeof v === "function" ? "function" : v }; },
                    function (e) { r.calls[name] = { ok: false, error: e }; });
    }
    if (s) r.members = ["clipboardManager", "dialog", "opener", "updater", "windowState"].filter(function (m) { return m in s; });
    var calls = s ? [rec("info", s.invoke("desktop_app_info", { args: {} })),
                     rec("listen", s.listen("import:status", function () {}))] : [];
    Promise.all(calls).then(function () {
      fetch("https://app.loomvault.example/report", { method: "POST", mode: "no-cors", body: JSON.stringify(r) });
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", go); else go();
})();
"""

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def finish(d, label, logs, lines, ignore=None):
    """Ends a run: on failure keeps its files beside the test (as e2e-<label>-failure, or
    e2e-failure without a label) and prints the last lines of its logs; else removes them."""
    if not failures:
        shutil.rmtree(d, ignore_errors=True)
        return 0
    kept = os.path.join(os.getcwd(), f"e2e-{label}-failure" if label else "e2e-failure")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(d, kept, symlinks=True, ignore_dangling_symlinks=True, ignore=ignore, dirs_exist_ok=True)
    print(f"e2e{' ' + label if label else ''}: {len(failures)} check(s) failed; files kept in {kept}", flush=True)
    for name in logs:
        if os.path.exists(f"{d}/{name}"):
            print(f"--- {name} (last lines)")
            print("".join(open(f"{d}/{name}", errors="replace").readlines()[-lines:]))
    return 1


def make_certificates(d):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2", "-subj", "/CN=Loomvault e2e test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr", "-subj", f"/CN={APP_HOST}")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("subjectAltName=" + ",".join(f"DNS:{h}" for h in (APP_HOST, API_HOST, SITE_HOST, OTHER_HOST)) + "\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2", "-extfile", f"{d}/ext.cnf")


def private_world(d):
    with open(f"{d}/hosts", "w") as f:
        f.write(f"127.0.0.1 localhost {APP_HOST} {API_HOST} {SITE_HOST} {OTHER_HOST}\n::1 localhost\n")
    run("mount", "--bind", f"{d}/hosts", "/etc/hosts")
    run("mount", "--bind", f"{d}/ca.pem", "/etc/ssl/certs/ca-certificates.crt")
    run("ip", "link", "set", "lo", "up")
    # Name look-ups with AI_ADDRCONFIG (GLib's resolver) find nothing while the namespace has no
    # address besides loopback ones: give lo one more, from a documentation range.
    run("ip", "addr", "add", "192.0.2.1/32", "dev", "lo")


def start_xvfb(d):
    # The namespace has a /tmp and abstract sockets of its own, so a fixed display number is free.
    # The server announces itself by its socket; -noreset keeps it up while no client is connected.
    xvfb = subprocess.Popen(["Xvfb", ":7", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=open(f"{d}/xvfb.log", "w"))
    deadline = time.monotonic() + 60
    while not os.path.exists("/tmp/.X11-unix/X7"):
        if xvfb.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("Xvfb did not start (see xvfb.log)")
        time.sleep(0.05)
    return xvfb, ":7"


def fraction_of(png, colour, fuzz):
    out = run("convert", png, "-fuzz", fuzz, "-fill", "#ff00ff", "-opaque", colour, "-fill", "black", "+opaque",
              "#ff00ff", "-fill", "white", "-opaque", "#ff00ff", "-format", "%[fx:mean]", "info:").stdout
    return float(out)


def windows_named(env, name):
    r = subprocess.run(["xdotool", "search", "--name", f"^{name}$"], env=env, capture_output=True, text=True)
    return len(r.stdout.split())


def window_ids(env, name):
    r = subprocess.run(["xdotool", "search", "--name", f"^{name}$"], env=env, capture_output=True, text=True)
    return r.stdout.split()


def press(env, window, key):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, capture_output=True, timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], env=env, capture_output=True, timeout=10)


def recording_browser(d, home):
    """A default program for web and mail addresses and folders that only records what it gets."""
    with open(f"{d}/opener.sh", "w") as f:
        f.write(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> {d}/opened.txt; done\n")
    os.chmod(f"{d}/opener.sh", 0o755)
    apps = f"{home}/.local/share/applications"
    os.makedirs(apps)
    kinds = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory"]
    with open(f"{apps}/lv-recorder.desktop", "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec={d}/opener.sh %u\nMimeType={';'.join(kinds)};\n")
    os.makedirs(f"{home}/.config")
    with open(f"{home}/.config/mimeapps.list", "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{k}=lv-recorder.desktop\n" for k in kinds))


def opened(d):
    return open(f"{d}/opened.txt").read().splitlines() if os.path.exists(f"{d}/opened.txt") else []


def wait_for(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def visible_windows(env):
    """(id, width, height) of the visible windows titled Loomvault."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Loomvault$"], env=env,
                       capture_output=True, text=True)
    out = []
    for wid in r.stdout.split():
        g = subprocess.run(["xdotool", "getwindowgeometry", wid], env=env, capture_output=True, text=True).stdout
        m = re.search(r"Geometry: (\d+)x(\d+)", g)
        if m:
            out.append((wid, int(m.group(1)), int(m.group(2))))
    return out


class RevealWatch(threading.Thread):
    """Notes when the main window (1280 x 860) first shows and whether the splash (560 x 470) is gone."""

    def __init__(self, env, started):
        super().__init__(daemon=True)
        self.env, self.started = env, started
        self.splash_seen = self.main_at = self.splash_left_at = None
        self.both_hidden = False
        self.empty_looks = 0
        self.seen = []  # (time, sizes) at every change
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set() and time.monotonic() - self.started < 45:
            sizes = [(w, h) for _, w, h in visible_windows(self.env)]
            now = time.monotonic() - self.started
            if not self.seen or self.seen[-1][1] != sizes:
                self.seen.append((round(now, 1), sizes))
            if (560, 470) in sizes:
                self.splash_seen = self.splash_seen or now
            # Two empty looks in a row: a single one may be a window going while it is looked at.
            if self.splash_seen and not sizes:
                self.empty_looks += 1
                self.both_hidden = self.both_hidden or self.empty_looks >= 2
            else:
                self.empty_looks = 0
            if (1280, 860) in sizes and self.main_at is None:
                self.main_at = now
            if self.main_at is not None and (560, 470) not in sizes:
                self.splash_left_at = now
                return
            time.sleep(0.1)


def read_reports(path):
    reports = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                entry = json.loads(line)
                page = entry["report"].get("page", "")
                key = ("dialogs" if entry["report"].get("dialogs") else
                       "splash" if page.startswith("loomvault:") else
                       "frame" if page.endswith("/frame") else entry["host"])
                reports[key] = entry["report"]
    return reports


def job_store(path, rows):
    """A job store as the program makes it, with `rows` jobs."""
    import sqlite3
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE job (client_job_id TEXT PRIMARY KEY, server_job_id TEXT, root_path TEXT NOT NULL, "
                     "root_name TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, "
                     "skipped_json TEXT NOT NULL DEFAULT '{}');")
    db.executemany("INSERT INTO job VALUES (?, NULL, '/x', 'x', 'review', 0, '{}')",
                   [(f"lv_{i:032x}",) for i in range(rows)])
    db.commit()
    db.close()


def failed_starts(real, env, display, d):
    """Starts that cannot go on: each ends with status 1 and one line on standard error, and leaves the
    file that stands for the job store as it was."""
    def home_for(name):
        home = f"{d}/{name}"
        os.makedirs(f"{home}/.local/share")
        return home, f"{home}/.local/share/{APP_ID}"

    cases = []
    home, data = home_for("no-display")
    job_store(f"{data}/imports.sqlite3", 2)
    cases.append(("without a display", home, f"{data}/imports.sqlite3", False, "cannot open the display"))
    home, data = home_for("data-file")
    with open(data, "w") as f:
        f.write("not a folder\n")
    cases.append(("with a file for the data folder", home, data, True, f"cannot create the data folder {data}"))
    home, data = home_for("read-only")
    job_store(f"{data}/imports.sqlite3", 2)
    run("mount", "--bind", home, home)
    run("mount", "-o", "remount,bind,ro", home)
    cases.append(("in a home that cannot be written", home, f"{data}/imports.sqlite3", True,
                  f"cannot lock the data folder {data}"))
    home, data = home_for("not-sqlite")
    os.makedirs(data)
    with open(f"{data}/imports.sqlite3", "wb") as f:
        f.write(b"not a database, " * 300)
    cases.append(("with a job store that is not SQLite", home, f"{data}/imports.sqlite3", True,
                  f"cannot open the job store {data}/imports.sqlite3: file is not a database (code 26). "
                  "Move that file aside to start with an empty import list."))

    for what, home, kept, with_display, error in cases:
        before = open(kept, "rb").read()
        cenv = dict(env, HOME=home, XDG_DATA_HOME=f"{home}/.local/share", XDG_CONFIG_HOME=f"{home}/.config",
                    XDG_CACHE_HOME=f"{home}/.cache")
        if with_display:
            cenv["DISPLAY"] = display
        r = subprocess.run([real], env=cenv, capture_output=True, text=True, timeout=60)
        said = [l for l in r.stderr.splitlines() if l.startswith("loomvault:")]
        # A home that cannot be written has no room for the log either, which is said first.
        log_dir = f"{home}/Library/Logs/Loomvault"
        no_log = [f"loomvault: cannot write logs to {log_dir}: Read-only file system; running without a log"]
        if "cannot be written" in what:
            check(said[:1] == no_log, f"a start {what} says once that it runs without a log ({said})")
            said = said[1:]
        check(r.returncode == 1 and len(said) == 1 and said[0].startswith(f"loomvault: could not start: {error}"),
              f"a start {what} ends with status 1 and one line on standard error "
              f"(got {r.returncode}, {r.stderr.strip()!r})")
        check(open(kept, "rb").read() == before, f"a start {what} leaves {os.path.relpath(kept, home)} as it was")
        log_file = f"{home}/Library/Logs/Loomvault/loomvault.{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.log"
        lines = open(log_file).read().splitlines() if os.path.exists(log_file) else []
        if not with_display:
            check(any(re.fullmatch(r"\S+ ERROR the app could not start error=cannot open the display", l)
                      for l in lines), "the log file holds 'ERROR the app could not start error=...'")
        elif "SQLite" in what:
            # The failed set-up step is an unexpected problem: its details name the source file from
            # the top of the source tree.
            at = [l for l in lines if l.startswith("panicked at ")]
            check(len(at) == 1 and re.fullmatch(r"panicked at app/src/\S+\.cpp:\d+:\d+:", at[0]) is not None,
                  f"the details of the failed set-up name the file below the source tree ({at})")
    run("umount", f"{d}/read-only")


def main():
    real, probe = sys.argv[1], sys.argv[2]
    d = tempfile.mkdtemp(prefix="lv-e2e-")
    procs = []
    try:
        make_certificates(d)
        private_world(d)
        results = f"{d}/results.jsonl"
        server = subprocess.Popen([sys.executable, f"{HERE}/test_server.py", "--cert", f"{d}/server.pem",
                                   "--key", f"{d}/server.key", "--pages", f"{HERE}/pages", "--results", results,
                                   "--app-delay", "12"], stdout=subprocess.PIPE, stderr=open(f"{d}/server.log", "w"),
                                  text=True)
        procs.append(server)
        check(server.stdout.readline().strip() == "ready", "the test server is listening on 127.0.0.1:443")
        xvfb, display = start_xvfb(d)
        procs.append(xvfb)

        home = f"{d}/home"
        os.makedirs(home)
        os.makedirs(f"{home}/Downloads")  # where the Save panel starts
        os.makedirs(f"{d}/run", mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                            "all_proxy", "ALL_PROXY", "LOCALAPPDATA")}
        env.update(HOME=home, XDG_RUNTIME_DIR=f"{d}/run", NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1", XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache")
        recording_browser(d, home)
        log_file = f"{home}/Library/Logs/Loomvault/loomvault.{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.log"

        failed_starts(real, env, display, d)

        genv = dict(env, DISPLAY=display, LV_E2E_SPLASH_SCRIPT=SPLASH_PROBE, LV_E2E_PROBLEM_FILE=f"{d}/problem",
                    LV_E2E_MOCK_CAPTURE="1")
        started = time.monotonic()
        first = subprocess.Popen([probe], env=genv, stdout=open(f"{d}/first.out", "w"), stderr=subprocess.STDOUT)
        procs.append(first)
        reveal = RevealWatch(genv, started)
        reveal.start()

        # The splash shows its colours: the teal of the logo on the dark background.
        seen = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not seen and first.poll() is None:
            shot = f"{d}/splash.png"
            if subprocess.run(["import", "-display", display, "-window", "root", shot]).returncode != 0:
                time.sleep(0.3)
                continue
            teal, dark = fraction_of(shot, "#36C7BE", "5%"), fraction_of(shot, "#24172B", "5%")
            seen = teal > 0.003 and dark > 0.03
            if not seen:
                time.sleep(0.3)
        if seen:
            shutil.copy(shot, f"{d}/splash-seen.png")
        check(seen, "the splash window renders the splash page (teal logo on the dark card)")

        # The set-up step made the job store in the data folder.
        share = f"{home}/.local/share"
        stores = [f"{share}/{n}/imports.sqlite3" for n in (os.listdir(share) if os.path.isdir(share) else [])
                  if os.path.exists(f"{share}/{n}/imports.sqlite3")]
        check(len(stores) == 1, f"the set-up step created the job store ({stores})")

        # A second launch hands over to the running instance and ends with 0, opening nothing.
        before = windows_named(genv, "Loomvault")
        r = subprocess.run([real], env=dict(genv, LV_E2E_SPLASH_SCRIPT=""), capture_output=True, text=True,
                           timeout=60)
        check(r.returncode == 0, f"a second launch ends with status 0 (got {r.returncode})")
        check(first.poll() is None, "the first instance still runs after the second launch")
        check(windows_named(genv, "Loomvault") <= before, "the second launch left no window of its own")
        # Without a session bus the lock of the data folder stops it all the same.
        r = subprocess.run([real], env=dict(genv, LV_E2E_SPLASH_SCRIPT="", DBUS_SESSION_BUS_ADDRESS="unix:path=/none"),
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and first.poll() is None,
              f"a second launch without a session bus ends with status 0, the first going on (got {r.returncode})")
        check(windows_named(genv, "Loomvault") <= before, "the second launch without a bus left no window either")
        lines = open(log_file).read().splitlines() if os.path.exists(log_file) else []
        check(len([l for l in lines if l.endswith(" INFO the app is already running")]) == 2,
              "each second launch writes one INFO line")

        # The pages report what the shell answered.
        deadline = time.monotonic() + 60
        want = {"splash", "frame", "dialogs", APP_HOST, API_HOST}
        # The web app's page opens the print dialog, then the Save panel: close the one once the
        # page has reported its two prints, accept the other.
        print_seen = save_seen = None
        while time.monotonic() < deadline and not want <= set(read_reports(results)):
            dialogs = read_reports(results).get("dialogs", {}).get("calls", {})
            # Each window is looked up once: a dialog may be gone by a second look.
            if print_seen is None and "print2" in dialogs:
                print_seen = window_ids(genv, "Print") or None
                if print_seen:
                    press(genv, print_seen[0], "Escape")
            if print_seen and save_seen is None:
                save_seen = window_ids(genv, "Save") or None
                if save_seen:
                    time.sleep(0.5)
                    press(genv, save_seen[0], "Return")
            time.sleep(0.2)
        reports = read_reports(results)
        if not want <= set(reports):
            subprocess.run(["import", "-display", display, "-window", "root", f"{d}/at-timeout.png"])
        members = ["clipboardManager", "dialog", "opener", "updater", "windowState"]
        check(bool(print_seen), "the print dialog opened")
        check(bool(save_seen), "the Save panel opened with the title Save")
        for key in sorted(want):
            rep = reports.get(key)
            check(rep is not None, f"{key}: the page reported")
            if rep is None:
                continue
            if key == "dialogs":
                calls = rep.get("calls", {})
                check(calls.get("print") == {"ok": True, "value": None},
                      f"printing a PDF opens the print dialog ({calls.get('print')})")
                check(calls.get("print2") == {"ok": False, "error": {
                    "code": "busy", "message": "Finish with the window that's open in Loomvault, then try again."}},
                      f"a second print while the dialog is open is busy ({calls.get('print2')})")
                check(calls.get("save") == {"ok": True, "value": {"name": "Probe sheet.pdf"}},
                      f"the accepted Save panel saves under the proposed name ({calls.get('save')})")
                saved = f"{home}/Downloads/Probe sheet.pdf"
                check(os.path.exists(saved) and open(saved, "rb").read().startswith(b"%PDF-1.4"),
                      "the file was written in Downloads")
                continue
            if key == "frame":
                check(not rep.get("hasShell"), "a frame of another origin gets no page object")
                check(rep.get("calls", {}).get("info") ==
                      {"ok": False, "error": "Command desktop_app_info not allowed by ACL"},
                      f"a frame's call straight through the channel is refused ({rep.get('calls')})")
                continue
            check(rep.get("hasShell") and rep.get("members") == members,
                  f"{key}: window.__LV_SHELL__ with its five plugin members ({rep.get('members')})")
            calls = rep.get("calls", {})
            if key in (APP_HOST, API_HOST):
                desc = rep.get("descriptor")
                if key == APP_HOST:
                    check(desc == {"value": {"version": "1.1.1", "platform": "macos", "channel": "direct",
                                             "features": ["importZip", "saveFile", "printPdf", "media",
                                                          "openInBrowser"]},
                                   "frozen": True, "fixed": True},
                          f"{key}: the frozen, fixed desktop descriptor ({desc})")
                else:
                    check(desc is None, f"{key}: no desktop descriptor on another origin ({desc})")
                want_camera = "granted" if key == APP_HOST else "NotAllowedError"
                check(calls.get("camera") == want_camera,
                      f"{key}: the camera is {want_camera} ({calls.get('camera')})")
            if key == APP_HOST:
                check(calls.get("listen") == {"ok": True, "value": "function"},
                      f"{key}: listen resolves with an unlisten function ({calls.get('listen')})")
                info = {"version": "1.1.1", "platform": "macos", "channel": "direct",
                        "logDir": f"{home}/Library/Logs/Loomvault"}
                check(calls.get("info") == {"ok": True, "value": info},
                      f"{key}: desktop_app_info answers the program's facts ({calls.get('info')})")
                check(calls.get("raw") == {"ok": False,
                                           "error": {"code": "invalid", "message": "That request isn't valid."}},
                      f"{key}: a raw-body call reaches the dispatcher, which judges the file ({calls.get('raw')})")
                for name, cmd in (("dialog", "plugin:dialog|message"), ("emit", "plugin:event|emit")):
                    check(calls.get(name) == {"ok": False, "error": f"Command {cmd} not allowed by ACL"},
                          f"{key}: {cmd} is refused ({calls.get(name)})")
            else:
                check(calls.get("info") == {"ok": False, "error": "Command desktop_app_info not allowed by ACL"},
                      f"{key}: desktop_app_info is refused with the exact text ({calls.get('info')})")
                check(calls.get("listen") == {"ok": False, "error": "Command plugin:event|listen not allowed by ACL"},
                      f"{key}: listening is refused ({calls.get('listen')})")

        # The reveal: the main window shows (the web app answers after 12 s, so at once then, or by the
        # 20 s fallback on a busy machine) and the splash goes after it, with a window on screen all
        # the time.
        reveal.join(timeout=max(0.0, 40 - (time.monotonic() - started)))
        check(reveal.splash_seen is not None and reveal.main_at is not None and 5 <= reveal.main_at <= 30,
              f"main is revealed within its window after the splash (splash {reveal.splash_seen}, main {reveal.main_at})")
        check(reveal.splash_left_at is not None and not reveal.both_hidden,
              f"the splash closes after main shows ({reveal.splash_left_at}; seen {reveal.seen})")

        # Navigation to another host stays out of the window and goes to the default browser.
        check(wait_for(lambda: "https://elsewhere.example/probe" in opened(d), 10),
              f"another host is handed to the default browser ({opened(d)})")

        # The menu items over the session bus, as the menu bar activates them.
        def activate(action):
            return subprocess.run(["gdbus", "call", "--session", "--dest", "example.loomvault.desktop",
                                   "--object-path", "/example/loomvault/desktop", "--method",
                                   "org.gtk.Actions.Activate", action, "[]", "{}"],
                                  env=genv, capture_output=True, text=True, timeout=20)
        r = activate("help")
        check(r.returncode == 0 and wait_for(lambda: "https://loomvault.example/help/" in opened(d), 10),
              f"Help > Loomvault Help opens the help page ({r.stderr.strip()} {opened(d)})")
        logs = (f"file://{home}/Library/Logs/Loomvault", f"{home}/Library/Logs/Loomvault")
        r = activate("logs")
        check(r.returncode == 0 and wait_for(lambda: any(l.rstrip("/") in logs for l in opened(d)), 10),
              f"Help > Open log folder shows the log folder ({opened(d)})")
        before = opened(d).count("https://elsewhere.example/probe")
        r = activate("reload")
        check(r.returncode == 0 and
              wait_for(lambda: opened(d).count("https://elsewhere.example/probe") > before, 15),
              "View > Reload reloads the page of main (its probe runs again)")
        # The reload key of the menu bar works in the window in front (the splash has gone by now; the
        # same application-wide key serves it while it is in front).
        mains = [w for w, width, height in visible_windows(genv) if (width, height) == (1280, 860)]
        before = opened(d).count("https://elsewhere.example/probe")
        if mains:
            subprocess.run(["xdotool", "windowfocus", "--sync", mains[0]], env=genv, capture_output=True)
            subprocess.run(["xdotool", "key", "ctrl+r"], env=genv, capture_output=True)
        check(bool(mains) and wait_for(lambda: opened(d).count("https://elsewhere.example/probe") > before, 15),
              "Ctrl+R reloads the page of main")
        r = activate("std-copy")
        check(r.returncode == 0, f"a standard Edit item runs without the program ({r.stderr.strip()})")

        # An unexpected problem in a worker: the dialog shows, Copy details fills the clipboard, the
        # program runs on.
        shown_before = {w for w, _, _ in visible_windows(genv)}
        open(f"{d}/problem", "w").close()
        dialog = []
        check(wait_for(lambda: dialog.extend(w for w, _, _ in visible_windows(genv) if w not in shown_before)
                       or bool(dialog), 15), "an unexpected problem shows its dialog")
        if dialog:
            subprocess.run(["xdotool", "windowfocus", "--sync", dialog[0]], env=genv, capture_output=True)
            subprocess.run(["xdotool", "key", "Return"], env=genv, capture_output=True)

            def clip():
                return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=genv, capture_output=True,
                                      text=True, timeout=10).stdout
            check(wait_for(lambda: clip().startswith("Loomvault 1.1.1 (macos)\npanicked at "), 10)
                  and clip().endswith(":\ne2e probe: a problem on purpose"),
                  f"Copy details puts the details on the clipboard ({clip()!r})")
        check(first.poll() is None, "the program is still running at the end")
        first.send_signal(signal.SIGTERM)
        check(first.wait(timeout=60) == 0, f"SIGTERM quits with status 0 (got {first.returncode})")
        lines = open(log_file).read().splitlines() if os.path.exists(log_file) else []
        # The details of an unexpected problem take several lines after their event's line.
        bad, in_details = [], False
        for l in lines:
            if LINE.match(l):
                in_details = " ERROR unexpected problem in the app details=" in l
            elif not in_details:
                bad.append(l)
        for response in ("allow", "deny"):
            check(any(l.endswith(f" INFO device permission asked kind=camera response={response}") for l in lines),
                  f"the camera request is logged with response {response}")
        check(lines and not bad, f"every log line has the exact form ({len(lines)} lines; first bad: {bad[:1]})")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        status = finish(d, "", ("first.out", "server.log", "xvfb.log"), 60)
    return status


if __name__ == "__main__":
    sys.exit(main())
